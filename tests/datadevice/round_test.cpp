// The per-mode checks of a round (mode 1 over the AI dictionary, other
// modes) and settings changes while rounds complete on another thread.
#include <cstring>

#include "test_device.h"

namespace ddtest {
namespace {

using standin::CallKind;
using standin::HostCall;
using Lines = std::vector<std::string>;

// The ids have ten characters, enough for the rewriting in mode 1. "temp" stands before "hum" so
// that file order and key order differ, and the [ALARM] entry must not show up among the checks.
const char* const kAiIni =
    "[AI]\n"
    "temp=ABCDEFGHIJ,Temperature\n"
    "hum=KLMNOPQRST,Humidity\n"
    "[ALARM]\n"
    "door=DOOR00001\n";

class DataDeviceRound : public DataDeviceTest {
 protected:
  // The file has to exist before Init, which loads it for data id 4711. Empty settings lead to
  // mode 1, and clearing the calls at the end leaves callers with those of their own rounds.
  void LoadModeOne(TestDevice& device, const char* ini) {
    Write("ini/4711.ini", ini);
    const InitOutcome r = Init(device, parse("{}"));
    ASSERT_EQ(r.thrown, Thrown::None) << r.what;
    ASSERT_EQ(device.Mode(), 1);
    standin::clear_calls();
  }
};

// The threshold check gets an id with the fourth character replaced by 6 and the ninth by 1, so
// ABCDEFGHIJ becomes ABC6EFGH1J. The report check looks for a setting under both ids but reports
// under the original. "unlisted" is not in the dictionary and is passed over.
TEST_F(DataDeviceRound, ModeOneChecksEverySignalWithTheRewrittenId) {
  TestDevice device;
  LoadModeOne(device, kAiIni);
  // A report setting under the rewritten id only; the signal gets a copy.
  SMDVDevice::BAOSetting setting;
  setting.absEnable = true;
  setting.absDelta = 1;
  StandInHostAccess::bao_settings(device)["ABC6EFGH1J"] = setting;
  device.script(parse(R"({"temp": 21.5, "hum": 40, "unlisted": 3})"));
  device.ProbeLockInGenJsonData();

  EXPECT_EQ(RoundOut(device), Lines{"rvSize is 0"});
  EXPECT_EQ(join(standin::call_kinds(&device)),
            "SendSP,Reset,CheckThreshold,CheckThreshold,CheckAOReport,DoBatchCheckThreshold,"
            "SaveDeviceHistory");
  // Entries 0 and 1 are SendSP and Reset, so the checks start at index 2.
  const std::vector<HostCall> calls = standin::calls(&device);
  // Key order: hum before temp.
  EXPECT_EQ(calls[2].id, "KLM6OPQR1T");
  EXPECT_EQ(calls[2].name, "Humidity");
  EXPECT_EQ(calls[2].value, 40.0f);
  EXPECT_EQ(calls[2].level, 1);
  EXPECT_EQ(calls[3].id, "ABC6EFGH1J");
  EXPECT_EQ(calls[3].name, "Temperature");
  EXPECT_EQ(calls[3].value, 21.5f);
  EXPECT_EQ(calls[3].level, 1);
  EXPECT_EQ(calls[4].id, "ABCDEFGHIJ") << "reported under the signal's own id";
  EXPECT_EQ(calls[4].value, 21.5f);
  EXPECT_EQ(StandInHostAccess::bao_settings(device).at("ABCDEFGHIJ").lastReportValue, 21.5f);
  // The dictionary keeps the ids as loaded.
  EXPECT_EQ(device.Ai().at("temp").first, "ABCDEFGHIJ");
  // The published record carries the data id that InitSetting stored.
  std::uint32_t id = 0;
  // The data id is in the first four bytes of the record; memcpy reads it without relying on the
  // alignment of the byte buffer.
  std::memcpy(&id, calls[0].bytes.data(), sizeof(id));
  EXPECT_EQ(id, 4711u);
  EXPECT_EQ(calls[0].bytes.size(), sizeof(TestRecord));
  EXPECT_EQ(device.GenCalls(), 1);
  EXPECT_EQ(device.GenUnderLock(), 0) << "GenJsonData runs before the lock is taken";
}

// No data is scripted here. Looking up a missing name in a non-const Json::Value inserts a null
// member, which is how "hum" and "temp" come to appear in the data.
TEST_F(DataDeviceRound, ModeOneWithNoValuesAddsNullMembersAndCallsNothing) {
  TestDevice device;
  LoadModeOne(device, kAiIni);
  EXPECT_EQ(RoundOut(device), Lines{"rvSize is 0"});
  EXPECT_EQ(join(standin::call_kinds(&device)),
            "SendSP,Reset,DoBatchCheckThreshold,SaveDeviceHistory");
  const Json::Value& data = device.JsonData();
  ASSERT_TRUE(data.isObject());
  EXPECT_EQ(data.getMemberNames(), (std::vector<std::string>{"hum", "temp"}));
  EXPECT_TRUE(data["hum"].isNull());
  EXPECT_TRUE(data["temp"].isNull());

  // A null member next to a number: only the number is checked.
  standin::clear_calls();
  device.script(parse(R"({"temp": null, "hum": 5})"));
  RoundOut(device);
  const std::vector<HostCall> checked = calls_of(device, CallKind::CheckThreshold);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].name, "Humidity");
}

