// How the check renders the plug-in's reading of mode-5 thresholds: which
// elements and bounds load, and bounds whose recovery value is on the wrong
// side.
#include <string>

#include "c_number.h"
#include "check_parts.h"
#include "json_text.h"
#include "record_schema.h"

namespace smdhost::check_parts {
namespace {

void check_signal_name(Findings& findings, const std::string& key, const std::string& signal) {
  const record_schema::Field* row = record_schema::find_name(signal);
  if (row == nullptr) {
    findings.warn(key, quoted(signal) + " names no record field: this alarm never fires");
  } else if (row->kind != record_schema::FieldKind::Float) {
    findings.warn(key, quoted(signal) + " is a text field: only number fields reach the checks");
  }
}

// The alarm is raised at the bound and cleared at the recovery value, both
// inclusive: with the recovery value at or past the bound, a value between
// the two raises the alarm in one round and clears it in the next.
void check_sides(Findings& findings, const std::string& where, const settings_table::Bound& bound,
                 const settings_table::BoundReading& r) {
  const bool wrongSide = bound.upper ? !(r.recover < r.value) : !(r.recover > r.value);
  if (!wrongSide) return;
  const std::string low = c_number::alarm_float_text(bound.upper ? r.value : r.recover);
  const std::string high = c_number::alarm_float_text(bound.upper ? r.recover : r.value);
  const std::string values =
      low == high ? "a value of " + low : "a value from " + low + " to " + high;
  findings.warn(where + "." + std::string(bound.recoverKey),
                c_number::alarm_float_text(r.recover) + " is not " +
                    (bound.upper ? "below " : "above ") + std::string(bound.valueKey) + " " +
                    c_number::alarm_float_text(r.value) + ": " + values +
                    " raises the alarm and clears it in turn");
}

// One mode-5 element; true when it loads at least one bound.
bool check_element(Findings& findings, const std::string& where, const Json::Value& element) {
  if (!element.isObject()) {
    findings.warn(where, "is not an object: the plug-in ignores it");
    return false;
  }
  for (const std::string& name : element.getMemberNames()) {
    const settings_table::Setting* row = settings_table::find(settings_table::kThresholdKeys, name);
    const std::string key = where + "." + name;
    if (row == nullptr) {
      findings.warn(key, unknown_key_text(name, settings_table::kThresholdKeys));
    } else if (!element[name].isNull()) {
      check_value(findings, key, *row, element[name]);
    }
  }
  const settings_table::ElementReading named = settings_table::read_element(element);
  if (!named.loads()) {
    findings.warn(where, std::string("has no ") + (!named.id ? "ID" : "SignalName") +
                             ": the plug-in loads no bound from it");
    return false;
  }
  check_signal_name(findings, where + ".SignalName", *named.signal);

  bool loaded = false;
  for (const settings_table::Bound& bound : settings_table::kBounds) {
    const settings_table::BoundReading r = settings_table::read_bound(element, bound);
    if (r.filled.empty()) continue;
    if (!r.loads()) {
      std::string names;
      for (std::string_view m : r.missing) names += (names.empty() ? "" : ", ") + std::string(m);
      findings.warn(where + "." + std::string(r.filled.front()),
                    "without " + names + ": the plug-in does not load this bound");
      continue;
    }
    loaded = true;
    check_sides(findings, where, bound, r);
  }
  return loaded;
}

}  // namespace

void check_mode_five(Findings& findings, bool checkValues) {
  const Json::Value& thresholds = json_text::member(findings.device().settings, "thresholdSetting");
  if (!thresholds.isObject()) {
    findings.warn("thresholdSetting",
                  "mode 5 without a thresholdSetting object: no bound is loaded");
    return;
  }
  bool anyBound = false;
  for (const std::string& name : thresholds.getMemberNames()) {
    anyBound = check_element(findings, "thresholdSetting." + name, thresholds[name]) || anyBound;
  }
  if (anyBound && !checkValues) {
    findings.warn("appSetting.check_values", "off in mode 5: no values reach the checks");
  }
}

}  // namespace smdhost::check_parts
