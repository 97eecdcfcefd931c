// Every line the plug-in writes, as a printf format, with what a reader of
// the plug-in's output needs of it: the stream it goes to, the text it
// starts with and the reason a device is told down with when it is the
// newest failure line. Under a real host these texts are the only way the
// plug-in says why a round failed, so the driver writes its lines from
// here, the runner's reason reader parses through the same rows and
// scripts/check_diagnostics.py holds them against the code and
// docs/diagnostics.md. It needs the standard library only.
//
// The formats are `constexpr char[]`, not pointers: passed to a printf-like
// function, an array's text is still checked against the arguments.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace plugin_lines {

// net-snmp's status of a request its agent never answered (STAT_TIMEOUT),
// as kWalkFailed carries it; the driver asserts it against the library's.
inline constexpr int kTimeoutStatus = 2;

// Why a device's round failed, as the runner tells the device down.
namespace reason {
inline constexpr char kNoAnswer[] = "no answer";
inline constexpr char kWalkFailed[] = "walk failed";
inline constexpr char kDidNotAdvance[] = "did not advance";
inline constexpr char kAbandoned[] = "abandoned";
inline constexpr char kUserNotMade[] = "user not made";
inline constexpr char kReportIgnored[] = "report ignored";
inline constexpr char kSettingsRefused[] = "settings refused";
inline constexpr char kNoDescriptors[] = "no descriptors";
inline constexpr char kCompletionFailed[] = "completion failed";
inline constexpr char kUnknownHost[] = "unknown host";

// The USM's names of a refusal. Each fills kV3Failed and is the device's
// reason as it stands; each, or kUnknownReport, fills kV3ReportIgnored.
inline constexpr char kUnknownUser[] = "unknown user";
inline constexpr char kWrongDigest[] = "wrong digest";
inline constexpr char kDecryptionError[] = "decryption error";
inline constexpr char kUnsupportedLevel[] = "unsupported security level";
inline constexpr char kNotInTimeWindow[] = "not in time window";
inline constexpr char kUnknownEngineId[] = "unknown engine id";
// A refused report of a kind the USM does not name.
inline constexpr char kUnknownReport[] = "unknown report";
}  // namespace reason

inline constexpr std::array<std::string_view, 6> kUsmReasons{
    reason::kUnknownUser,      reason::kWrongDigest,     reason::kDecryptionError,
    reason::kUnsupportedLevel, reason::kNotInTimeWindow, reason::kUnknownEngineId};

// The label the walk gives net-snmp's report of a session it cannot open
// (kSessionReport), and the texts in the library's lines that tell a
// reason: net-snmp's for a host name it cannot resolve, the C library's for
// EMFILE.
inline constexpr char kSessionLabel[] = "snmpbulkwalk";
inline constexpr char kUnknownHostText[] = "Unknown host (";
inline constexpr char kTooManyOpenFiles[] = "Too many open files";

// --- The formats, in the order of docs/diagnostics.md ---

inline constexpr char kWalkFailed[] = "tavrel: SNMP walk failed for %s (status=%d, errstat=%ld)\n";
// Where kWalkFailed's status stands.
inline constexpr char kStatusMark[] = "(status=";
inline constexpr char kOidDidNotAdvance[] = "tavrel: SNMP OID did not advance\n";
inline constexpr char kAbandonedExchanges[] =
    "tavrel: SNMP walk abandoned for %s (max_exchanges=%ld reached)\n";
inline constexpr char kAbandonedRoundTimeout[] =
    "tavrel: SNMP walk abandoned for %s (round_timeout_ms=%ld reached)\n";
inline constexpr char kV3Failed[] = "tavrel: SNMPv3 failed for %s (%s)\n";
inline constexpr char kV3UserNotMade[] = "tavrel: SNMPv3 failed for %s (user not made)\n";
inline constexpr char kV3ReportIgnored[] = "tavrel: SNMPv3 report ignored for %s (%s)\n";
inline constexpr char kV3SettingsRefused[] = "tavrel: SNMPv3 settings refused: %s; no rounds run\n";
inline constexpr char kV3NoUsm[] =
    "tavrel: SNMPv3 is not available: the host's net-snmp has no USM\n";
inline constexpr char kV3NoEngineId[] = "tavrel: SNMPv3 is not available: no local engine id\n";
inline constexpr char kV3UsmNotRegistered[] =
    "tavrel: SNMPv3 is not available: the USM did not register\n";
