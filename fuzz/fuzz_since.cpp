// Arbitrary text as a time the runner reads: --since and the history's own
// times (parse_iso_time), and a record's stamp (iso_record_time). What the
// reader accepts reads back as the same instant from the runner's own
// writing of it, in a zone with daylight saving.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "times.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto ms = smdhost::parse_iso_time(text);
  if (ms) {
    // "a space may stand for the T"
    if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) {
      std::string other = text;
      other[10] = text[10] == 'T' ? ' ' : 'T';
      if (smdhost::parse_iso_time(other) != ms) std::abort();
    }
    // The runner writes its clock's times (nanoseconds in 64 bits: up to
    // 2262); its writing of them reads back exactly.
    constexpr std::int64_t kYear2262 = 9'183'110'400'000;
    if (*ms >= 0 && *ms < kYear2262) {
      const smdhost::WallTime at{std::chrono::milliseconds(*ms)};
      if (smdhost::parse_iso_time(smdhost::iso_time(at)) != ms) std::abort();
    }
  }
  // A stamp it turns into ISO 8601 is one the time reader reads.
  const std::string iso = smdhost::iso_record_time(text);
  if (iso != text && !smdhost::parse_iso_time(iso)) std::abort();
  return 0;
}
