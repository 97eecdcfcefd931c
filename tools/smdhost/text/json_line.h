// One JSON object per output line, its members in the order they are
// added. jsoncpp writes every key and value (escapes, numbers); the object
// is assembled here only because jsoncpp's own objects sort their members.
#pragma once

#include <string>

#include <json/value.h>

namespace smdhost {

class JsonLine {
 public:
  JsonLine& add(const char* key, const Json::Value& value);
  // The object, without a newline.
  [[nodiscard]] std::string text() const { return body_ + "}"; }
  // One value alone, as jsoncpp writes it here.
  [[nodiscard]] static std::string value_text(const Json::Value& value);

 private:
  std::string body_ = "{";
};

// A float as a JSON value that prints as the shortest text reading back as
// the same float: an integer when it is one, null when it is not finite.
[[nodiscard]] Json::Value json_float(float value);

// A number given as text (an alarm's value): the number, or null when the
// text is not a finite number.
[[nodiscard]] Json::Value json_number_text(const std::string& text);

// Text as a JSON string value: valid UTF-8 passes unchanged, a byte that is
// not part of a valid sequence becomes U+FFFD.
[[nodiscard]] Json::Value json_text_value(const std::string& text);

}  // namespace smdhost