inline constexpr char kUnknownVersion[] =
    "tavrel: appSetting.version \"%s\" is neither \"2c\" nor \"3\"; sampling over SNMPv2c\n";
inline constexpr char kOutOfRange[] =
    "tavrel: appSetting.%s %lld is out of range %lld..%lld, using %lld\n";
// The limit is a number, "unlimited" or "unknown".
inline constexpr char kNoDescriptor[] =
    "tavrel: no file descriptor left for %s (open-file limit %s)\n";
inline constexpr char kNoSamplerThread[] =
    "tavrel: device %u cannot start its sampler thread (%s); the next tick tries again\n";
inline constexpr char kHeldBack[] =
    "tavrel: %zu more SNMP library log lines of this round held back\n";
inline constexpr char kCompletionFailedWhat[] = "tavrel: round completion failed: %s\n";
inline constexpr char kCompletionFailed[] = "tavrel: round completion failed\n";
// Written by net-snmp (snmp_sess_perror), labelled kSessionLabel.
inline constexpr char kSessionReport[] = "%s: %s\n";
// A line of net-snmp's own log, passed on whole with its own line end.
inline constexpr char kLibraryLine[] = "%s";
inline constexpr char kInitSetting[] = "InitSetting %u b_mode_:%d\n";
// The data id as std::to_string writes it (here and in kAiSignals).
inline constexpr char kNoDictionary[] = "data_id:%s model:%s b ini not found\n";
inline constexpr char kDictionaryFile[] = "parse ini/yaml filename:%s\n";
inline constexpr char kAlarmSignal[] = "alarmSignalIdMap_ %s : %s\n";
inline constexpr char kAiSignals[] = "AI %s\n";
inline constexpr char kAiSignal[] = "first:%s second:%s name:%s\n";
inline constexpr char kModeThree[] = "here 1\n";
inline constexpr char kModeThreeThresholds[] = "here 2\n";
inline constexpr char kModeThreeKey[] = "here %s\n";
inline constexpr char kThresholdMissing[] = "%u %s is missing\n";
inline constexpr char kThreshold[] = "mobile:%s:%s level:%d value:%g\n";
inline constexpr char kRvSize[] = "rvSize is %zu\n";

// --- Reading the formats ---

// Where `c` (or `text`) first stands in `s` at or after `from`, or npos. By
// index, not through string_view::find: GCC's UBSan checks the pointer
// that find compares, which makes the static asserts below no constant
// expressions in a sanitizer build.
[[nodiscard]] constexpr std::size_t index_of(std::string_view s, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}
[[nodiscard]] constexpr std::size_t index_of(std::string_view s, std::string_view text,
                                             std::size_t from = 0) {
  for (std::size_t i = from; i + text.size() <= s.size(); ++i) {
    std::size_t n = 0;
    while (n < text.size() && s[i + n] == text[n]) ++n;
    if (n == text.size()) return i;
  }
  return std::string_view::npos;
}

// The end of the conversion that starts at format[at] ('%'): flags, width,
// precision, length, then its letter.
[[nodiscard]] constexpr std::size_t conversion_end(std::string_view format, std::size_t at) {
  std::size_t i = at + 1;
  while (i < format.size() &&
         index_of("-+ #0123456789.*hljztL", format[i]) != std::string_view::npos) {
    ++i;
  }
  return i < format.size() ? i + 1 : i;
}

// The letter of each conversion, in order ("%ld" gives 'd'); "%%" is none.
struct Conversions {
  char letters[16] = {};  // the first 16
  std::size_t count = 0;
};
[[nodiscard]] constexpr Conversions conversions(std::string_view format) {
  Conversions out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    const std::size_t end = conversion_end(format, i);
    i = end - 1;
    if (format[i] == '%') continue;
    if (out.count < sizeof(out.letters)) out.letters[out.count] = format[i];
    ++out.count;
  }
  return out;
}

// The text before the first conversion: a line of the format starts with it.
[[nodiscard]] constexpr std::string_view prefix(std::string_view format) {
  return format.substr(0, index_of(format, '%'));
}

// The text after the last conversion, without the line end.
[[nodiscard]] constexpr std::string_view suffix(std::string_view format) {
  std::size_t from = 0;
  for (std::size_t i = index_of(format, '%'); i != std::string_view::npos;
       i = index_of(format, '%', from)) {
    from = conversion_end(format, i);
  }
  std::string_view rest = format.substr(from);
  return rest.substr(0, rest.size() - (!rest.empty() && rest.back() == '\n' ? 1 : 0));
}

