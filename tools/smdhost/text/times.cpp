#include "times.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace smdhost {
namespace {

// "+01:00" for a tm_gmtoff in seconds.
std::string offset_text(long gmtoff) {
  const char sign = gmtoff < 0 ? '-' : '+';
  const long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60 % (100 * 60);
  char text[24];
  std::snprintf(text, sizeof(text), "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
  return text;
}

bool digits(const std::string& s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date, in 64 bits, so that
// times past 2038 read on targets with a 32-bit time_t too.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The local zone's UTC offset, in seconds, at about utc_seconds; the
// current offset where time_t cannot hold that time.
long local_offset_at(std::int64_t utc_seconds) {
  std::time_t t = static_cast<std::time_t>(utc_seconds);
  if (static_cast<std::int64_t>(t) != utc_seconds) t = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The days of a month of the proleptic Gregorian calendar.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A date and time that the calendar and the clock have.
bool real_date_time(int year, int month, int day, int hour, int minute, int second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) && hour <= 23 &&
         minute <= 59 && second <= 59;
}

int stamp_field(const std::string& stamp, std::size_t at, std::size_t n) {
  int value = 0;
  (void)digits(stamp, at, n, value);
  return value;
}

// A record stamp "YYYY-MM-DD HH:MM:SS" as seconds since the epoch of that
// reading taken as UTC; empty for text of another form or no real time.
std::optional<std::int64_t> stamp_seconds(const std::string& stamp) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (stamp.size() != 19 || !digits(stamp, 0, 4, year) || stamp[4] != '-' ||
      !digits(stamp, 5, 2, month) || stamp[7] != '-' || !digits(stamp, 8, 2, day) ||
      stamp[10] != ' ' || !digits(stamp, 11, 2, hour) || stamp[13] != ':' ||
      !digits(stamp, 14, 2, minute) || stamp[16] != ':' || !digits(stamp, 17, 2, second) ||
      !real_date_time(year, month, day, hour, minute, second)) {
    return std::nullopt;
  }
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

}  // namespace

std::string iso_time(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[48];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(millis < 0 ? 0 : millis));
  return text + offset_text(local.tm_gmtoff);
}

std::string iso_now() { return iso_time(std::chrono::system_clock::now()); }

std::string iso_record_time(const std::string& stamp) {
  if (!stamp_seconds(stamp)) return stamp;
  std::tm local{};
  local.tm_year = stamp_field(stamp, 0, 4) - 1900;
  local.tm_mon = stamp_field(stamp, 5, 2) - 1;
  local.tm_mday = stamp_field(stamp, 8, 2);
  local.tm_hour = stamp_field(stamp, 11, 2);
  local.tm_min = stamp_field(stamp, 14, 2);
  local.tm_sec = stamp_field(stamp, 17, 2);
  local.tm_isdst = -1;
  // The offset the runner's zone had at that local time.
  const std::time_t t = mktime(&local);
  return iso_record_time(stamp, t != static_cast<std::time_t>(-1) ? local.tm_gmtoff : 0);
}

std::string iso_record_time(const std::string& stamp, long utc_offset) {
  if (!stamp_seconds(stamp)) return stamp;
  std::string out = stamp;
  out[10] = 'T';
  return out + offset_text(utc_offset);
}

std::optional<long> stamp_offset(const std::string& stamp, WallTime near) {
  const auto naive = stamp_seconds(stamp);
  if (!naive) return std::nullopt;
  const std::int64_t near_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(near.time_since_epoch()).count();
  // Every offset the zone has within a day of near; each one that maps the
  // reading to an instant under that same offset is a candidate.
  std::optional<long> best;
  std::int64_t best_distance = 0;
  for (const std::int64_t probe : {near_seconds, near_seconds - 86400, near_seconds + 86400}) {
    const long offset = local_offset_at(probe);
    const std::int64_t instant = *naive - offset;
    if (local_offset_at(instant) != offset) continue;
    const std::int64_t distance =
        instant > near_seconds ? instant - near_seconds : near_seconds - instant;
    if (!best || distance < best_distance) {
      best = offset;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<std::int64_t> parse_iso_time(const std::string& text) {
  int year = 0;
  int month = 0;
  int day = 0;
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) || month < 1 ||
      month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
  std::size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    if (!digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, minute) || hour > 23 || minute > 59) {
      return std::nullopt;
    }
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2, second)) return std::nullopt;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        int scale = 100;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          millis += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
        }
        if (at == start) return std::nullopt;
      }
    }
  }
  if (!real_date_time(year, month, day, hour, minute, second)) return std::nullopt;
  const std::int64_t as_utc =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  std::int64_t seconds = 0;
  if (at == text.size()) {
    // Local: the offset in force then (probed twice across a change).
    const long first = local_offset_at(as_utc);
    seconds = as_utc - local_offset_at(as_utc - first);
  } else {
    long offset = 0;
    if (text[at] == 'Z' && at + 1 == text.size()) {
      offset = 0;
    } else if (text[at] == '+' || text[at] == '-') {
      int oh = 0;
      int om = 0;
      const std::string rest = text.substr(at + 1);
      if (rest.size() == 5 && rest[2] == ':' && digits(rest, 0, 2, oh) && digits(rest, 3, 2, om)) {
      } else if (rest.size() == 4 && digits(rest, 0, 2, oh) && digits(rest, 2, 2, om)) {
      } else if (rest.size() == 2 && digits(rest, 0, 2, oh)) {
      } else {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 60L + om) * 60L * (text[at] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
    seconds = as_utc - offset;
  }
  return seconds * 1000 + millis;
}

std::optional<std::chrono::seconds> parse_duration(const std::string& text) {
  constexpr std::uint64_t kMost = static_cast<std::uint64_t>(kMaxDurationDays) * 86400;
  std::uint64_t total = 0;
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  while (i < text.size()) {
    std::uint64_t n = 0;
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
      if (n > kMost) return std::nullopt;
    }
    if (i == start || i == text.size()) return std::nullopt;
    std::uint64_t unit = 0;
    switch (text[i++]) {
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        return std::nullopt;
    }
    total += n * unit;
    if (total > kMost) return std::nullopt;
  }
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(total));
}

}  // namespace smdhost