// The rewriting touches the ninth character, so nine is the shortest usable length: ABCDEFGHI
// becomes ABC6EFGH1. Shorter and empty ids are left out without stopping the round.
TEST_F(DataDeviceRound, ModeOnePassesOverIdsShorterThanNineCharacters) {
  TestDevice device;
  LoadModeOne(device,
              "[AI]\n"
              "a_short=ABCDEFGH,Eight\n"
              "b_nine=ABCDEFGHI,Nine\n"
              "c_empty=,Empty\n"
              "[ALARM]\n"
              "door=DOOR00001\n");
  device.script(parse(R"({"a_short": 1, "b_nine": 2, "c_empty": 3})"));
  EXPECT_EQ(RoundOut(device), Lines{"rvSize is 0"});
  const std::vector<HostCall> checked = calls_of(device, CallKind::CheckThreshold);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].id, "ABC6EFGH1");
  EXPECT_EQ(checked[0].name, "Nine");
  EXPECT_EQ(checked[0].value, 2.0f);
  EXPECT_EQ(standin::call_kinds(&device).back(), CallKind::SaveDeviceHistory);
}

// "hum" comes before "temp" in key order, so one threshold check is made before the text value
// makes the numeric conversion throw. The batch check and the history entry are then not reached.
TEST_F(DataDeviceRound, ModeOneTextValueEndsTheRoundAtTheChecks) {
  TestDevice device;
  LoadModeOne(device, kAiIni);
  StandInHostAccess::set_pending_rules(device, {rule_value{"r1", 1, 1}, rule_value{"r2", 2, 2}});
  device.script(parse(R"({"hum": 40, "temp": "21.5"})"));

  EXPECT_THROW(RoundOut(device), Json::LogicError);
  // RoundOut threw and returned nothing, so the printed lines are taken from the fixture's
  // lastRoundOut_.
  EXPECT_EQ(lastRoundOut_, Lines{}) << "no rvSize line";
  EXPECT_EQ(join(standin::call_kinds(&device)), "SendSP,Reset,CheckThreshold");
  EXPECT_EQ(StandInHostAccess::pending_rules(device).size(), 2u) << "rules not emptied";
  // Asserted rather than expected, because a mutex left locked would block the next round.
  ASSERT_TRUE(device.MutexFree());

  // The next round with numbers completes and hands over the kept rules.
  standin::clear_calls();
  device.script(parse(R"({"hum": 40, "temp": 21.5})"));
  EXPECT_EQ(RoundOut(device), Lines{"rvSize is 2"});
  const std::vector<HostCall> batch = calls_of(device, CallKind::DoBatchCheckThreshold);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].ruleCount, 2u);
  EXPECT_TRUE(StandInHostAccess::pending_rules(device).empty());
}

// One device is switched through the modes, so its AI dictionary and matching values are present
// throughout. The missing checks therefore come from the mode and not from missing data.
TEST_F(DataDeviceRound, OtherModesMakeNoChecks) {
  TestDevice device;
  LoadModeOne(device, kAiIni);
  device.script(parse(R"({"temp": 21.5, "hum": 40, "Temp": 99})"));
  struct Case {
    const char* name;
    const char* settings;
  };
  const Case cases[] = {
      {"mode 3", R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"Temp": {"ID": "1"}}})"},
      {"mode 0", R"({"appSetting": {"b_mode": 0}})"},
      {"mode 7", R"({"appSetting": {"b_mode": 7}})"},
      {"mode 2", R"({"appSetting": {"b_mode": 2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init(device, parse(c.settings));
    standin::clear_calls();
    // The counter runs on across the cases, so each compares it with its own starting value.
    const int genBefore = device.GenCalls();
    EXPECT_EQ(RoundOut(device), Lines{"rvSize is 0"});
    EXPECT_EQ(join(standin::call_kinds(&device)),
              "SendSP,Reset,DoBatchCheckThreshold,SaveDeviceHistory");
    EXPECT_EQ(device.GenCalls(), genBefore) << "GenJsonData belongs to modes 1 and 5";
  }
  // Back in mode 1 the AI dictionary is still there; the mode 5 maps are
  // not used in mode 1.
  Init(device, parse(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"s": {"ID": "A",
        "SignalName": "Temp", "UpValue": "1", "UpReconverValue": "0", "UpAlarmLevel": "1"}}})"));
  Init(device, parse(R"({"appSetting": {"b_mode": 1}})"));
  standin::clear_calls();
  RoundOut(device);
  EXPECT_EQ(calls_of(device, CallKind::CheckThreshold).size(), 2u);
  EXPECT_TRUE(calls_of(device, CallKind::CheckThresholdBool).empty());
}