// --- The table ---

enum class Stream : unsigned char { out, err, out_and_err };

// How a reader tells the reason of a line. A row claims the lines of its
// shape; the first row in table order that claims a line gives its reason,
// which may be none.
enum class Reads : unsigned char {
  none,          // tells no reason
  exact,         // the line is the format
  prefix,        // starts with the format's prefix
  status,        // as prefix; kTimeoutReason when the status after kStatusMark is kTimeoutStatus
  enclosed,      // the prefix, some text, then the format's suffix
  named,         // the prefix, ending in ')': the last parentheses hold the reason, one that
                 // v3_failed_reason() takes, after the address; any other text tells none
  bracketed,     // as named, for an address of one byte or more: any text in the parentheses
  unknown_host,  // kSessionLabel ": " kUnknownHostText: the host name, up to ')', as the address
  mentions,      // holds kTooManyOpenFiles anywhere
};

// A walk failure whose status is kTimeoutStatus: the agent never answered.
inline constexpr std::string_view kTimeoutReason = reason::kNoAnswer;

struct Line {
  std::string_view format;
  Stream stream;
  Reads reads;
  // What it tells: empty for Reads::none; for Reads::named the text its
  // format puts in the parentheses, empty when the line names its own.
  std::string_view reason;
  bool addressed;  // its first conversion is the device address
};

// clang-format off
inline constexpr std::array<Line, 32> kLines{{
    {kWalkFailed,            Stream::err,         Reads::status,       reason::kWalkFailed,       true},
    {kOidDidNotAdvance,      Stream::err,         Reads::exact,        reason::kDidNotAdvance,    false},
    {kAbandonedExchanges,    Stream::err,         Reads::prefix,       reason::kAbandoned,        true},
    {kAbandonedRoundTimeout, Stream::err,         Reads::prefix,       reason::kAbandoned,        true},
    {kV3Failed,              Stream::err,         Reads::named,        {},                        true},
    {kV3UserNotMade,         Stream::err,         Reads::named,        reason::kUserNotMade,      true},
    {kV3ReportIgnored,       Stream::err,         Reads::bracketed,    reason::kReportIgnored,    true},
    {kV3SettingsRefused,     Stream::out_and_err, Reads::enclosed,     reason::kSettingsRefused,  false},
    {kV3NoUsm,               Stream::err,         Reads::none,         {},                        false},
    {kV3NoEngineId,          Stream::err,         Reads::none,         {},                        false},
    {kV3UsmNotRegistered,    Stream::err,         Reads::none,         {},                        false},
    {kUnknownVersion,        Stream::err,         Reads::none,         {},                        false},
    {kOutOfRange,            Stream::out,         Reads::none,         {},                        false},
    {kNoDescriptor,          Stream::err,         Reads::prefix,       reason::kNoDescriptors,    true},
    {kHeldBack,              Stream::err,         Reads::none,         {},                        false},
    {kNoSamplerThread,       Stream::err,         Reads::none,         {},                        false},
    {kCompletionFailedWhat,  Stream::err,         Reads::prefix,       reason::kCompletionFailed, false},
    {kCompletionFailed,      Stream::err,         Reads::exact,        reason::kCompletionFailed, false},
    {kSessionReport,         Stream::err,         Reads::unknown_host, reason::kUnknownHost,      true},
    {kLibraryLine,           Stream::err,         Reads::mentions,     reason::kNoDescriptors,    false},
    {kInitSetting,           Stream::out,         Reads::none,         {},                        false},
    {kNoDictionary,          Stream::out,         Reads::none,         {},                        false},
    {kDictionaryFile,        Stream::out,         Reads::none,         {},                        false},
    {kAlarmSignal,           Stream::out,         Reads::none,         {},                        false},
    {kAiSignals,             Stream::out,         Reads::none,         {},                        false},
    {kAiSignal,              Stream::out,         Reads::none,         {},                        false},
    {kModeThree,             Stream::out,         Reads::none,         {},                        false},
    {kModeThreeThresholds,   Stream::out,         Reads::none,         {},                        false},
    {kModeThreeKey,          Stream::out,         Reads::none,         {},                        false},
    {kThresholdMissing,      Stream::out,         Reads::none,         {},                        false},
    {kThreshold,             Stream::out,         Reads::none,         {},                        false},
    {kRvSize,                Stream::out,         Reads::none,         {},                        false},
}};
// clang-format on

