#include "json_line.h"

#include <charconv>
#include <cmath>

#include <json/writer.h>

#include "record_view.h"
#include "utf8.h"

namespace smdhost {
namespace {

// 15 significant digits print any decimal of at most 15 digits back as
// written, and a float's shortest text has at most 9.
const Json::StreamWriterBuilder& writer() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    b["precision"] = 15;
    b["precisionType"] = "significant";
    b["useSpecialFloats"] = false;
    return b;
  }();
  return builder;
}

}  // namespace

JsonLine& JsonLine::add(const char* key, const Json::Value& value) {
  if (body_.size() > 1) body_ += ',';
  body_ += Json::writeString(writer(), Json::Value(key));
  body_ += ':';
  body_ += Json::writeString(writer(), value);
  return *this;
}

std::string JsonLine::value_text(const Json::Value& value) {
  return Json::writeString(writer(), value);
}

Json::Value json_float(float value) {
  if (!std::isfinite(value)) return Json::Value();
  const std::string shortest = record_float_text(value);
  // "-0" goes as a double: an integer would drop its sign.
  if (shortest.find_first_of(".e") == std::string::npos && !(value == 0 && std::signbit(value))) {
    Json::Int64 n = 0;
    std::from_chars(shortest.data(), shortest.data() + shortest.size(), n);
    return Json::Value(n);
  }
  // The double nearest the float's shortest text, which prints as that text.
  double d = 0;
  std::from_chars(shortest.data(), shortest.data() + shortest.size(), d);
  return Json::Value(d);
}

Json::Value json_number_text(const std::string& text) {
  double d = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      !std::isfinite(d)) {
    return Json::Value();
  }
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
    return Json::Value(static_cast<Json::Int64>(d));
  }
  return Json::Value(d);
}

Json::Value json_text_value(const std::string& text) { return Json::Value(valid_utf8(text)); }

}  // namespace smdhost
