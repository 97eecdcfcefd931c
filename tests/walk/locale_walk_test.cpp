// Whole rounds against snmpsimd with the test process in a host's
// decimal-comma locale: the same record bytes, threshold calls and messages
// as under "C". The profile serves number texts ("150.0", "+7.75E1") into
// float fields, which a locale-dependent parser refuses there.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "profile.h"
#include "scoped_locale.h"
#include "snmpsim.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using standin::CallKind;
using tavrel_test::kCommaLocale;
using tavrel_test::ScopedLocale;

// Bytes from this offset on are left out of the comparison, since the time stamp differs between
// two runs however equal the readings are.
constexpr std::size_t kStampAt = 1104;

// What one run of three rounds produced. The threshold calls of all rounds stand in one list, in
// the order they were made.
struct RoundsSeen {
  std::vector<std::vector<unsigned char>> records;  // up to the time stamp
  std::vector<std::string> thresholdCalls;
  std::string err;
};

float float_at(const std::vector<unsigned char>& record, std::size_t offset) {
  float f = 0.0f;
  std::memcpy(&f, record.data() + offset, sizeof f);
  return f;
}

// One simulator serves the whole suite, while the recorded host calls are cleared before each
// test.
class LocaleWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new tavrel_test::SnmpSim(tavrel_test::profile_dir()); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { standin::clear_calls(); }

  // Three rounds of a mode-5 device whose bounds are number texts.
  static RoundsSeen Rounds() {
    Json::Value app = app_setting("controller");
    app["b_mode"] = "5";
    app["check_values"] = "1";
    Json::Value setting;
    setting["appSetting"] = app;
    Json::Value up;
    up["ID"] = "A";
    up["SignalName"] = "oid_1_1_9_0";
    // A parser that follows a decimal-comma locale would stop at the point and take 100 for 100.5.
    up["UpValue"] = "100.5";
    up["UpReconverValue"] = "9.025e1";
    up["UpAlarmLevel"] = "2";
    setting["thresholdSetting"]["a"] = up;
    Json::Value low;
    low["ID"] = "B";
    low["SignalName"] = "oid_1_1_88_0";
    low["LowValue"] = "77.5";
    // A hexadecimal float: 1.375 times 2^6 is 88, above the low bound of 77.5. Stopping at the
    // point would leave 1.
    low["LowReconverValue"] = "0x1.6p+6";
    // A JSON number here and a text for the upper level: both forms have to arrive as levels in
    // the calls.
    low["LowAlarmLevel"] = 3;
    setting["thresholdSetting"]["b"] = low;

    auto device = std::make_unique<WalkProbe>();
    StandInHostAccess::set_data_id(*device, 4242);
    StandInHostAccess::set_address(*device, sim_->address());
    // googletest allows one stdout capture at a time, so this one must be closed before Rounds
    // runs again.
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->InitSetting(setting), 1);
    RoundsSeen seen;
    StderrCapture err;
    for (int i = 0; i < 3; ++i) {
      // Cleared before every round; otherwise the calls of round 1 would be collected again in
      // rounds 2 and 3.
      standin::clear_calls();
      device->do_sample();
      const std::vector<unsigned char> record = bytes_of(device->data_);
      seen.records.emplace_back(record.begin(), record.begin() + kStampAt);
      for (const standin::HostCall& c : standin::calls(device.get())) {
        if (c.kind != CallKind::CheckThresholdBool) continue;
        // Flattened to text so that one comparison covers every part, including a decimal comma
        // slipping into the value or the message.
        seen.thresholdCalls.push_back(std::to_string(c.level) + "|" + c.name + "|" + c.id + "|" +
                                      c.valueText + "|" + c.message + "|" +
                                      (c.active ? "on" : "off"));
      }
    }
    seen.err = err.take();
    (void)testing::internal::GetCapturedStdout();
    return seen;
  }

  static tavrel_test::SnmpSim* sim_;
};
tavrel_test::SnmpSim* LocaleWalk::sim_ = nullptr;

TEST_F(LocaleWalk, RoundsUnderADecimalCommaLocaleEqualRoundsUnderC) {
  // Without the locale both runs would be under "C" and the test would pass without showing
  // anything.
  if (!ScopedLocale::installed(kCommaLocale)) {
    GTEST_SKIP() << kCommaLocale << " is not installed (scripts/deps.sh makes it with localedef)";
  }
  const RoundsSeen underC = Rounds();
  RoundsSeen underComma;
  {
    // Covers the settings as well as the rounds, because Rounds builds and initialises its own
    // device.
    ScopedLocale host(kCommaLocale);
    underComma = Rounds();
  }
  EXPECT_EQ(underC.err, "");
  EXPECT_EQ(underComma.err, "");
  // Fatal checks, because the loop and the field checks below index into both lists.
  ASSERT_EQ(underC.records.size(), 3u);
  ASSERT_EQ(underComma.records.size(), 3u);
  for (std::size_t i = 0; i < underC.records.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i + 1));
    EXPECT_EQ(underComma.records[i], underC.records[i]) << "byte-equal records";
  }
  EXPECT_EQ(underComma.thresholdCalls, underC.thresholdCalls);

  // The number texts were taken as numbers, and the bounds as written.
  EXPECT_EQ(float_at(underC.records[0], offsetof(tavrel_Data_t, oid_1_1_9_0)), 150.0f);
  EXPECT_EQ(float_at(underC.records[0], offsetof(tavrel_Data_t, oid_1_1_88_0)), 77.5f);
  // Two thresholds in each of three rounds.
  ASSERT_EQ(underC.thresholdCalls.size(), 6u);
  EXPECT_EQ(underC.thresholdCalls[0], "2|oid_1_1_9_0|A001|150|当前值150高于阈值:100.5|on");
  // The reading equals the bound and the alarm is on, so the low bound itself counts as too low.
  EXPECT_EQ(underC.thresholdCalls[1], "3|oid_1_1_88_0|B003|77.5|当前值77.5低于阈值:77.5|on");
}

}  // namespace
