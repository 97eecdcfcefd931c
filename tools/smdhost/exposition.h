// The Prometheus text exposition (format 0.0.4) of a metrics snapshot,
// written straight into one string. A record's series are written once,
// when it is published, and a scrape joins those pieces: with 500 devices
// a scrape then copies text instead of formatting 50,000 series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "metrics_snapshot.h"

struct z_stream_s;

namespace smdhost::metrics {

// A record text as a label value: the bytes up to the first NUL, at most
// 47, with every byte that is not part of a valid UTF-8 sequence (a
// sequence cut by the limit included) replaced by U+FFFD. Not yet escaped.
[[nodiscard]] std::string text_label(const unsigned char* field, std::size_t width);

// value escaped for a label value of the exposition: \ " and new line.
[[nodiscard]] std::string escape_label(const std::string& value);

// The series lines of one record: its finite float fields
// (tavrel_field_value) into values, its texts (tavrel_field_text_info)
// into texts, without HELP or TYPE lines.
void record_series(std::uint32_t data_id, const unsigned char* bytes, std::string& values,
                   std::string& texts);

// Compresses texts into gzip members (RFC 1952) at zlib's fastest level.
// Members joined one after another are one valid gzip stream, which is how
// a compressed scrape reuses the members of each record. One writer is used
// by one thread at a time; it keeps its compressor between members, since
// setting one up costs more than compressing a record's 11 KB.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  // text as one member; "" for "" (or when zlib fails).
  [[nodiscard]] std::string member(const std::string& text);

 private:
  std::unique_ptr<z_stream_s> z_;
  bool ready_ = false;
};

// The whole exposition of a snapshot: every family with HELP and TYPE,
// families without samples left out. The record series of a device that is
// down are left out. With gzip, the same text as a gzip stream of several
// members (the records' own and the rest compressed per call).
[[nodiscard]] std::string exposition(const Snapshot& snapshot, bool gzip = false);

}  // namespace smdhost::metrics
