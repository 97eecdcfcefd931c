/*
 * Checks a host configuration and predicts how the plug-in will take each device's settings.
 * check_config loads the file and runs one DeviceCheck per device, and these append to one shared
 * list of findings in the order their checks run. Within a device the address, the texts and the
 * section names come first, then the appSetting keys, then the checks of the mode that appSetting
 * selects. Rows of the settings tables supply the known keys and the kind, range and fallback that
 * the value messages rest on. format_finding and check_exit_status turn findings into lines and a
 * status, and log_start_check sends the same lines to the log.
 */
#include "check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "c_number.h"
#include "config.h"
#include "dictionary_file.h"
#include "json_text.h"
#include "record_schema.h"
#include "runner_log.h"
#include "settings_table.h"
#include "utf8.h"
#include "v3_settings.h"

namespace smdhost {
namespace {

using settings_table::Kind;
using settings_table::Setting;

// The device type the plug-in gives its devices; it names mode-1 files.
constexpr const char* kDeviceType = "tavrel";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string number_text(long long v) { return std::to_string(v); }

// Edit distance between two keys, for "did you mean".
std::size_t distance(std::string_view a, std::string_view b) {
  // One row of the edit table is enough: before step i, row[j] holds the distance between the
  // first i - 1 characters of a and the first j of b. It starts as 0..b.size(), the cost of
  // building b from nothing.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value for j - 1, which the inner loop is about to overwrite.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // Case is folded, so "appsetting" is at distance 0 from "appSetting". The cast is needed
      // because tolower is undefined for negative char values other than EOF.
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The three candidates are dropping a character of a (row[j], still the previous row),
      // inserting one of b (row[j - 1], already this row) and replacing or matching (diagonal).
      // "comunity" against "community" comes to 1, the one missing letter.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Whether key is near enough to name to be taken for a misspelling of it.
bool near_miss(std::string_view key, std::string_view name) {
  // Short keys may differ by 2 edits and longer ones by a third of their length: 8 characters
  // allow max(2, 2) = 2, 12 allow max(2, 4) = 4. unknown_key_text applies the same limit, so the
  // two should change together.
  return distance(key, name) <= std::max<std::size_t>(2, key.size() / 3);
}

template <std::size_t N>
std::string unknown_key_text(const std::string& key, const Setting (&table)[N]) {
  // Finds the closest row in one pass; the strict comparison below lets the earlier row win a tie,
  // so the table's order decides between equally close names.
  const Setting* best = nullptr;
  std::size_t bestDistance = 0;
  for (const Setting& s : table) {
    const std::size_t d = distance(key, s.key);
    if (best == nullptr || d < bestDistance) {
      best = &s;
      bestDistance = d;
    }
  }
  std::string text = "unknown key, the plug-in ignores it";
  // Only a near miss is worth naming.
  if (best != nullptr && bestDistance <= std::max<std::size_t>(2, key.size() / 3)) {
    text += "; did you mean " + quoted(std::string(best->key)) + "?";
  }
  return text;
}

// Checks one device. It holds references to the device and the findings list, so both must outlive
// it; check_config uses it as a temporary inside its loop.
class DeviceCheck {
 public:
  DeviceCheck(const DeviceConfig& device, std::vector<Finding>& findings)
      : device_(device), findings_(findings), label_("device " + std::to_string(device.data_id)) {}

  // Runs the checks in the order their findings are to appear. The type tests on appSetting come
  // before the calls that list its members, because jsoncpp throws when member names are asked of
  // a value that is neither an object nor null.
  void run() {
    check_address();
    check_texts("", device_.settings);
    check_sections();
    const Json::Value& app = json_text::member(device_.settings, "appSetting");
    if (!app.isNull() && !app.isObject()) {
      warn("appSetting", "is not an object: the plug-in reads none of it");
    }
    if (app.isObject()) {
      check_app_setting(app);
      check_v3(app);
    }
    // Asked even when appSetting is absent or no object; a key without a reading then gives its
    // row's fallback, so the mode is still known.
    const int mode = integer_of(app, settings_table::app_row::b_mode);
    const bool checkValues = integer_of(app, settings_table::app_row::check_values) != 0;
    if (mode == 5) check_mode_five(checkValues);
    if (mode == 1) check_mode_one(checkValues);
  }

 private:
  void add(Finding::Severity severity, const std::string& key, const std::string& text) {
    // The device is recorded twice: label_ is the text that format_finding prints, and data_id is
    // the number that log_start_check passes to the log.
    findings_.push_back({severity, label_, key, text, device_.data_id});
  }
  void warn(const std::string& key, const std::string& text) {
    add(Finding::Severity::Warning, key, text);
  }
  void note(const std::string& key, const std::string& text) {
    add(Finding::Severity::Note, key, text);
  }

  // The value the plug-in will hold for an integer appSetting key.
  static int integer_of(const Json::Value& app, const Setting& row) {
    const auto reading = settings_table::given_integer(app, row);
    return static_cast<int>(reading ? reading->value : row.fallback);
  }

  // Reports how a value of a number kind reads, when that is not plainly a
  // number.
  void check_value(const std::string& key, const Setting& row, const Json::Value& value) {
    // Must come before asString below, which throws for arrays and objects.
    if (value.isArray() || value.isObject()) {
      warn(key, std::string(value.isArray() ? "is an array" : "is an object") +
                    ": the plug-in reads it as absent");
      return;
    }
    // Numbers and booleans become text here too, so a JSON 5 and a "5" take the same path, and
    // true is judged as the text "true".
    const std::string text = value.asString();
    switch (row.kind) {
      case Kind::Text:
        // Other text keys may be empty without a finding.
        if (text.empty() && row.key == "community") {
          warn(key, "is empty: the default community is used");
        }
        return;
      case Kind::Number: {
        const c_number::NumberReading r = c_number::read_number(text);
        if (!r.number) {
          warn(key, quoted(text) + " is not a number: the plug-in reads 0");
        } else if (r.rest) {
          // The value is shown as it was read, so the user sees which leading part of the text
          // counted.
          warn(key, quoted(text) + " reads as " + c_number::alarm_float_text(r.value) +
                        ", the rest is ignored");
        }
        return;
      }
      case Kind::Integer:
      case Kind::Ranged: {
        // The two integer kinds differ beyond their limits. A Ranged value is read over the whole
        // long long range, so that the number as written can be compared with the row's limits and
        // replaced by the fallback; an Integer value is read within low..high and the reading
        // itself reports saturation.
        const bool ranged = row.kind == Kind::Ranged;
        const c_number::IntegerReading r = ranged
                                               ? c_number::read_integer(text, LLONG_MIN, LLONG_MAX)
                                               : c_number::read_integer(text, row.low, row.high);
        if (!r.number) {
          std::string text0 = quoted(text) + " is not an integer: the plug-in reads 0";
          // Text that is no integer reads as 0, and for a Ranged row that 0 must itself pass the
          // range. With limits 1..10 and fallback 5, "abc" reads as 0, which is below 1, so the
          // message goes on to name 5.
          if (ranged && (0 < row.low || 0 > row.high)) {
            text0 += ", out of range " + number_text(row.low) + ".." + number_text(row.high) +
                     ", so it uses " + number_text(row.fallback);
          }
          warn(key, text0);
          return;
        }
        const std::string rest = r.rest ? "; the rest is ignored" : "";
        // The tests run from the strongest outcome to the weakest, so one value gives at most one
        // warning: replaced by the fallback, then saturated, then merely followed by ignored text.
        if (ranged && (r.value < row.low || r.value > row.high)) {
          warn(key, quoted(text) + " reads as " + number_text(r.value) + ", out of range " +
                        number_text(row.low) + ".." + number_text(row.high) +
                        ": the plug-in uses " + number_text(row.fallback));
        } else if (!ranged && r.saturated) {
          warn(key, quoted(text) + " is beyond " + number_text(row.low) + ".." +
                        number_text(row.high) + ": the plug-in reads " + number_text(r.value) +
                        rest);
        } else if (r.rest) {
          warn(key, quoted(text) + " reads as " + number_text(r.value) + ", the rest is ignored");
        }
        return;
      }
    }
  }

  void check_app_setting(const Json::Value& app) {
    // Unknown names are reported before the null test, so a misspelled key is named even when its
    // value is null.
    for (const std::string& name : app.getMemberNames()) {
      const std::string key = "appSetting." + name;
      const Setting* row = settings_table::find(settings_table::kAppSettings, name);
      if (row == nullptr) {
        warn(key, unknown_key_text(name, settings_table::kAppSettings));
        continue;
      }
      const Json::Value& value = app[name];
      // A null value counts as not given and has nothing to read.
      if (value.isNull()) continue;
      check_value(key, *row, value);
    }
  }

  // The SNMPv3 keys, read as the plug-in reads them (passphrase files
  // included). A passphrase is shown as "(set)" or "(from FILE)" only.
  void check_v3(const Json::Value& app) {
    // A refusal ends this check at once; otherwise the reading is either version 2c, where
    // leftover version 3 keys are reported, or version 3, where the resulting user, level and
    // protocols are noted.
    const v3_settings::Reading r = v3_settings::read(app);
    if (!r.error.empty()) {
      // The texts name their key first when they have one.
      static const std::string kApp = "appSetting.";
      std::string key = "appSetting.version";
      // Picks the key for the finding. An error starting with "appSetting." gives its first word;
      // otherwise one that mentions a passphrase goes to security_level, and anything else to
      // version. The prefix is tested first so that an error about a named passphrase key keeps
      // that key.
      if (r.error.compare(0, kApp.size(), kApp) == 0) {
        key = r.error.substr(0, r.error.find(' '));
      } else if (r.error.find("passphrase") != std::string::npos) {
        key = "appSetting.security_level";
      }
      warn(key, "SNMPv3 settings refused: " + r.error + "; the plug-in runs no rounds");
      return;
    }
    if (!r.v3) {
      if (r.unknownVersion) {
        warn("appSetting.version",
             quoted(valid_utf8(*r.unknownVersion)) +
                 " is neither \"2c\" nor \"3\": the plug-in samples over SNMPv2c");
      }
      for (const std::string& name : app.getMemberNames()) {
        if (name == "version" || app[name].isNull()) continue;
        const Setting* row = settings_table::find(settings_table::kAppSettings, name);
        // rfind from position 0 is a starts-with test. The match depends on the wording of the
        // row's selects text, so rewording that prefix in the table would silence this warning.
        if (row != nullptr && row->selects.rfind("version 3:", 0) == 0) {
          warn("appSetting." + name,
               "is for version 3 only: with version 2c the plug-in ignores it");
        }
      }
      return;
    }
    // Each warning is one text whose first word is the key; it is split at the first space into
    // the key and the message.
    for (const std::string& w : r.warnings)
      warn(w.substr(0, w.find(' ')), w.substr(w.find(' ') + 1));
    // Indexed by the numeric value of Level, so the order of the names must match the order of its
    // enumerators.
    static constexpr const char* kLevelNames[] = {"noAuthNoPriv", "authNoPriv", "authPriv"};
    std::string text = "SNMPv3 as user " + quoted(valid_utf8(r.securityName)) + ", " +
                       kLevelNames[static_cast<int>(r.level)];
    // The note grows with the level: no protocol for noAuthNoPriv, authentication for the two
    // others, and privacy for authPriv alone.
    if (r.level != v3_settings::Level::NoAuthNoPriv) {
      text += ", " + r.authProtocol + " with passphrase " + r.auth.shown();
    }
    if (r.level == v3_settings::Level::AuthPriv) {
      text += ", " + r.privProtocol + " with passphrase " + r.priv.shown();
    }
    if (!r.contextName.empty()) text += ", context " + quoted(valid_utf8(r.contextName));
    note("appSetting.version", text);
    // A passphrase the level does not use is read for nothing.
    const bool auth = r.level != v3_settings::Level::NoAuthNoPriv;
    // Privacy implies authentication here, so authPriv makes both flags true and authNoPriv just
    // the first. A given passphrase whose flag is false gets a warning.
    const bool priv = r.level == v3_settings::Level::AuthPriv;
    if (!auth && r.auth.given()) {
      warn("appSetting.auth_passphrase", "noAuthNoPriv does not use it");
    }
    if (!priv && r.priv.given()) {
      warn("appSetting.priv_passphrase",
           std::string(kLevelNames[static_cast<int>(r.level)]) + " does not use it");
    }
  }

  // Checks the elements of thresholdSetting and then whether loaded bounds would receive values at
  // all.
  void check_mode_five(bool checkValues) {
    const Json::Value& thresholds = json_text::member(device_.settings, "thresholdSetting");
    if (!thresholds.isObject()) {
      warn("thresholdSetting", "mode 5 without a thresholdSetting object: no bound is loaded");
      return;
    }
    bool anyBound = false;
    for (const std::string& name : thresholds.getMemberNames()) {
      // The call stands left of the || so that it runs for each element; the other way round, the
      // first loaded bound would stop the remaining elements from being checked.
      anyBound = check_element("thresholdSetting." + name, thresholds[name]) || anyBound;
    }
    // Without a loaded bound there is nothing for the values to reach, so the switch is not
    // mentioned then.
    if (anyBound && !checkValues) {
      warn("appSetting.check_values", "off in mode 5: no values reach the checks");
    }
  }

  // One mode-5 element; true when it loads at least one bound.
  bool check_element(const std::string& where, const Json::Value& element) {
    if (!element.isObject()) {
      warn(where, "is not an object: the plug-in ignores it");
      return false;
    }
    // The keys are checked before ID and SignalName are required, so a misspelled "SignalName"
    // yields both the hint about the key and the warning that the name is missing.
    for (const std::string& name : element.getMemberNames()) {
      const Setting* row = settings_table::find(settings_table::kThresholdKeys, name);
      const std::string key = where + "." + name;
      if (row == nullptr) {
        warn(key, unknown_key_text(name, settings_table::kThresholdKeys));
      } else if (!element[name].isNull()) {
        check_value(key, *row, element[name]);
      }
    }
    const auto id = json_text::given_text(element, "ID");
    const auto signal = json_text::given_text(element, "SignalName");
    if (!id || id->empty() || !signal || signal->empty()) {
      // When both are missing, ID is the one named.
      warn(where, std::string("has no ") + (!id || id->empty() ? "ID" : "SignalName") +
                      ": the plug-in loads no bound from it");
      return false;
    }
    // A bad signal name does not end the check: the bounds are still examined, and can still count
    // as loaded.
    check_signal_name(where + ".SignalName", *signal);

    bool loaded = false;
    for (const settings_table::Bound& bound : settings_table::kBounds) {
      const std::string_view keys[] = {bound.valueKey, bound.recoverKey, bound.levelKey};
      // A bound needs all three keys. An empty text counts as missing, the same as an absent key.
      std::vector<std::string> given;
      std::vector<std::string> missing;
      for (std::string_view k : keys) {
        const auto text = json_text::given_text(element, k);
        (text && !text->empty() ? given : missing).emplace_back(k);
      }
      // A bound with none of its keys is simply not in use, so it passes without a finding.
      if (given.empty()) continue;
      if (!missing.empty()) {
        std::string names;
        for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
        // The finding is placed on the first key that was given, in the order value, recovery,
        // level.
        warn(where + "." + given.front(),
             "without " + names + ": the plug-in does not load this bound");
        continue;
      }
      loaded = true;
      // Both texts can be dereferenced because the test above has shown that none of the three
      // keys is missing.
      const float value =
          c_number::read_number(*json_text::given_text(element, bound.valueKey)).value;
      const float recover =
          c_number::read_number(*json_text::given_text(element, bound.recoverKey)).value;
      // The alarm is raised at the bound and cleared at the recovery value,
      // both inclusive: with the recovery value at or past the bound, a value
      // between the two raises the alarm in one round and clears it in the
      // next.
      const bool wrongSide = bound.upper ? !(recover < value) : !(recover > value);
      // The comparisons above are negated so that equal values, and a NaN, also count as the wrong
      // side. With an upper bound of 50 and a recovery of 55, 55 < 50 is false and the message
      // names 50 to 55; with a lower bound of 10 and a recovery of 8 it names 8 to 10.
      if (wrongSide) {
        const std::string low = c_number::alarm_float_text(bound.upper ? value : recover);
        const std::string high = c_number::alarm_float_text(bound.upper ? recover : value);
        // Compared as printed text, so two numbers that print alike are shown as one value instead
        // of a range with equal ends.
        const std::string values =
            low == high ? "a value of " + low : "a value from " + low + " to " + high;
        warn(where + "." + std::string(bound.recoverKey),
             c_number::alarm_float_text(recover) + " is not " +
                 (bound.upper ? "below " : "above ") + std::string(bound.valueKey) + " " +
                 c_number::alarm_float_text(value) + ": " + values +
                 " raises the alarm and clears it in turn");
      }
    }
    // A bound with its recovery value on the wrong side still counts, since its keys are complete.
    return loaded;
  }

  // Judges the name by the record's own field table: it must exist there and be of the Float kind.
  void check_signal_name(const std::string& key, const std::string& signal) {
    const record_schema::Field* row = record_schema::find_name(signal);
    if (row == nullptr) {
      warn(key, quoted(signal) + " names no record field: this alarm never fires");
    } else if (row->kind != record_schema::FieldKind::Float) {
      warn(key, quoted(signal) + " is a text field: only number fields reach the checks");
    }
  }

  void check_mode_one(bool checkValues) {
    // The first candidate that exists wins, so the order of the list is the precedence. F_OK tests
    // existence alone; a file that exists but cannot be read is still picked, and the load below
    // reports it.
    std::string picked;
    for (const std::string& candidate : dictionary_file::candidates(device_.data_id, kDeviceType)) {
      if (access(candidate.c_str(), F_OK) == 0) {
        picked = candidate;
        break;
      }
    }
    std::string cwd = ".";
    // With a null buffer and size 0, glibc's getcwd allocates the result, which is why it is freed
    // here. If it fails, the messages show ".".
    if (char* here = getcwd(nullptr, 0)) {
      cwd = here;
      free(here);
    }
    if (picked.empty()) {
      note("ini", "mode 1 finds no dictionary file under " + cwd +
                      "/ini (by data id or \"tavrel\", .yaml or .ini, also in ini/altnet): "
                      "nothing is loaded");
      return;
    }
    const std::string yaml = ".yaml";
    // The size test must come first: for a shorter name the subtraction would wrap and compare
    // would throw.
    if (picked.size() >= yaml.size() &&
        picked.compare(picked.size() - yaml.size(), yaml.size(), yaml) == 0) {
      note("ini", "mode 1 picks " + picked + " (from " + cwd + "): a .yaml file loads nothing");
      return;
    }
    // A failure to load becomes a warning for this device, so the remaining devices are still
    // checked.
    try {
      // Read as the plug-in reads it, so a FIFO in its place is refused here too.
      const dictionary_file::Dictionary dictionary = dictionary_file::load(picked);
      const std::size_t ai = dictionary_file::section(dictionary, "AI").size();
      const std::size_t alarm = dictionary_file::section(dictionary, "ALARM").size();
      note("ini", "mode 1 picks " + picked + " (from " + cwd + "): " + std::to_string(ai) +
                      " AI, " + std::to_string(alarm) + " ALARM");
      if (!checkValues) {
        warn("appSetting.check_values", "off in mode 1: no values reach the checks");
      }
    } catch (const std::exception& e) {
      warn("ini", "mode 1 picks " + picked + " (from " + cwd +
                      "), which does not load: " + e.what() + "; InitSetting will throw");
    }
  }

  // A top-level key near one of the sections the plug-in reads is taken
  // for a misspelling of it: the plug-in ignores it, and the section's
  // defaults apply (appSettings makes a mode-1 device with the built-in
  // community). Keys far from both may be the host's own and pass.
  void check_sections() {
    // Listing member names throws for a value that is not an object or null.
    if (!device_.settings.isObject()) return;
    static constexpr std::string_view kSections[] = {"appSetting", "thresholdSetting"};
    for (const std::string& name : device_.settings.getMemberNames()) {
      // This match is exact and respects case, while near_miss ignores case: "appsetting" is not
      // skipped here and is then reported at distance 0.
      if (std::find(std::begin(kSections), std::end(kSections), name) != std::end(kSections)) {
        continue;
      }
      for (std::string_view section : kSections) {
        if (!near_miss(name, section)) continue;
        warn(valid_utf8(name), "unknown section, the plug-in ignores it; did you mean " +
                                   quoted(std::string(section)) + "?");
        // One suggestion per key is enough, even if both sections were near.
        break;
      }
    }
  }

  // Every text of the settings, keys included, that is not UTF-8: the
  // plug-in keeps the bytes, but every output of the runner (the table,
  // JSON lines, the exporter's labels) shows each bad byte as U+FFFD.
  void check_texts(const std::string& where, const Json::Value& value) {
    // Joins path parts with a dot, except at the top level, where there is no parent to put in
    // front.
    const auto key_of = [&](const std::string& part) {
      return where.empty() ? part : where + "." + part;
    };
    if (value.isObject()) {
      for (const std::string& name : value.getMemberNames()) {
        const std::string key = key_of(valid_utf8(name));
        if (valid_utf8(name) != name) {
          warn(key, "the key is not UTF-8: the output shows it as " + quoted(valid_utf8(name)));
        }
        // Recurses with the cleaned key, so the paths in later findings are valid UTF-8
        // themselves.
        check_texts(key, value[name]);
      }
    } else if (value.isArray()) {
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        // Array elements appear in the path by index, such as "list[0]".
        check_texts(where + "[" + std::to_string(i) + "]", value[i]);
      }
    } else if (value.isString()) {
      const std::string text = value.asString();
      const std::string clean = valid_utf8(text);
      // A passphrase's bytes are the key: said to be there, never shown.
      if (clean != text && secret_path(where)) {
        // This branch must stay ahead of the next one, which puts the text itself into the
        // message.
        warn(where, "is not UTF-8: the plug-in uses its bytes as they are");
      } else if (clean != text) {
        warn(where,
             "is not UTF-8: the plug-in keeps its bytes, the output (alarms, labels) "
             "shows it as " +
                 quoted(clean));
      }
    }
  }

  static bool secret_path(const std::string& where) {
    static const std::string kApp = "appSetting.";
    // The prefix test guards the substr: a path shorter than the prefix compares unequal and the
    // key is never cut out.
    return where.compare(0, kApp.size(), kApp) == 0 &&
           v3_settings::secret_key(std::string_view(where).substr(kApp.size()));
  }

  // The forms the session's UDP transport takes: an optional domain
  // ("udp:", "udp6:", "udpv6:", "udpipv6:"), then HOST, HOST:PORT, [IPV6]
  // or [IPV6]:PORT, HOST being an IPv4 address or a host name.
  void check_address() {
    // Splits the address into host and port and then judges each on its own, so one address can
    // give a finding for both. A broken bracket form ends the check early, as neither part can be
    // told from it.
    const std::string& address = device_.address;
    std::string_view rest = address;
    // At most one domain is removed. Each prefix includes its colon, so "udp:" cannot match the
    // start of "udp6:" and the order of the list does not matter.
    for (const std::string_view domain : {"udp:", "udp6:", "udpv6:", "udpipv6:"}) {
      if (rest.substr(0, domain.size()) == domain) {
        rest.remove_prefix(domain.size());
        break;
      }
    }
    std::string host;
    std::optional<std::string> port;
    bool ipv6 = false;
    if (!rest.empty() && rest.front() == '[') {
      const std::size_t close = rest.find(']');
      // After the closing bracket there may be nothing, or a colon that starts the port.
      if (close == std::string_view::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
        warn("address", quoted(address) + ": an IPv6 address goes in brackets, [IPV6]:PORT");
        return;
      }
      host = std::string(rest.substr(1, close - 1));
      ipv6 = true;
      // Skips "]:" to reach the port. "[::1]:" gives an empty port, which is present and therefore
      // fails the digit test, unlike "[::1]", which has no port.
      if (close + 1 < rest.size()) port = std::string(rest.substr(close + 2));
    } else {
      // The last colon separates the port. An unbracketed "fe80::1" thus splits into host "fe80:"
      // and port "1"; the colon left in the host is what brings up the hint about brackets below.
      const std::size_t colon = rest.rfind(':');
      host = std::string(rest.substr(0, colon));
      if (colon != std::string_view::npos) port = std::string(rest.substr(colon + 1));
    }
    if (!port) {
      note("address", quoted(address) + " has no port: the session uses 161");
    } else {
      // At most five digits are let through, so the stol calls, which run only when digits is
      // true, cannot throw or overflow.
      const bool digits = !port->empty() && port->size() <= 5 &&
                          std::all_of(port->begin(), port->end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c)) != 0;
                          });
      if (!digits || std::stol(*port) < 1 || std::stol(*port) > 65535) {
        warn("address", quoted(address) + ": port " + quoted(*port) + " is not 1..65535");
      }
    }
    in_addr ip{};
    in6_addr ip6{};
    if (host.empty()) {
      warn("address", quoted(address) + " has no host");
    } else if (ipv6 && inet_pton(AF_INET6, host.c_str(), &ip6) != 1) {
      warn("address", quoted(address) + ": " + quoted(host) + " is not an IPv6 address");
    } else if (!ipv6 && inet_pton(AF_INET, host.c_str(), &ip) != 1 && !host_name(host)) {
      warn("address", quoted(address) + ": " + quoted(host) +
                          " is neither an IPv4 address nor a host name" +
                          (host.find(':') != std::string::npos
                               ? " (an IPv6 address goes in brackets, [IPV6]:PORT)"
                               : ""));
    }
  }

  // Letters, digits and '-' in dot-separated labels of 1 to 63 characters,
  // not all digits (that would be a broken IPv4 address).
  static bool host_name(const std::string& host) {
    if (host.size() > 253) return false;
    bool letter = false;
    std::size_t label = 0;
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '.') {
        // Rejects a leading dot, two dots in a row and, through the final return, a trailing dot.
        if (label == 0) return false;
        label = 0;
        continue;
      }
      if (!std::isalnum(u) && c != '-') return false;
      // A '-' also marks the text as a name, so "10-1" passes while "10.1" does not.
      if (std::isalpha(u) || c == '-') letter = true;
      if (++label > 63) return false;
    }
    return label > 0 && letter;
  }

  const DeviceConfig& device_;
  std::vector<Finding>& findings_;
  std::string label_;
};

}  // namespace