// The plug-in's lines that only inform (its settings, the dictionary it
// read, round counts): what a quiet runner drops.
inline constexpr std::array<std::string_view, 10> kInformational{
    kInitSetting, kDictionaryFile,      kAlarmSignal,  kAiSignals, kAiSignal,
    kModeThree,   kModeThreeThresholds, kModeThreeKey, kThreshold, kRvSize};

// Whether `why` may stand in the parentheses of a kV3Failed line: one of
// the USM's reasons, or the text kV3UserNotMade writes there.
[[nodiscard]] constexpr bool v3_failed_reason(std::string_view why) {
  for (std::string_view usm : kUsmReasons) {
    if (why == usm) return true;
  }
  return why == reason::kUserNotMade;
}

// Whether only an SNMPv3 device's round can end with this reason: a v2c
// device sharing its address is never told down with it.
[[nodiscard]] constexpr bool v3_only_reason(std::string_view why) {
  return v3_failed_reason(why) || why == reason::kReportIgnored || why == reason::kUnknownReport;
}

// --- Seams ---

namespace detail {

constexpr bool ends_line(std::string_view format) {
  return !format.empty() && index_of(format, '\n') == format.size() - 1;
}

constexpr bool starts(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// format is `head` "%s (" `why` ")\n".
constexpr bool names(std::string_view format, std::string_view head, std::string_view why) {
  const std::string_view open = "%s (";
  const std::string_view close = ")\n";
  return format.size() == head.size() + open.size() + why.size() + close.size() &&
         starts(format, head) && format.substr(head.size(), open.size()) == open &&
         format.substr(head.size() + open.size(), why.size()) == why &&
         format.substr(format.size() - close.size()) == close;
}

// The text every line a row reads starts with.
constexpr std::string_view claim_start(const Line& row) {
  return row.reads == Reads::exact ? row.format.substr(0, row.format.size() - 1)
                                   : prefix(row.format);
}

// Two rows that give a line the same reading (the two abandoned lines; a
// kV3Failed line names its reason, kV3UserNotMade's among them).
constexpr bool alike(const Line& a, const Line& b) {
  return a.reads == b.reads && a.addressed == b.addressed &&
         (a.reads == Reads::named || a.reason == b.reason);
}

// No line of the plug-in's own is read two ways, so the order of its rows
// does not matter; net-snmp's lines, which start with anything, are read
// last.
constexpr bool claims_apart() {
  bool library = false;
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    const Line& row = kLines[i];
    if (row.reads == Reads::none) continue;
    if (row.reads == Reads::unknown_host || row.reads == Reads::mentions) {
      library = true;
      continue;
    }
    if (library || claim_start(row).empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      const Line& other = kLines[j];
      if (other.reads == Reads::none || alike(other, row)) continue;
      const std::string_view a = claim_start(other);
      const std::string_view b = claim_start(row);
      if (other.reads == Reads::exact && row.reads == Reads::exact) {
        if (a == b) return false;
      } else if (other.reads == Reads::exact) {
        if (starts(a, b)) return false;
      } else if (row.reads == Reads::exact) {
        if (starts(b, a)) return false;
      } else if (starts(a, b) || starts(b, a)) {
        return false;
      }
    }
  }
  return true;
}

constexpr bool rows_hold() {
  for (const Line& row : kLines) {
    // A row that reads a line tells its reason, or the line does.
    if ((row.reads == Reads::none) != row.reason.empty() && row.reads != Reads::named) {
      return false;
    }
    // The address is the first conversion, a text.
    if (row.addressed && conversions(row.format).letters[0] != 's') return false;
    if (row.format != kLibraryLine && !ends_line(row.format)) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::rows_hold(), "each line ends once, its reason and address where it says");
static_assert(detail::claims_apart(), "each line of the plug-in is read by one row");
// kV3UserNotMade is kV3Failed with its reason written in: one row reads both.
static_assert(detail::names(kV3UserNotMade, prefix(kV3Failed), reason::kUserNotMade));
static_assert(v3_failed_reason(reason::kUserNotMade));
static_assert(suffix(kV3Failed) == ")" && suffix(kV3ReportIgnored) == ")");
static_assert(suffix(kV3SettingsRefused) == "; no rounds run");
// The status stands right after kStatusMark.
static_assert(index_of(kWalkFailed, kStatusMark) != std::string_view::npos &&
              detail::starts(std::string_view(kWalkFailed)
                                 .substr(index_of(kWalkFailed, kStatusMark) + sizeof(kStatusMark) -
                                         1),
                             "%d"));

}  // namespace plugin_lines
