// How the check renders the plug-in's reading of a number or integer value.
#include <string>

#include "c_number.h"
#include "check_parts.h"

namespace smdhost::check_parts {
namespace {

using settings_table::How;
using settings_table::Kind;
using settings_table::Setting;

std::string number_text(long long v) { return std::to_string(v); }

// What the row's reading of text says, when it is not a plain integer.
void render_integer(Findings& findings, const std::string& key, const Setting& row,
                    const std::string& text) {
  // r.read is the number found in the text and r.value the one the plug-in ends up with; the
  // messages below depend on keeping them apart.
  const settings_table::IntegerReading r = settings_table::integer_value(row, text);
  const std::string range = number_text(row.low) + ".." + number_text(row.high);
  switch (r.how) {
    case How::Given:
    case How::Absent:
      return;
    case How::NotANumber: {
      std::string said = quoted(text) + " is not an integer: the plug-in reads 0";
      // The 0 read from bad text can itself lie outside the row's range. With a range of 1..10,
      // "abc" is reported as read as 0, out of range 1..10, followed by the value used instead.
      if (settings_table::defaulted(r, row)) {
        said += ", out of range " + range + ", so it uses " + number_text(r.value);
      }
      findings.warn(key, said);
      return;
    }
    case How::OutOfRange:
      findings.warn(key, quoted(text) + " reads as " + number_text(r.read) + ", out of range " +
                             range + ": the plug-in uses " + number_text(r.value));
      return;
    case How::Saturated:
      // A number too large to hold may also have text after it; both facts go into this one
      // warning, since how holds a single case.
      findings.warn(key, quoted(text) + " is beyond " + range + ": the plug-in reads " +
                             number_text(r.value) + (r.rest ? "; the rest is ignored" : ""));
      return;
    case How::TrailingText:
      findings.warn(key,
                    quoted(text) + " reads as " + number_text(r.value) + ", the rest is ignored");
      return;
  }
}

}  // namespace

void check_value(Findings& findings, const std::string& key, const Setting& row,
                 const Json::Value& value) {
  // Must come before asString, which throws for an array or object in JsonCpp. Both callers have
  // already skipped null values.
  if (value.isArray() || value.isObject()) {
    findings.warn(key, std::string(value.isArray() ? "is an array" : "is an object") +
                           ": the plug-in reads it as absent");
    return;
  }
  // From here on a JSON number and a string are judged alike: 5 and "5" both become the text "5".
  const std::string text = value.asString();
  switch (row.kind) {
    case Kind::Text:
      return;
    case Kind::Chosen:
      if (text.empty())
        findings.warn(key, "is empty: the default " + std::string(row.key) + " is used");
      return;
    // Only the form of the text is judged here; row.low and row.high are not consulted. Something
    // like "2.5x" is reported with the value read and its ignored rest, while a plain number gives
    // no finding.
    case Kind::Number: {
      const c_number::NumberReading r = c_number::read_number(text);
      if (!r.number) {
        findings.warn(key, quoted(text) + " is not a number: the plug-in reads 0");
      } else if (r.rest) {
        findings.warn(key, quoted(text) + " reads as " + c_number::alarm_float_text(r.value) +
                               ", the rest is ignored");
      }
      return;
    }
    case Kind::Integer:
    // Both kinds share one path, because the row passed along carries the range and default that
    // integer_value applies.
    case Kind::Ranged:
      render_integer(findings, key, row, text);
      return;
  }
}

}  // namespace smdhost::check_parts
