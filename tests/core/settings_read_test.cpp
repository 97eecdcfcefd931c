// The device's reading of its appSetting and mode-5 numbers: the same on
// x86_64 and armhf (integers saturate to the member that holds them), the
// same under a host's decimal-comma locale, and driven by the settings table.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_probe.h"
#include "scoped_locale.h"
#include "settings_table.h"
#include "stand_in_host.h"

namespace {

using tavrel_test::kCommaLocale;
using tavrel_test::ScopedLocale;

// Runs InitSetting on a fresh device and gathers the resulting numbers and printed text into one
// Read, which the tests compare with expected values or with a second run. read() wraps the given
// values in the JSON shape the device takes and copies members out before the device is destroyed.
// No device survives from one case to the next, so a value left by an earlier setting cannot hide
// a failed read. The locale test alone changes process-wide state, and it does so in an inner
// block.
struct Read {
  int use_thread = 0;
  int check_values = 0;
  int b_mode = 0;
  float up = 0;
  float upRecover = 0;
  int upLevel = 0;
  std::string out;  // what InitSetting printed
};

// A null bound leaves thresholdSetting out of the JSON altogether instead of passing an empty
// entry. The capture covers InitSetting alone, so out holds that call's text and nothing from the
// test itself.
Read read(const Json::Value& app, const Json::Value& bound = Json::Value()) {
  auto device = std::make_unique<DeviceProbe>();
  StandInHostAccess::set_data_id(*device, 7);
  Json::Value setting;
  setting["appSetting"] = app;
  if (!bound.isNull()) setting["thresholdSetting"]["t"] = bound;
  testing::internal::CaptureStdout();
  device->InitSetting(setting);
  Read r;
  r.out = testing::internal::GetCapturedStdout();
  r.use_thread = device->use_thread_.load();
  r.check_values = device->check_values_.load();
  r.b_mode = device->b_mode_.load();
  // The lookup uses the signal name that the tests put into the bound. If the map has no such
  // entry, up, upRecover and upLevel keep their zeros.
  const auto up = device->upThresholdMap_.find("oid_7_1_3_1_1_0");
  if (up != device->upThresholdMap_.end()) {
    r.up = std::get<1>(up->second);
    r.upRecover = std::get<2>(up->second);
    r.upLevel = std::get<4>(up->second);
  }
  return r;
}

TEST(SettingsRead, IntegerTextsSaturateToTheMemberOnEveryTarget) {
  struct Case {
    const char* name;
    Json::Value text;
    int expected;
  };
  // Cutting 2^32 down to 32 bits would give 0 and 2^32 + 5 would give 5, so INT_MAX tells
  // saturation from truncation. " +12abc" shows that a leading blank and a sign are accepted and
  // that reading ends at the first other character. The cast to Json::Int64 selects the 64-bit
  // constructor on either target.
  const Case cases[] = {
      {"2^32 is nonzero, not its low bits", "4294967296", INT_MAX},
      {"2^32 + 5", "4294967301", INT_MAX},
      {"beyond 64 bits", "99999999999999999999", INT_MAX},
      {"below the int range", "-4294967296", INT_MIN},
      {"largest int", "2147483647", INT_MAX},
      {"smallest int", "-2147483648", INT_MIN},
      {"leading number, rest ignored", " +12abc", 12},
      {"no number", "abc", 0},
      {"boolean true", true, 0},
      {"JSON number", 3, 3},
      {"large JSON number", Json::Value(Json::Int64(4294967296LL)), INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app;
    app["use_thread"] = c.text;
    app["check_values"] = c.text;
    app["b_mode"] = c.text;
    const Read r = read(app);
    EXPECT_EQ(r.use_thread, c.expected);
    EXPECT_EQ(r.check_values, c.expected);
    EXPECT_EQ(r.b_mode, c.expected);
  }
}

TEST(SettingsRead, ModeFiveNumbersAndLevels) {
  struct Case {
    const char* name;
    const char* value;
    const char* recover;
    const char* level;
    float up;
    float upRecover;
    int upLevel;
  };
  // "0x1Cp0" is hexadecimal 28 and " 3.05e1" is 30.5, so the first two rows expect the same
  // result. The expected floats have exact binary forms, which is why plain EXPECT_EQ is enough.
  // In the last row reading stops at the comma: "30,5" gives 30, not 30.5.
  const Case cases[] = {
      {"plain", "30.5", "28", "2", 30.5f, 28.0f, 2},
      {"exponent, hexadecimal, blanks", " 3.05e1", "0x1Cp0", "  +2", 30.5f, 28.0f, 2},
      {"level beyond int", "30", "28", "99999999999", 30.0f, 28.0f, INT_MAX},
      {"level below int", "30", "28", "-99999999999", 30.0f, 28.0f, INT_MIN},
      {"not numbers read 0", "abc", "x1", "lvl", 0.0f, 0.0f, 0},
      {"decimal comma stops at the comma", "30,5", "28,9", "2,5", 30.0f, 28.0f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app;
    app["b_mode"] = "5";
    Json::Value bound;
    bound["ID"] = "A";
    bound["SignalName"] = "oid_7_1_3_1_1_0";
    bound["UpValue"] = c.value;
    bound["UpReconverValue"] = c.recover;
    bound["UpAlarmLevel"] = c.level;
    const Read r = read(app, bound);
    EXPECT_EQ(r.up, c.up);
    EXPECT_EQ(r.upRecover, c.upRecover);
    EXPECT_EQ(r.upLevel, c.upLevel);
  }
}

// Every ranged row of the settings table is read by the device with the
// table's range and default: a value past either end is reported with the
// number as read (64 bits wide on every target) and the default is used.
TEST(SettingsRead, EveryRangedSettingOfTheTableIsReadWithItsRange) {
  // Counts the rows tested, since a table without ranged rows would otherwise pass with the loop
  // body never run.
  int ranged = 0;
  for (const settings_table::Setting& row : settings_table::kAppSettings) {
    if (row.kind != settings_table::Kind::Ranged) continue;
    ++ranged;
    const std::string key(row.key);
    const std::string range = std::to_string(row.low) + ".." + std::to_string(row.high);
    struct Probe {
      std::string text;
      std::string shown;
    };
    // For a row with a range of 1..10, say, the first two probes would be 11 and 0. 2^32 has zero
    // low bits, so a 32-bit read would report 0; this probe also requires the row's upper end to
    // lie below 2^32. The last text exceeds 64 bits and is shown as the largest signed 64-bit
    // value.
    const Probe probes[] = {
        {std::to_string(row.high + 1), std::to_string(row.high + 1)},
        {std::to_string(row.low - 1), std::to_string(row.low - 1)},
        {"4294967296", "4294967296"},
        {"99999999999999999999", "9223372036854775807"},
    };
    for (const Probe& p : probes) {
      SCOPED_TRACE(key + " = " + p.text);
      Json::Value app;
      app["b_mode"] = 7;
      app[key] = p.text;
      const Read r = read(app);
      // Searches for the whole message up to its newline, because other settings may print lines
      // around it.
      EXPECT_NE(r.out.find("tavrel: appSetting." + key + " " + p.shown + " is out of range " +
                           range + ", using " + std::to_string(row.fallback) + "\n"),
                std::string::npos)
          << r.out;
    }
    Json::Value app;
    app["b_mode"] = 7;
    // The upper end itself must be accepted without a message, so the range is inclusive there.
    app[key] = std::to_string(row.high);
    EXPECT_EQ(read(app).out.find("out of range"), std::string::npos) << key;
  }
  EXPECT_GE(ranged, 4);
}

TEST(SettingsRead, ADecimalCommaLocaleReadsTheSame) {
  if (!ScopedLocale::installed(kCommaLocale)) {
    GTEST_SKIP() << kCommaLocale << " is not installed (scripts/deps.sh makes it with localedef)";
  }
  Json::Value app;
  app["use_thread"] = "0";
  app["check_values"] = " 1.5";
  app["b_mode"] = "5";
  app["timeout_ms"] = "99999999999";
  Json::Value bound;
  bound["ID"] = "A";
  bound["SignalName"] = "oid_7_1_3_1_1_0";
  bound["UpValue"] = 21.5;  // a JSON number: its text comes from jsoncpp
  bound["UpReconverValue"] = "2.05e1";
  bound["UpAlarmLevel"] = "3";
  const Read underC = read(app, bound);
  // Declared outside the block so that the result outlives the locale change, and the comparisons
  // run after the locale object is gone.
  Read underComma;
  {
    ScopedLocale host(kCommaLocale);
    underComma = read(app, bound);
  }
  EXPECT_EQ(underComma.out, underC.out);
  EXPECT_EQ(underComma.check_values, underC.check_values);
  EXPECT_EQ(underComma.b_mode, underC.b_mode);
  // A reader that followed the locale would stop at the point and give 21 here and 2 for "2.05e1";
  // text formatted as "21,5" would also end up as 21.
  EXPECT_EQ(underComma.up, 21.5f);
  EXPECT_EQ(underComma.upRecover, 20.5f);
  EXPECT_EQ(underComma.upLevel, 3);
  // Pins the first run to a fixed number, so two runs that are wrong in the same way do not count
  // as agreement.
  EXPECT_EQ(underC.up, 21.5f);
}

}  // namespace
