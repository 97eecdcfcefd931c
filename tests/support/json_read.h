// One JSON text as the runner writes it (a line of --json output, a
// configuration file), read strictly: a test failure, and a null value,
// when it is not exactly one JSON value.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <json/json.h>

namespace tavrel_test {

inline Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not a JSON text: " << text << "\n" << errors;
    return Json::Value();
  }
  return value;
}

}  // namespace tavrel_test
