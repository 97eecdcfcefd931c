// The one description of the device's settings: each key, how its text is
// read, its range and default, and what it selects. The plug-in reads its
// settings through these rows and the readings below, and takes its
// defaults from them; the runner's settings check only renders the same
// readings. So a setting added here is known to both and read alike by both.
#pragma once

#include <climits>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "c_number.h"
#include "json_text.h"

namespace settings_table {

enum class Kind {
  Integer,  // leading base-10 integer, saturated to [low, high]; none gives 0
  Ranged,   // as Integer, but outside [low, high] the default is used and said so
  Number,   // leading strtod number rounded to float; none gives 0
  Text,     // taken as it is
  Chosen,   // a text taken as it is, but an empty one keeps the default
};

struct Setting {
  std::string_view key;
  Kind kind;
  long long low;  // Integer and Ranged: the range of the member
  long long high;
  long long fallback;  // Integer and Ranged: the value without the key
  std::string_view selects;
  // Read only under SNMPv3: with v2c the plug-in ignores the key.
  bool v3Only = false;
};

// Members of "appSetting". The community's default is the build's
// (TAVREL_DEFAULT_COMMUNITY); an empty text keeps it.
inline constexpr Setting kAppSettings[] = {
    {"use_thread", Kind::Integer, INT_MIN, INT_MAX, 0,
     "nonzero: rounds on the device's own thread, 5 s apart; 0: one round per host tick"},
    {"community", Kind::Chosen, 0, 0, 0,
     "the SNMP v2c community; absent or empty keeps the default"},
    {"check_values", Kind::Integer, INT_MIN, INT_MAX, 0,
     "nonzero: the record's number fields reach the threshold (mode 5) and report (mode 1) checks"},
    {"b_mode", Kind::Integer, INT_MIN, INT_MAX, 1,
     "1: dictionary file; 3: alarm ids from thresholdSetting; 5: thresholds from thresholdSetting; "
     "other: no checks"},
    {"non_repeaters", Kind::Ranged, 0, 1, 1, "GETBULK non-repeaters"},
    {"max_repetitions", Kind::Ranged, 1, 1000, 100, "GETBULK max-repetitions"},
    {"timeout_ms", Kind::Ranged, 1, 600000, 10000, "wait for one answer, in milliseconds"},
    {"retries", Kind::Ranged, 0, 10, 1, "resends of an unanswered request"},
    // The two round bounds only stop an agent that never ends its subtree:
    // ten times the million objects an agent's memory could hold, one per
    // exchange, and that million at half a second each on a slow link.
    // Limits within a 32-bit long.
    {"max_exchanges", Kind::Ranged, 1, 1000000000, 10000000,
     "most requests one round sends; a round that needs more ends as failed"},
    {"round_timeout_ms", Kind::Ranged, 1, 2000000000, 604800000,
     "longest a round may take, in milliseconds, checked before each request; a round past it "
     "ends as failed"},
    // SNMPv3 (user-based security); how they combine is v3_settings.h's.
    {"version", Kind::Text, 0, 0, 0,
     "\"3\": SNMPv3; \"2c\" (absent: the default) or another value: SNMPv2c"},
    {"security_name", Kind::Text, 0, 0, 0, "version 3: the USM user name", true},
    {"security_level", Kind::Text, 0, 0, 0,
     "version 3: noAuthNoPriv, authNoPriv or authPriv (absent: authPriv)", true},
    {"context_name", Kind::Text, 0, 0, 0, "version 3: the context (absent: empty)", true},
    {"auth_protocol", Kind::Text, 0, 0, 0,
     "version 3: SHA, SHA-224, SHA-256 (absent), SHA-384, SHA-512 or MD5", true},
    {"priv_protocol", Kind::Text, 0, 0, 0, "version 3: AES (absent), AES-192, AES-256 or DES",
     true},
    {"auth_passphrase", Kind::Text, 0, 0, 0, "version 3: the authentication passphrase", true},
    {"auth_passphrase_file", Kind::Text, 0, 0, 0,
     "version 3: a file (mode 0600 or 0400) whose first line is the authentication passphrase",
     true},
    {"priv_passphrase", Kind::Text, 0, 0, 0, "version 3: the privacy passphrase", true},
    {"priv_passphrase_file", Kind::Text, 0, 0, 0,
     "version 3: a file (mode 0600 or 0400) whose first line is the privacy passphrase", true},
};

// One bound of a mode-5 "thresholdSetting" element: its three keys, the
// suffix of its alarm id and its direction.
struct Bound {
  std::string_view valueKey;
  std::string_view recoverKey;
  std::string_view levelKey;
  std::string_view suffix;
  bool upper;  // raised at or above the value, cleared at or below the recovery value
};

inline constexpr Bound kBounds[] = {
    {"UpValue", "UpReconverValue", "UpAlarmLevel", "001", true},
    {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", true},
    {"LowValue", "LowReconverValue", "LowAlarmLevel", "003", false},
    {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", false},
};

// Members of a mode-5 "thresholdSetting" element.
inline constexpr Setting kThresholdKeys[] = {
    {"ID", Kind::Text, 0, 0, 0, "alarm id, followed by the bound's suffix"},
    {"SignalName", Kind::Text, 0, 0, 0, "the record field whose value is checked"},
    {"UpValue", Kind::Number, 0, 0, 0, "upper bound: raised at or above"},
    {"UpReconverValue", Kind::Number, 0, 0, 0, "upper bound: cleared at or below"},
    {"UpAlarmLevel", Kind::Integer, INT_MIN, INT_MAX, 0, "upper bound: alarm level"},
    {"Up2Value", Kind::Number, 0, 0, 0, "second upper bound: raised at or above"},
    {"Up2ReconverValue", Kind::Number, 0, 0, 0, "second upper bound: cleared at or below"},
    {"Up2AlarmLevel", Kind::Integer, INT_MIN, INT_MAX, 0, "second upper bound: alarm level"},
    {"LowValue", Kind::Number, 0, 0, 0, "lower bound: raised at or below"},
    {"LowReconverValue", Kind::Number, 0, 0, 0, "lower bound: cleared at or above"},
    {"LowAlarmLevel", Kind::Integer, INT_MIN, INT_MAX, 0, "lower bound: alarm level"},
    {"Low2Value", Kind::Number, 0, 0, 0, "second lower bound: raised at or below"},
    {"Low2ReconverValue", Kind::Number, 0, 0, 0, "second lower bound: cleared at or above"},
    {"Low2AlarmLevel", Kind::Integer, INT_MIN, INT_MAX, 0, "second lower bound: alarm level"},
};

// The position of key in a table; the table's size when it is not there.
// (Indices, not pointers: sanitizer builds cannot compare pointers in a
// constant expression.)
template <std::size_t N>
constexpr std::size_t index_of(const Setting (&table)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].key == key) return i;
  }
  return N;
}

