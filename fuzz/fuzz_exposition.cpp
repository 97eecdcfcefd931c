// Arbitrary bytes as what the exporter shows: devices with their packed
// 1111-byte records (texts and floats of any bytes), states, counts, times
// and alarm ids and signal names of any bytes. The exposition written from
// them must be accepted by the text-format rules (prometheus_text.h), and
// its gzip form must inflate to the same text.
//
// With TAVREL_EXPOSITION_DUMP=DIR each input's text is also written to
// DIR/<n>.prom, so that promtool can check the corpus's outputs.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exposition.h"
#include "metrics_snapshot.h"
#include "prometheus_text.h"

namespace {

using namespace smdhost::metrics;

const char* g_dump = nullptr;
unsigned long g_dumped = 0;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t number(int bytes) {
    std::uint64_t n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | byte();
    return n;
  }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(byte() % 24, size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  void bytes(unsigned char* out, std::size_t n) {
    const std::size_t k = std::min(n, size_ - at_);
    std::memcpy(out, data_ + at_, k);
    std::memset(out + k, 0, n - k);
    at_ += k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Unix seconds as the runner has them: whole milliseconds of any era.
double seconds(Input& in) {
  return static_cast<double>(static_cast<std::int64_t>(in.number(6)) - (std::int64_t{1} << 46)) /
         1000.0;
}

// One compressor for every input, as the runner keeps one for its records:
// setting one up costs more than compressing a record.
GzipWriter& gzip() {
  static GzipWriter writer;
  return writer;
}

// One decompressor for every input, reset between them: setting one up
// (its 32 KB window) costs more than inflating a small exposition.
std::string inflate_all(const std::string& gz) {
  static z_stream z{};  // set up in place: zlib's state points back at it
  static const bool ready = inflateInit2(&z, 15 + 32) == Z_OK;
  if (!ready) std::abort();
  if (inflateReset(&z) != Z_OK) std::abort();
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char chunk[16384];
  while (z.avail_in != 0) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in != 0 && inflateReset(&z) != Z_OK) std::abort();
    } else if (rc != Z_OK) {
      std::abort();  // not a valid gzip stream
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dump = std::getenv("TAVREL_EXPOSITION_DUMP");
  // The checker must refuse what a scraper refuses, or it checks nothing.
  // Many series first, so that the last duplicate is looked up in a grown set.
  std::string many = "# TYPE m gauge\n";
  for (int i = 0; i < 1000; ++i) many += "m{n=\"" + std::to_string(i) + "\"} 1\n";
  const struct {
    std::string text;
    const char* why;  // in the checker's answer
  } bad[] = {
      {"# TYPE a gauge\na{l=\"\xff\"} 1\n", "not UTF-8"},
      {"# TYPE a gauge\na{l=\"x\\t\"} 1\n", "bad escape"},  // not one of the format's
      {"# TYPE a gauge\na 1\na 2\n", "duplicate series"},
      {"# TYPE a gauge\na{x=\"1\",y=\"\\n\"} 1\na{y=\"\\n\",x=\"1\"} 2\n", "duplicate series"},
      {many + "m{n=\"17\"} 2\n", "line 1002: duplicate series"},
      {"# TYPE a gauge\na{l=\"x\",l=\"y\"} 1\n", "label l twice"},
      {"# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na{x=\"1\"} 1\n", "not together"},
      {"# TYPE a gauge\na 1x\n", "bad value"},
      {"a 1\n", "without TYPE"},
      {"# TYPE a gauge\na{1=\"x\"} 1\n", "bad label name"},
      {"# TYPE a gauge\na 1", "new line"},
  };
  for (const auto& c : bad) {
    if (prometheus_text::check(c.text).find(c.why) == std::string::npos) std::abort();
  }
  const std::string good[] = {
      "# HELP a x\\\\y\n# TYPE a gauge\na{l=\"\\\"\\n\\\\\xc3\xa9\"} -1.5e-07\n"
      "# TYPE b counter\nb 3\n",
      // a backslash and an n, and a new line: two values
      "# TYPE a gauge\na{l=\"\\\\n\"} 1\na{l=\"\\n\"} 1\n",
      many,
  };
  for (const std::string& text : good) {
    if (!prometheus_text::check(text).empty()) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Snapshot s;
  const std::uint8_t flags = in.byte();
  s.start_time = seconds(in);
  if ((flags & 1) != 0) s.last_tick_seconds = static_cast<double>(in.number(4)) / 1000.0;
  const int devices = flags >> 6;
  std::set<std::uint32_t> ids;  // the configuration's data ids are distinct
  for (int d = 0; d < devices; ++d) {
    DeviceSnapshot device;
    const std::uint8_t state = in.byte();
    device.data_id = static_cast<std::uint32_t>(in.number(4));
    if (!ids.insert(device.data_id).second) continue;
    device.up = (state & 1) != 0;
    device.rounds_committed = in.number((state >> 1) & 7);
    if ((state & 0x10) != 0) device.failed_in_a_row = in.number(2);
    if ((state & 0x20) != 0) {
      auto record = std::make_shared<PublishedRecord>();
      if ((state & 0x40) != 0) record->published_at = seconds(in);
      in.bytes(record->bytes.data(), record->bytes.size());
      record_series(device.data_id, record->bytes.data(), record->value_series,
                    record->text_series);
      device.record = std::move(record);
    }
    // Alarms as the recorder keeps them: one entry per (id, signal).
    auto alarms = std::make_shared<std::vector<AlarmState>>();
    std::set<std::pair<std::string, std::string>> seen;
    for (int a = in.byte() % 4; a > 0; --a) {
      AlarmState alarm;
      alarm.active = (in.byte() & 1) != 0;
      alarm.alarm_id = in.text();
      alarm.signal = in.text();
      if (seen.emplace(alarm.alarm_id, alarm.signal).second) alarms->push_back(alarm);
    }
    device.alarms = std::move(alarms);
    s.devices.push_back(std::make_shared<const DeviceSnapshot>(std::move(device)));
  }

  const std::string text = exposition(s);
  const std::string problem = prometheus_text::check(text);
  if (!problem.empty()) {
    std::fprintf(stderr, "exposition refused: %s\n%s", problem.c_str(), text.c_str());
    std::abort();
  }
  if (inflate_all(exposition(s, gzip())) != text) std::abort();
  if (g_dump != nullptr) {
    const std::string path = std::string(g_dump) + "/" + std::to_string(g_dumped++) + ".prom";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  return 0;
}
