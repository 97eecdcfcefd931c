/*
 * Formats the runner's log lines and writes them to stderr. log_line() stamps a message with the
 * current time, and log_text() lays it out in the process-wide format, which is atomic so that
 * threads may log while it is being set.
 */
#include "runner_log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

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
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Floor division, so that a time before the epoch keeps its milliseconds
  // positive.
  const auto millis = ((ms % 1000) + 1000) % 1000;
  // The difference is a multiple of 1000, so the division is exact: -1 ms gives millis 999 and
  // second -1, printed as 1969-12-31T23:59:59.999Z.
  const std::time_t seconds = static_cast<std::time_t>((ms - millis) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof(text) - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

std::string log_text(LogLevel level, std::optional<std::uint32_t> device, const std::string& text,
                     WallTime time) {
  switch (log_format()) {
    // Plain shares the return after the switch, which drops time, level and device.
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
      // Messages can carry bytes that are not UTF-8; json_text_value() replaces these, so the line
      // stays valid JSON.
      line.add("msg", json_text_value(text));
      return line.text() + "\n";
    }
  }
  return "smdhost: " + text + "\n";
}

void log_line(LogLevel level, std::optional<std::uint32_t> device, const std::string& text) {
  const std::string line = log_text(level, device, text, std::chrono::system_clock::now());
  // One call for the whole line, newline included, keeps lines of different threads from mixing
  // within the stream.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace smdhost
