// Reading settings values the way the device settings define them: a member
// counts only when present and not null, and is taken as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

namespace json_text {

// The member key of value, or null when value is no object or lacks it.
// Never inserts and never throws.
inline const Json::Value& member(const Json::Value& value, std::string_view key) {
  static const Json::Value null;
  if (!value.isObject()) return null;
  const Json::Value* found = value.find(key.data(), key.data() + key.size());
  return found != nullptr ? *found : null;
}

// The text form of a given scalar member (numbers in decimal, booleans as
// "true"/"false"). Absent, null, array and object members count as not given.
inline std::optional<std::string> given_text(const Json::Value& object, std::string_view key) {
  const Json::Value& value = member(object, key);
  if (value.isNull() || value.isArray() || value.isObject()) return std::nullopt;
  return value.asString();
}

}  // namespace json_text