// A file that does not load yields exactly one Unusable finding, without device, key or data id,
// and no device is checked.
std::vector<Finding> check_config(const std::string& path) {
  std::vector<Finding> findings;
  Config config;
  try {
    config = load_config(path);
  } catch (const ConfigError& e) {
    findings.push_back({Finding::Severity::Unusable, "", "", e.what(), std::nullopt});
    return findings;
  }
  for (const DeviceConfig& device : config.devices) DeviceCheck(device, findings).run();
  return findings;
}

// Leaves out the empty parts: a finding on device 7's address starts "smdhost: check: device 7:
// address: ", while one for the whole file goes straight to its text.
std::string format_finding(const Finding& finding) {
  std::string line = "smdhost: check: ";
  if (!finding.device.empty()) line += finding.device + ": ";
  if (!finding.key.empty()) line += finding.key + ": ";
  return line + finding.text;
}

// 0 for no findings or notes alone, 1 when there is a warning, 2 when the file is unusable; max
// makes the result independent of the findings' order.
int check_exit_status(const std::vector<Finding>& findings) {
  int status = 0;
  for (const Finding& f : findings) {
    if (f.severity == Finding::Severity::Note) continue;
    status = std::max(status, f.severity == Finding::Severity::Unusable ? 2 : 1);
  }
  return status;
}

bool log_start_check(const std::string& path, bool notes) {
  const std::vector<Finding> findings = check_config(path);
  const bool unusable = check_exit_status(findings) == 2;
  // Without notes, an unusable file is neither logged nor reported through the result, so this
  // function returns true only when notes is set.
  if (unusable && !notes) return false;
  for (const Finding& f : findings) {
    // Notes are skipped unless asked for; warnings are logged either way.
    if (f.severity == Finding::Severity::Note && !notes) continue;
    const LogLevel level = f.severity == Finding::Severity::Note      ? LogLevel::Info
                           : f.severity == Finding::Severity::Warning ? LogLevel::Warning
                                                                      : LogLevel::Error;
    // One text for both outputs: the line after the runner's own prefix.
    static const std::string kPrefix = "smdhost: ";
    const std::string line = format_finding(f);
    // Drops the "smdhost: " that format_finding puts in front, so the logged text begins with
    // "check: ".
    log_line(level, f.data_id,
             line.compare(0, kPrefix.size(), kPrefix) == 0 ? line.substr(kPrefix.size()) : line);
  }
  return unusable;
}

}  // namespace smdhost