// The row of key in a table, or null.
template <std::size_t N>
const Setting* find(const Setting (&table)[N], std::string_view key) {
  const std::size_t i = index_of(table, key);
  return i < N ? &table[i] : nullptr;
}

constexpr bool bounds_listed() {
  constexpr std::size_t n = std::size(kThresholdKeys);
  for (const Bound& b : kBounds) {
    if (index_of(kThresholdKeys, b.valueKey) == n || index_of(kThresholdKeys, b.recoverKey) == n ||
        index_of(kThresholdKeys, b.levelKey) == n) {
      return false;
    }
    // A level is read into an int.
    const Setting& level = kThresholdKeys[index_of(kThresholdKeys, b.levelKey)];
    if (level.kind != Kind::Integer || level.low < INT_MIN || level.high > INT_MAX) return false;
  }
  return true;
}
static_assert(bounds_listed(), "every bound key is a thresholdSetting key");

// Members of a mode-3 "thresholdSetting" element, which names a signal
// and the three parts of its alarm id.
inline constexpr Setting kModeThreeKeys[] = {
    {"SignalName", Kind::Text, 0, 0, 0, "the signal the element names"},
    {"NMAlarmID", Kind::Text, 0, 0, 0, "first part of the alarm id"},
    {"ID", Kind::Text, 0, 0, 0, "second part of the alarm id"},
    {"SignalNumber", Kind::Text, 0, 0, 0, "third part of the alarm id"},
};

// The parts of a mode-3 alarm id, in the order they are joined.
inline constexpr std::string_view kAlarmIdParts[] = {"NMAlarmID", "ID", "SignalNumber"};

constexpr bool alarm_id_parts_listed() {
  for (std::string_view part : kAlarmIdParts) {
    if (index_of(kModeThreeKeys, part) == std::size(kModeThreeKeys)) return false;
  }
  return true;
}
static_assert(alarm_id_parts_listed(), "every alarm id part is a mode-3 key");

// The appSetting row of key; a key missing from the table does not compile
// where it is used in a constant expression, and throws otherwise.
constexpr const Setting& app(std::string_view key) {
  const std::size_t i = index_of(kAppSettings, key);
  if (i == std::size(kAppSettings)) {
    throw std::logic_error("appSetting key missing from the settings table");
  }
  return kAppSettings[i];
}

// Handles on the appSetting rows the device reads. Each is looked up when
// compiled, so a key missing from the table does not compile.
namespace app_row {
inline constexpr const Setting& use_thread = app("use_thread");
inline constexpr const Setting& community = app("community");
inline constexpr const Setting& check_values = app("check_values");
inline constexpr const Setting& b_mode = app("b_mode");
inline constexpr const Setting& non_repeaters = app("non_repeaters");
inline constexpr const Setting& max_repetitions = app("max_repetitions");
inline constexpr const Setting& timeout_ms = app("timeout_ms");
inline constexpr const Setting& retries = app("retries");
inline constexpr const Setting& max_exchanges = app("max_exchanges");
inline constexpr const Setting& round_timeout_ms = app("round_timeout_ms");
}  // namespace app_row

