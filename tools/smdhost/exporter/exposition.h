// The Prometheus text exposition (format 0.0.4) of a metrics snapshot,
// written straight into one string. A record's series are written once,
// when it is published, and a device's other lines when it changes; a
// scrape joins those pieces: with 2000 devices a scrape then copies text
// instead of formatting 200,000 series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics_snapshot.h"

struct z_stream_s;

namespace smdhost::metrics {

// The bytes of a record text field up to the first NUL, at most 47 (a
// multi-byte character cut by the limit included). Raw: not yet a label.
[[nodiscard]] std::string_view text_field(const unsigned char* field, std::size_t width);

// The one writer of label values: every label the exposition carries,
// whatever its source (a record, the settings, the build), goes through
// here. Every byte that is not part of a valid UTF-8 sequence becomes
// U+FFFD, then \ " and new line are escaped, as the text format requires
// (Prometheus refuses a whole scrape for one label that is not UTF-8).
void append_label_value(std::string& out, std::string_view value);
[[nodiscard]] std::string label_value(std::string_view value);

// A family's HELP and TYPE lines. help is one of the exporter's own texts:
// nothing in it needs escaping.
void family(std::string& out, const char* name, const char* type, const char* help);

// The series lines of one decoded record (all its fields): its finite float
// fields (tavrel_field_value) into values, its texts, at most 47 bytes each
// (tavrel_field_text_info), into texts, without HELP or TYPE lines.
void record_series(std::uint32_t data_id, const RecordView& record, std::string& values,
                   std::string& texts);
// The same for the kRecordSize bytes of a record, decoded first.
void record_series(std::uint32_t data_id, const unsigned char* bytes, std::string& values,
                   std::string& texts);

// A device's lines of each device family, as the exposition shows them.
[[nodiscard]] DeviceLines device_lines(const DeviceSnapshot& device);

// Compresses texts into gzip members (RFC 1952) at zlib's fastest level.
// Members joined one after another are one valid gzip stream, which is how
// a compressed scrape joins a member per record. One writer is used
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
// members (one per record's series, compressed from its plain lines, and
// one for the text between them).
[[nodiscard]] std::string exposition(const Snapshot& snapshot, bool gzip = false);
// The plain exposition of snapshot as parts: their bytes in order are
// exposition(*snapshot)'s. The records' series among them point into the
// snapshot, which the parts keep, instead of being copied: a scrape of 2000
// devices (23 MB) is then written as it is, never joined into one string.
struct ExpositionParts {
  std::shared_ptr<const Snapshot> snapshot;
  std::deque<std::string> texts;  // the text between the records' series
  std::vector<std::string_view> parts;
};
[[nodiscard]] std::shared_ptr<const ExpositionParts> exposition_parts(
    std::shared_ptr<const Snapshot> snapshot);
// The gzip form, compressed with the caller's writer instead of one set up
// for the call: the same bytes, without a compressor's set-up per call.
[[nodiscard]] std::string exposition(const Snapshot& snapshot, GzipWriter& gzip);

}  // namespace smdhost::metrics