// Settings changes on one thread while rounds complete on another. Every
// round must see a whole dictionary of one mode: the three AI signals of
// mode 1, or the two signals times four bounds of mode 5.
TEST_F(DataDeviceRound, SettingsChangeWhileRoundsComplete) {
  Write("ini/4711.ini",
        "[AI]\n"
        "s1=AAAAAAAAA1,One\n"
        "s2=BBBBBBBBB2,Two\n"
        "s3=CCCCCCCCC3,Three\n"
        "[ALARM]\n"
        "x=ALM\n");
  const Json::Value modeOne = parse(R"({"appSetting": {"b_mode": 1}})");
  const Json::Value modeFive = parse(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
    "a": {"ID": "A", "SignalName": "s1",
          "UpValue": "30", "UpReconverValue": "28", "UpAlarmLevel": "1",
          "Up2Value": "40", "Up2ReconverValue": "38", "Up2AlarmLevel": "2",
          "LowValue": "10", "LowReconverValue": "12", "LowAlarmLevel": "3",
          "Low2Value": "5", "Low2ReconverValue": "7", "Low2AlarmLevel": "4"},
    "b": {"ID": "B", "SignalName": "s2",
          "UpValue": "30", "UpReconverValue": "28", "UpAlarmLevel": "1",
          "Up2Value": "40", "Up2ReconverValue": "38", "Up2AlarmLevel": "2",
          "LowValue": "10", "LowReconverValue": "12", "LowAlarmLevel": "3",
          "Low2Value": "5", "Low2ReconverValue": "7", "Low2AlarmLevel": "4"}}})");

  TestDevice device;
  // One capture spans both threads, because gtest allows a single stdout capture at a time. For
  // that reason the code below calls the device directly.
  testing::internal::CaptureStdout();
  // Both modes' dictionaries exist before the threads start.
  device.InitSetting(modeFive);
  device.InitSetting(modeOne);
  // Scripted once before the threads start. Both modes find numbers for their signals: mode 1 uses
  // all three, mode 5 uses s1 and s2.
  device.script(parse(R"({"s1": 31, "s2": 9, "s3": 20})"));
  standin::clear_calls();

  constexpr int kSettings = 150;
  constexpr int kMinRounds = 150;
  std::atomic<bool> settingsDone{false};
  // A plain int is enough: the round thread alone changes it, and the main thread reads it after
  // the join.
  int rounds = 0;
  std::vector<unsigned char> cached(sizeof(TestRecord), 0x5A);

  std::thread roundThread([&] {
    // Runs until the settings are finished and at least kMinRounds are done, so neither thread can
    // leave the other without overlap simply by being faster.
    while (!settingsDone.load() || rounds < kMinRounds) {
      // Alternates the two ways a round can complete, from the device and from cached bytes.
      if (rounds % 2 == 0) {
        device.Round();
      } else {
        device.LoadFromCache(cached.data(), static_cast<int>(cached.size()));
      }
      ++rounds;
    }
  });
  for (int i = 0; i < kSettings; ++i) {
    // With an even kSettings the last index is odd, so the final settings are those of mode 1, as
    // the check of Mode() below expects.
    device.InitSetting(i % 2 == 0 ? modeFive : modeOne);
  }
  settingsDone = true;
  roundThread.join();
  testing::internal::GetCapturedStdout();

  int modeOneRounds = 0;
  int modeFiveRounds = 0;
  int settingsCalls = 0;
  int completed = 0;
  // Replays the recorded calls. SendSP opens a round and SaveDeviceHistory closes it, and the
  // checks between them show which dictionary it saw. InitSetting calls may fall in between and
  // are just counted.
  std::vector<CallKind> checks;
  for (const HostCall& c : standin::calls(&device)) {
    switch (c.kind) {
      case CallKind::InitSetting:
        ++settingsCalls;
        break;
      case CallKind::SendSP:
        checks.clear();
        break;
      case CallKind::CheckThreshold:
      case CallKind::CheckThresholdBool:
      case CallKind::CheckAOReport:
        checks.push_back(c.kind);
        break;
      case CallKind::SaveDeviceHistory: {
        ++completed;
        if (checks == std::vector<CallKind>(3, CallKind::CheckThreshold)) {
          ++modeOneRounds;
        } else if (checks == std::vector<CallKind>(8, CallKind::CheckThresholdBool)) {
          ++modeFiveRounds;
        } else {
          ADD_FAILURE() << "round " << completed << " saw a partial dictionary: " << join(checks);
        }
        break;
      }
      default:
        break;
    }
  }
  EXPECT_EQ(settingsCalls, kSettings);
  EXPECT_EQ(completed, rounds);
  // How the rounds divide between the modes depends on thread timing, so only the sum is fixed.
  EXPECT_EQ(modeOneRounds + modeFiveRounds, rounds);
  EXPECT_EQ(device.Mode(), 1);
  // The mode 5 maps keep their two signals even though the device ends in mode 1.
  EXPECT_EQ(device.Up().size(), 2u);
  EXPECT_EQ(device.Ai().size(), 3u);
  EXPECT_TRUE(device.MutexFree());
}

}  // namespace
}  // namespace ddtest
