#include "runner_log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "json_line.h"

namespace smdhost {
namespace {

std::atomic<LogFormat> g_format{LogFormat::Plain};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

}  // namespace

void set_log_format(LogFormat format) { g_format.store(format); }

LogFormat log_format() { return g_format.load(); }

std::string utc_time_text(WallTime time) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Floor divisions, and the calendar by arithmetic (H. Hinnant's
  // civil_from_days), so that times before 1970 and past 2038 read right
  // also where time_t has 32 bits.
  const std::int64_t millis = ((ms % 1000) + 1000) % 1000;
  const std::int64_t seconds = (ms - millis) / 1000;
  const std::int64_t second_of_day = ((seconds % 86400) + 86400) % 86400;
  const std::int64_t days = (seconds - second_of_day) / 86400 + 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[48];
  std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
                static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60), static_cast<long long>(millis));
  return text;
}

std::string log_text(LogLevel level, std::optional<std::uint32_t> device, const std::string& text,
                     WallTime time) {
  switch (log_format()) {
    case LogFormat::Plain:
      break;
    case LogFormat::Time: {
      std::string line = utc_time_text(time) + " ";
      if (device) line += "device=" + std::to_string(*device) + " ";
      return line + "smdhost: " + text + "\n";
    }
    case LogFormat::Json: {
      JsonLine line;
      line.add("time", utc_time_text(time)).add("level", level_name(level));
      if (device) line.add("device", *device);
      line.add("msg", json_text_value(text));
      return line.text() + "\n";
    }
  }
  return "smdhost: " + text + "\n";
}

namespace {
// How every object log_text writes under json starts.
constexpr std::string_view kJsonStart = R"({"time":")";
}  // namespace

std::string plugin_log_text(LogLevel level, const std::string& line, WallTime time) {
  if (log_format() != LogFormat::Json) return line + "\n";
  JsonLine json;
  json.add("time", utc_time_text(time)).add("level", level_name(level)).add("source", "plugin");
  json.add("msg", json_text_value(line));
  return json.text() + "\n";
}

bool runner_json_line(const std::string& line) {
  return line.compare(0, kJsonStart.size(), kJsonStart) == 0;
}

void log_line(LogLevel level, std::optional<std::uint32_t> device, const std::string& text) {
  const std::string line = log_text(level, device, text, std::chrono::system_clock::now());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace smdhost
