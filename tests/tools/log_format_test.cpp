// The runner's own lines in each --log-format, on the writer itself: the
// exact text of each form, JSON lines read back with jsoncpp, and the time,
// which is UTC whatever the zone.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "runner_log.h"

namespace {

using smdhost::log_text;
using smdhost::LogFormat;
using smdhost::LogLevel;

// 2026-12-21T13:30:05.123Z
const smdhost::WallTime kAt{std::chrono::milliseconds(1797859805123LL)};

// Puts the format back to plain, as every other test expects it.
struct ScopedFormat {
  // The format is one setting shared by the whole process, so the object must outlive each
  // log_text call that depends on it. The destructor sets Plain and not the earlier format, so
  // after a nested object ends the outer one's format is gone too.
  explicit ScopedFormat(LogFormat format) { smdhost::set_log_format(format); }
  ~ScopedFormat() { smdhost::set_log_format(LogFormat::Plain); }
};

// Strict mode makes jsoncpp refuse what it would otherwise let pass, such as comments, repeated
// keys or text after the object; the newline that ends a log line is white space and is accepted.
// A failed parse is reported without stopping the test, and the caller then goes on with whatever
// value was filled in.
Json::Value strict_parse(const std::string& line) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors))
      << line << errors;
  return value;
}

TEST(RunnerLog, EachFormatWritesItsLine) {
  struct Case {
    const char* name;
    LogFormat format;
    LogLevel level;
    // Kept apart from the text, which may name the device itself. With nullopt the device member
    // is left out, while 0 is an ordinary id and is written as "device":0.
    std::optional<std::uint32_t> device;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"plain is the line as it always was", LogFormat::Plain, LogLevel::Error, 7,
       "device 7: round failed: boom", "smdhost: device 7: round failed: boom\n"},
      {"plain without a device", LogFormat::Plain, LogLevel::Info, std::nullopt,
       "tick 1/3: devices 1", "smdhost: tick 1/3: devices 1\n"},
      {"time with the device", LogFormat::Time, LogLevel::Error, 7, "device 7: round failed: boom",
       "2026-12-21T13:30:05.123Z device=7 smdhost: device 7: round failed: boom\n"},
      {"time without a device", LogFormat::Time, LogLevel::Info, std::nullopt,
       "stop requested, shutting down",
       "2026-12-21T13:30:05.123Z smdhost: stop requested, shutting down\n"},
      {"time with the largest data id", LogFormat::Time, LogLevel::Warning, 4294967295u, "x",
       "2026-12-21T13:30:05.123Z device=4294967295 smdhost: x\n"},
      {"json with the device", LogFormat::Json, LogLevel::Error, 7, "device 7: round failed: boom",
       R"({"time":"2026-12-21T13:30:05.123Z","level":"error","device":7,)"
       R"("msg":"device 7: round failed: boom"})"
       "\n"},
      {"json without a device", LogFormat::Json, LogLevel::Info, std::nullopt, "metrics on x",
       R"({"time":"2026-12-21T13:30:05.123Z","level":"info","msg":"metrics on x"})"
       "\n"},
      {"json escapes what JSON must", LogFormat::Json, LogLevel::Warning, 0,
       "a \"b\"\\c\tnew\nline",
       R"({"time":"2026-12-21T13:30:05.123Z","level":"warning","device":0,)"
       R"("msg":"a \"b\"\\c\tnew\nline"})"
       "\n"},
  };
  // log_text takes its format from the shared setting, so each case sets it first. The time is
  // passed in as kAt, which lets the whole line be compared, newline included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedFormat format(c.format);
    EXPECT_EQ(log_text(c.level, c.device, c.text, kAt), c.line);
  }
}

TEST(RunnerLog, JsonLinesReadBackWithEveryMember) {
  const ScopedFormat format(LogFormat::Json);
  struct Case {
    LogLevel level;
    const char* name;
  };
  for (const Case c : {Case{LogLevel::Info, "info"}, Case{LogLevel::Warning, "warning"},
                       Case{LogLevel::Error, "error"}}) {
    SCOPED_TRACE(c.name);
    // A file name with a byte that is not UTF-8 still gives valid JSON.
    const std::string line = log_text(c.level, 12, "/srv/h\xE9.db: save: disk I/O error", kAt);
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
    const Json::Value v = strict_parse(line);
    // The four are time, level, device and msg.
    EXPECT_EQ(v.getMemberNames().size(), 4u);
    EXPECT_EQ(v["time"].asString(), "2026-12-21T13:30:05.123Z");
    EXPECT_EQ(v["level"].asString(), c.name);
    EXPECT_EQ(v["device"].asUInt(), 12u);
    // 0xE9 opens a longer UTF-8 sequence, but a plain dot follows it. That one byte becomes
    // U+FFFD, which is EF BF BD in UTF-8, and the dot after it is kept.
    EXPECT_EQ(v["msg"].asString(), "/srv/h\xEF\xBF\xBD.db: save: disk I/O error");
  }
}

TEST(RunnerLog, TheTimeIsUtcToTheMillisecondInAnyZone) {
  const char* old = std::getenv("TZ");
  // A copy, because the setenv calls below may overwrite the text that getenv points to. Later on,
  // old is just compared with null.
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // The -1 case needs rounding down: it is second -1 plus 999 ms, where a division towards zero
  // would give second 0 and -1 ms. 2147483648 seconds is one more than a signed 32-bit count
  // holds, and 2100 has no 29 February.
  const Case cases[] = {
      {1797859805123LL, "2026-12-21T13:30:05.123Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951868799999LL, "2000-02-29T23:59:59.999Z"},
      {2147483648007LL, "2038-01-19T03:14:08.007Z"},
      {4107542400000LL, "2100-03-01T00:00:00.000Z"},
  };
  // St. John's and Kathmandu have offsets that are not whole hours, so a local reading would show
  // in the minutes as well.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      EXPECT_EQ(smdhost::utc_time_text(smdhost::WallTime(std::chrono::milliseconds(c.ms))), c.text);
    }
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
