// The gzip members that a compressed scrape joins.
#include <zlib.h>

#include "exposition.h"

namespace smdhost::metrics {

GzipWriter::GzipWriter() {
  constexpr int kGzipWindow = 15 + 16;  // 15-bit window, gzip header and trailer
  z_ = std::make_unique<z_stream>();
  ready_ =
      deflateInit2(z_.get(), Z_BEST_SPEED, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ready_) deflateEnd(z_.get());
}

std::string GzipWriter::member(const std::string& text) {
  // deflateReset readies the compressor for another member and sets total_out back to 0, which the
  // resize below counts on. After a failed set-up every call gives an empty string.
  if (text.empty() || !ready_ || deflateReset(z_.get()) != Z_OK) return {};
  z_stream& z = *z_;
  // deflateBound gives the worst case for this size, so a single deflate call with Z_FINISH has
  // room to end the member.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  return result == Z_STREAM_END ? out : std::string();
}

}  // namespace smdhost::metrics
