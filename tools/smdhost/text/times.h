// The runner's times: ISO 8601 with the UTC offset of the runner's time
// zone, in the table, the JSON lines, the history and its exports; and the
// durations of the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace smdhost {

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-21T14:30:05.123+01:00": local time to the millisecond.
[[nodiscard]] std::string iso_time(WallTime time);
[[nodiscard]] std::string iso_now();

// A record's own stamp ("YYYY-MM-DD HH:MM:SS", the device's local time)
// with the runner's UTC offset at that time: "YYYY-MM-DDTHH:MM:SS+01:00".
// Empty stays empty; text of another form is returned unchanged.
[[nodiscard]] std::string iso_record_time(const std::string& stamp);
// The same with the offset the stamp was written with (seconds east of UTC).
[[nodiscard]] std::string iso_record_time(const std::string& stamp, long utc_offset);

// The UTC offset (seconds east) the runner's zone had when its clock read
// stamp: of the instants that reading names (two in the hour repeated when
// daylight saving ends), the one nearest to near. Empty when stamp does not
// read or names no instant of the zone (a time skipped by a change).
[[nodiscard]] std::optional<long> stamp_offset(const std::string& stamp, WallTime near);

// Milliseconds since the epoch of an ISO 8601 time: "YYYY-MM-DD",
// "YYYY-MM-DDTHH:MM[:SS[.fff]]" (a space may stand for the T), with "Z" or
// an offset "+HH:MM" / "+HHMM"; without one the local time zone counts.
// Also reads the history's older "YYYY-MM-DD HH:MM:SS.mmm" (local).
[[nodiscard]] std::optional<std::int64_t> parse_iso_time(const std::string& text);

// The longest duration parse_duration reads, in days: a century.
inline constexpr std::int64_t kMaxDurationDays = 36500;

// A duration such as "7d", "12h", "30m", "90s" or "1h30m": whole numbers,
// each with its unit (d, h, m, s), summed; above 0 and at most
// kMaxDurationDays. Empty when the text is not one.
[[nodiscard]] std::optional<std::chrono::seconds> parse_duration(const std::string& text);

}  // namespace smdhost