// Whether a member of type T holds every value an Integer or Ranged row
// gives it: its range and its default.
template <typename T>
constexpr bool fits(const Setting& row) {
  constexpr long long low = std::numeric_limits<T>::min();
  constexpr long long high = std::numeric_limits<T>::max();
  return low <= row.low && row.high <= high && low <= row.fallback && row.fallback <= high;
}

// How an Integer or Ranged row read its member, first cause first.
enum class How {
  Given,         // a plain integer within the range, taken as it is
  Absent,        // absent, null, an array or an object: the member keeps what it held
  NotANumber,    // no leading integer: 0 (a Ranged row then checks 0 against its range)
  OutOfRange,    // Ranged: the integer lies outside [low, high], the default is used
  Saturated,     // Integer: the integer lies outside [low, high] and is clamped to it
  TrailingText,  // an integer within the range, then something other than white space
};

// What an Integer or Ranged row makes of its member. Integer: the leading
// base-10 integer saturated to [low, high], 0 without one. Ranged: the
// integer read 64 bits wide on every target; outside [low, high] the
// default.
struct IntegerReading {
  How how = How::Absent;
  long long value = 0;  // what the member holds: the row's default when Absent
  long long read = 0;   // the number as read (0 without one; the default when Absent)
  bool rest = false;    // something other than white space follows the number
};

// The reading of a member's text by its row.
[[nodiscard]] inline IntegerReading integer_value(const Setting& row, const std::string& text) {
  IntegerReading r;
  const bool ranged = row.kind == Kind::Ranged;
  const c_number::IntegerReading n = ranged ? c_number::read_integer(text, LLONG_MIN, LLONG_MAX)
                                            : c_number::read_integer(text, row.low, row.high);
  r.read = n.value;
  r.value = n.value;
  r.rest = n.rest;
  const bool outside = ranged && (n.value < row.low || n.value > row.high);
  if (outside) r.value = row.fallback;
  if (!n.number) {
    r.how = How::NotANumber;
  } else if (outside) {
    r.how = How::OutOfRange;
  } else if (n.saturated) {
    r.how = How::Saturated;
  } else if (n.rest) {
    r.how = How::TrailingText;
  } else {
    r.how = How::Given;
  }
  return r;
}

// The reading of row's member of `object`; Absent with the row's default
// when the member is not given.
[[nodiscard]] inline IntegerReading read_integer(const Json::Value& object, const Setting& row) {
  const std::optional<std::string> text = json_text::given_text(object, row.key);
  if (!text) return {How::Absent, row.fallback, row.fallback, false};
  return integer_value(row, *text);
}

// Whether the reading used the row's default in place of the number read.
[[nodiscard]] constexpr bool defaulted(const IntegerReading& r, const Setting& row) {
  return row.kind == Kind::Ranged && r.how != How::Absent &&
         (r.read < row.low || r.read > row.high);
}

// The text a Text or Chosen row's member gives the device: none when it is
// not given, or when it is empty and the row keeps its default then.
[[nodiscard]] inline std::optional<std::string> read_text(const Json::Value& object,
                                                          const Setting& row) {
  std::optional<std::string> text = json_text::given_text(object, row.key);
  if (text && text->empty() && row.kind == Kind::Chosen) text.reset();
  return text;
}

// A member of a mode-5 element given as a non-empty text: the only kind
// that counts towards loading an element or a bound.
[[nodiscard]] inline std::optional<std::string> filled_text(const Json::Value& element,
                                                            std::string_view key) {
  std::optional<std::string> text = json_text::given_text(element, key);
  if (text && text->empty()) text.reset();
  return text;
}

// How one bound of a mode-5 element reads. It loads only with all three of
// its keys filled; the values are then its Number and Integer rows' readings.
struct BoundReading {
  std::vector<std::string_view> filled;   // of value, recovery and level keys, in that order
  std::vector<std::string_view> missing;  // the others
  float value = 0.0f;
  float recover = 0.0f;
  int level = 0;
  [[nodiscard]] bool loads() const { return missing.empty(); }
};

[[nodiscard]] inline BoundReading read_bound(const Json::Value& element, const Bound& bound) {
  BoundReading r;
  for (std::string_view key : {bound.valueKey, bound.recoverKey, bound.levelKey}) {
    (filled_text(element, key) ? r.filled : r.missing).push_back(key);
  }
  if (!r.loads()) return r;
  r.value = c_number::read_number(*filled_text(element, bound.valueKey)).value;
  r.recover = c_number::read_number(*filled_text(element, bound.recoverKey)).value;
  const Setting* levelRow = find(kThresholdKeys, bound.levelKey);
  r.level = static_cast<int>(integer_value(*levelRow, *filled_text(element, bound.levelKey)).value);
  return r;
}

// How a mode-5 element reads: without a filled ID and SignalName it loads
// no bound at all.
struct ElementReading {
  std::optional<std::string> id;
  std::optional<std::string> signal;
  [[nodiscard]] bool loads() const { return id && signal; }
};

[[nodiscard]] inline ElementReading read_element(const Json::Value& element) {
  return {filled_text(element, "ID"), filled_text(element, "SignalName")};
}

}  // namespace settings_table
