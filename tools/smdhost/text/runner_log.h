// The runner's own lines on standard error (progress, failures, the end
// summary, the settings check's warnings), all through one writer so that
// --log-format shapes every one of them. The plug-in's lines are not the
// runner's: they pass unchanged, but under json each is wrapped whole
// ({"time":...,"level":...,"source":"plugin","msg":"tavrel: ..."}).
//
//   plain  smdhost: device 7: round failed: ...
//   time   2026-12-21T13:30:05.123Z device=7 smdhost: device 7: round failed: ...
//   json   {"time":"2026-12-21T13:30:05.123Z","level":"error","device":7,"msg":"device 7: ..."}
//
// The time is UTC: its text has one width and sorts in time order across a
// change of daylight saving, which a local time with its offset does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "times.h"

namespace smdhost {

enum class LogFormat { Plain, Time, Json };
enum class LogLevel { Info, Warning, Error };

// Sets the form of every later line (plain until set). Safe from any thread.
void set_log_format(LogFormat format);
[[nodiscard]] LogFormat log_format();

// "2026-12-21T13:30:05.123Z".
[[nodiscard]] std::string utc_time_text(WallTime time);

// One line as the format writes it, newline included. text is the line
// after "smdhost: " (one line, no newline); device is the data id of the
// device it is about, when there is one.
[[nodiscard]] std::string log_text(LogLevel level, std::optional<std::uint32_t> device,
                                   const std::string& text, WallTime time);

// A line of the plug-in or its library (without its newline) as the format
// writes it: under json an object with "source":"plugin" and the line as
// "msg", newline included; under the others the line as it came (with
// newline).
[[nodiscard]] std::string plugin_log_text(LogLevel level, const std::string& line, WallTime time);
// Whether a line read back from standard error (without its newline) is one
// that log_text wrote under the json format.
[[nodiscard]] bool runner_json_line(const std::string& line);

// Writes log_text(..., now) to standard error with one call, so that lines
// of several threads never interleave.
void log_line(LogLevel level, std::optional<std::uint32_t> device, const std::string& text);
inline void log_info(const std::string& text) { log_line(LogLevel::Info, std::nullopt, text); }
inline void log_error(const std::string& text) { log_line(LogLevel::Error, std::nullopt, text); }

}  // namespace smdhost
