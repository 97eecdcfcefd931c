// The configuration's JSON errors as the runner reports them: the line and
// column of a syntax error counted the runner's way (lines end at LF only,
// whatever the file's line ends), and jsoncpp's own report where it names
// a duplicate key or text after the value.
#include <string>

#include <gtest/gtest.h>

#include "config.h"

namespace {

TEST(RunnerConfig, JsonErrorsNameTheirPlaceTheSameForEveryLineEnd) {
  // Each | stands for a line end. The mistake is the second comma in "1,,", the 30th character of
  // the third line.
  const std::string broken_device =
      R"({"plugin": "p.so",|  "tick_seconds": 1,|  "devices": [ {"data_id": 1,, "address": "a"} ]|}|)";
  // Builds the same document with LF, CRLF or CR, so that the first three cases differ in nothing
  // but their line ends.
  const auto with_line_end = [&](const std::string& end) {
    std::string text;
    for (const char c : broken_device) text += c == '|' ? end : std::string(1, c);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* problem;  // the whole message after "c.json: "
  };
  // With CR alone the document is one line: 18 characters and a CR, then 20 and a CR, make 40, and
  // 40 + 30 gives column 70. With CRLF the CR belongs to the line it ends and does not shift the
  // next one, so the place is the same as with LF.
  const Case cases[] = {
      {"LF", with_line_end("\n"),
       "invalid JSON at line 3, column 30: Missing '}' or object member name"},
      {"CRLF", with_line_end("\r\n"),
       "invalid JSON at line 3, column 30: Missing '}' or object member name"},
      {"CR alone ends no line", with_line_end("\r"),
       "invalid JSON at line 1, column 70: Missing '}' or object member name"},
      {"empty", "",
       "invalid JSON at line 1, column 1: Syntax error: value, object or array expected."},
      {"cut after blank lines", "\n\n   [1, 2\n",
       "invalid JSON at line 4, column 1: Missing ',' or ']' in array declaration"},
      {"bad escape", R"({"a": "\u12"})",
       "invalid JSON at line 1, column 7: Bad unicode escape sequence in string: four digits "
       "expected."},
      {"lone surrogate: the message alone, not jsoncpp's pointer to the detail",
       "{\n\"a\": \"\\ud800\"}",
       "invalid JSON at line 2, column 6: additional six characters expected to parse unicode "
       "surrogate pair."},
      {"trailing comma", R"({"plugin": "p.so",})",
       "invalid JSON at line 1, column 19: Missing '}' or object member name"},
      {"a scalar", "\n\"text\"",
       "invalid JSON at line 1, column 1: A valid JSON document must be either an array or an "
       "object value."},
      {"a scalar with text after it", "1 x",
       "invalid JSON at line 1, column 1: A valid JSON document must be either an array or an "
       "object value."},
      {"a plus sign where a number goes", "{\"plugin\": \"p.so\",\n \"ticks\": +}",
       "invalid JSON at line 2, column 11: Syntax error: value, object or array expected."},
      {"a byte order mark in a file that does not read",
       "\xEF\xBB\xBF{\"plugin\": \"p.so\",\n \"tick_seconds\": }",
       "invalid JSON at line 1, column 1: Syntax error: value, object or array expected."},
      {"duplicate key", "{\"plugin\": \"p.so\",\n \"plugin\": \"q.so\"}",
       "invalid JSON: * Line 2, Column 2   Duplicate key: 'plugin'"},
      {"text after the object", R"({"plugin": "p.so"} x)",
       "invalid JSON: * Line 1, Column 20   Extra non-whitespace after JSON value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)smdhost::parse_config(c.text, "c.json");
      // Reached when parse_config returns normally; without it a document that is wrongly accepted
      // would pass the test.
      ADD_FAILURE() << "accepted";
    } catch (const smdhost::ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("c.json: ") + c.problem);
    }
  }
}

// An unknown key is named as JSON writes it: whatever bytes it holds, the
// refusal stays one line from which the key reads back.
TEST(RunnerConfig, UnknownKeysAreNamedOnOneLine) {
  struct Case {
    const char* name;
    std::string key_json;  // the key as the file writes it
    const char* shown;     // as the message shows it
  };
  const Case cases[] = {
      {"plain", R"("tick")", R"("tick")"},
      {"new line", R"("a\nb")", R"("a\nb")"},
      {"carriage return and tab", R"("a\r\tb")", R"("a\u000d\u0009b")"},
      {"quote and backslash", R"("a\"\\b")", R"("a\"\\b")"},
      {"not ASCII stays as it is", "\"t\xC3\xA4\"", "\"t\xC3\xA4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)smdhost::parse_config("{" + c.key_json + ": 1}", "c.json");
      ADD_FAILURE() << "accepted";
    } catch (const smdhost::ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("c.json: unknown key ") + c.shown +
                                           " (known: plugin, tick_seconds, ticks, devices)");
    }
  }
}

}  // namespace
