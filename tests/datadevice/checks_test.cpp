// The threshold map evaluation (hysteresis, messages, number texts) through
// mode 5 rounds, and the analog report check with a controlled clock.
#include <cmath>
#include <limits>

#include "test_device.h"

namespace ddtest {
namespace {

using standin::CallKind;
using standin::HostCall;

// Evaluates single thresholds of a mode 5 device, one round per value. A test sets up a TestDevice
// with LoadOneBound once, then calls RoundWith for each value and compares the recorded
// CheckThresholdBool calls. The alarm state stays in the device between rounds, so the order of
// RoundWith calls on one device is part of what a test checks.
class DataDeviceThreshold : public DataDeviceTest {
 protected:
  // A mode 5 device whose only bound is the given one of signal "Temp".
  void LoadOneBound(TestDevice& device, const std::string& prefix, const std::string& value,
                    const std::string& recover, const std::string& level) {
    Json::Value settings;
    settings["appSetting"]["b_mode"] = 5;
    Json::Value& element = settings["thresholdSetting"]["one"];
    element["ID"] = "SIG";
    element["SignalName"] = "Temp";
    // The prefix selects the bound by forming the setting names: "Up" gives UpValue,
    // UpReconverValue and UpAlarmLevel. Numbers go in as texts, so the device's own text reading
    // is exercised too.
    element[prefix + "Value"] = value;
    element[prefix + "ReconverValue"] = recover;
    element[prefix + "AlarmLevel"] = level;
    const InitOutcome r = Init(device, settings);
    // An ASSERT macro may only stand in a function returning void, which is why the helper fills a
    // device passed by reference instead of returning one.
    ASSERT_EQ(r.thrown, Thrown::None) << r.what;
  }

  // One round with jsonData_ {"Temp": value}; the CheckThresholdBool calls it made.
  std::vector<HostCall> RoundWith(TestDevice& device, const Json::Value& value) {
    Json::Value data(Json::objectValue);
    data["Temp"] = value;
    device.script(data);
    // Clearing just before the round leaves out the calls made by Init and by earlier rounds, so
    // callers can expect exactly one entry.
    standin::clear_calls();
    RoundOut(device);
    return calls_of(device, CallKind::CheckThresholdBool);
  }
};

// Steps a bound through raising, holding and clearing. With 30/28, the value 30 raises because the
// bound itself counts, 29 holds because it is still above 28, and 28 clears because the recover
// value counts as well. The same 29 then stays off, since only reaching 30 raises again. The lower
// bounds mirror this: 10 raises, 11 holds, 12 clears.
TEST_F(DataDeviceThreshold, HysteresisInBothDirections) {
  // NaN compares false with both the bound and the recover value, so it can neither raise nor
  // clear. The steps place it once before and once after the alarm is raised.
  const float nan = std::nanf("");
  struct Step {
    float value;
    bool active;
    const char* valueText;
    const char* message;
  };
  struct Case {
    const char* name;
    const char* bound;
    const char* threshold;
    const char* recover;
    // Three digits that follow the configured "SIG" in the reported id and tell the bounds apart:
    // 001 for Up, 002 for Up2, 003 for Low and 004 for Low2.
    const char* suffix;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"upper 30/28",
       "Up",
       "30",
       "28",
       "001",
       {{29.5f, false, "29.5", ""},
        {nan, false, "nan", ""},
        {30, true, "30", "当前值30高于阈值:30"},
        {29, true, "29", "当前值29高于阈值:30"},
        {nan, true, "nan", "当前值nan高于阈值:30"},
        {28.5f, true, "28.5", "当前值28.5高于阈值:30"},
        {28, false, "28", ""},
        {29, false, "29", ""},
        {35.5f, true, "35.5", "当前值35.5高于阈值:30"},
        {27, false, "27", ""}}},
      {"second upper 30/28",
       "Up2",
       "30",
       "28",
       "002",
       {{30, true, "30", "当前值30高于阈值:30"}, {28, false, "28", ""}}},
      {"lower 10/12",
       "Low",
       "10",
       "12",
       "003",
       {{10.5f, false, "10.5", ""},
        {nan, false, "nan", ""},
        {10, true, "10", "当前值10低于阈值:10"},
        {11, true, "11", "当前值11低于阈值:10"},
        {nan, true, "nan", "当前值nan低于阈值:10"},
        {12, false, "12", ""},
        {11, false, "11", ""},
        {9, true, "9", "当前值9低于阈值:10"},
        {13, false, "13", ""}}},
      {"second lower 10/12",
       "Low2",
       "10",
       "12",
       "004",
       {{10, true, "10", "当前值10低于阈值:10"}, {12, false, "12", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case starts with the alarm off; the steps inside one case share it on
    // purpose.
    TestDevice device;
    // The level is given as the text "7" and is expected back as the integer 7.
    LoadOneBound(device, c.bound, c.threshold, c.recover, "7");
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.valueText);
      const std::vector<HostCall> got = RoundWith(device, Json::Value(s.value));
      // A round reports the current state even when nothing changed or the alarm is off, so one
      // call is due at each step. The size is asserted first because the lines below index got[0].
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].level, 7);
      EXPECT_EQ(got[0].name, "Temp");
      EXPECT_EQ(got[0].id, std::string("SIG") + c.suffix);
      EXPECT_EQ(got[0].valueText, s.valueText);
      // An inactive state carries an empty message; only an active one gets the text with value
      // and threshold.
      EXPECT_EQ(got[0].message, s.message);
      EXPECT_EQ(got[0].active, s.active);
      EXPECT_EQ(got[0].flag, 1u);
    }
  }
}

// Both the measured value and the threshold pass through float and are written with up to nine
// significant digits. A configured "0.1" therefore shows up in the message as 0.100000001, not as
// the text that was typed.
TEST_F(DataDeviceThreshold, NumbersAreRenderedAsFloatTexts) {
  struct Case {
    const char* threshold;
    float value;
    const char* valueText;
    const char* message;
  };
  // Every value here is at or above its threshold, so the first round already raises the alarm and
  // yields a message. Between 2^26 and 2^27 floats are 8 apart, which turns 123456789 into
  // 123456792, while 100000000 is exact.
  const Case cases[] = {
      {"30", 35.5f, "35.5", "当前值35.5高于阈值:30"},
      {"0.1", 0.1f, "0.100000001", "当前值0.100000001高于阈值:0.100000001"},
      {"12.3", 12.3f, "12.3000002", "当前值12.3000002高于阈值:12.3000002"},
      {"1e10", 1e10f, "1e+10", "当前值1e+10高于阈值:1e+10"},
      {"-5", -2.5f, "-2.5", "当前值-2.5高于阈值:-5"},
      {"100000000", 123456789.0f, "123456792", "当前值123456792高于阈值:100000000"},
      {"0.00001", 0.0001f, "9.99999975e-05", "当前值9.99999975e-05高于阈值:9.99999975e-06"},
      {"1", std::numeric_limits<float>::infinity(), "inf", "当前值inf高于阈值:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueText);
    TestDevice device;
    // The recover value lies far below all the values in the table, so it plays no part, not even
    // for the negative row with -2.5 and -5.
    LoadOneBound(device, "Up", c.threshold, "-1e30", "1");
    const std::vector<HostCall> got = RoundWith(device, Json::Value(c.value));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].valueText, c.valueText);
    EXPECT_EQ(got[0].message, c.message);
  }
}

TEST_F(DataDeviceThreshold, ValuesThatAreNotNumbersAreSkippedAndKeepTheState) {
  TestDevice device;
  LoadOneBound(device, "Up", "30", "28", "1");
  // One sample of each JSON type that is not a number: text, boolean, null, array and object.
  // Three of them contain a 35 that would raise the alarm if it were converted.
  const Json::Value skipped[] = {Json::Value("35"), Json::Value(true), Json::Value(Json::nullValue),
                                 parse("[35]"), parse(R"({"v": 35})")};
  // Inactive: a text "35" does not raise the alarm.
  for (const Json::Value& v : skipped) {
    SCOPED_TRACE(v.toStyledString());
    EXPECT_TRUE(RoundWith(device, v).empty());
    // Element 3 of the map entry is the alarm state. It is read directly because a skipped value
    // produces no call that could show it.
    EXPECT_FALSE(std::get<3>(device.Up().at("Temp")));
  }
  const std::vector<HostCall> raised = RoundWith(device, Json::Value(31));
  ASSERT_EQ(raised.size(), 1u);
  ASSERT_TRUE(raised[0].active);
  // Active: nothing clears it either, and the next number finds it held.
  for (const Json::Value& v : skipped) {
    SCOPED_TRACE(v.toStyledString());
    EXPECT_TRUE(RoundWith(device, v).empty());
    EXPECT_TRUE(std::get<3>(device.Up().at("Temp")));
  }
  // No member at all.
  device.script(parse(R"({"Other": 50})"));
  // RoundWith would put a "Temp" member into the data, so this round without one is spelled out by
  // hand.
  standin::clear_calls();
  RoundOut(device);
  EXPECT_TRUE(calls_of(device, CallKind::CheckThresholdBool).empty());
  // 29 lies between the recover value 28 and the bound 30, so it reports active only if the alarm
  // was still held. Had any skipped value cleared it, 29 would not raise it again.
  const std::vector<HostCall> held = RoundWith(device, Json::Value(29));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].active);
  EXPECT_EQ(held[0].message, "当前值29高于阈值:30");
}

// Checks run map by map, Up, Up2, Low, Low2, and by signal name within each map. The settings list
// "b" under "first" and "a" under "second", so following the order of the settings entries would
// give a different result.
TEST_F(DataDeviceThreshold, MapsAreVisitedUpUp2LowLow2InKeyOrder) {
  TestDevice device;
  // The eight levels are all different, so each recorded call can be traced to one bound. The
  // value 50 for "a" passes all four bounds (at least 40 and 45, at most 60 and 55), while 0 for
  // "b" passes just the two lower ones.
  const InitOutcome r = Init(device, parse(R"({
    "appSetting": {"b_mode": 5},
    "thresholdSetting": {
      "first": {"ID": "BB", "SignalName": "b",
        "UpValue": "40", "UpReconverValue": "35", "UpAlarmLevel": "1",
        "Up2Value": "45", "Up2ReconverValue": "40", "Up2AlarmLevel": "2",
        "LowValue": "60", "LowReconverValue": "65", "LowAlarmLevel": "3",
        "Low2Value": "55", "Low2ReconverValue": "60", "Low2AlarmLevel": "4"},
      "second": {"ID": "AA", "SignalName": "a",
        "UpValue": "40", "UpReconverValue": "35", "UpAlarmLevel": "5",
        "Up2Value": "45", "Up2ReconverValue": "40", "Up2AlarmLevel": "6",
        "LowValue": "60", "LowReconverValue": "65", "LowAlarmLevel": "7",
        "Low2Value": "55", "Low2ReconverValue": "60", "Low2AlarmLevel": "8"}}})"));
  ASSERT_EQ(r.thrown, Thrown::None) << r.what;
  device.script(parse(R"({"a": 50, "b": 0})"));
  device.ProbeLockInGenJsonData();
  RoundOut(device);
  EXPECT_EQ(device.GenCalls(), 1);
  EXPECT_EQ(device.GenUnderLock(), 0) << "GenJsonData runs before the lock is taken";
  struct Expected {
    int level;
    const char* name;
    const char* id;
    const char* valueText;
    const char* message;
    bool active;
  };
  const Expected expected[] = {
      {5, "a", "AA001", "50", "当前值50高于阈值:40", true},
      {1, "b", "BB001", "0", "", false},
      {6, "a", "AA002", "50", "当前值50高于阈值:45", true},
      {2, "b", "BB002", "0", "", false},
      {7, "a", "AA003", "50", "当前值50低于阈值:60", true},
      {3, "b", "BB003", "0", "当前值0低于阈值:60", true},
      {8, "a", "AA004", "50", "当前值50低于阈值:55", true},
      {4, "b", "BB004", "0", "当前值0低于阈值:55", true},
  };
  // The calls were not cleared after Init, so the full list compared at the end of the test starts
  // with InitSetting.
  const std::vector<HostCall> got = calls_of(device, CallKind::CheckThresholdBool);
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].level, expected[i].level);
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].id, expected[i].id);
    EXPECT_EQ(got[i].valueText, expected[i].valueText);
    EXPECT_EQ(got[i].message, expected[i].message);
    EXPECT_EQ(got[i].active, expected[i].active);
    EXPECT_EQ(got[i].flag, 1u);
  }
  // The checks sit between the publication and the batch check.
  EXPECT_EQ(
      join(standin::call_kinds(&device)), "InitSetting,SendSP,Reset," + [] {
        std::string s;
        for (int i = 0; i < 8; ++i)
          s += "CheckThresholdBool,";
        return s;
      }() + "DoBatchCheckThreshold,SaveDeviceHistory");
}

// Without thresholds a mode 5 round still generates its data once and runs through to the history
// entry; values without a configured bound are ignored.
TEST_F(DataDeviceThreshold, EmptyMapsMakeNoCalls) {
  TestDevice device;
  Init(device, parse(R"({"appSetting": {"b_mode": 5}})"));
  device.script(parse(R"({"Temp": 99, "a": 1})"));
  standin::clear_calls();
  EXPECT_EQ(RoundOut(device), std::vector<std::string>{"rvSize is 0"});
  EXPECT_EQ(join(standin::call_kinds(&device)),
            "SendSP,Reset,DoBatchCheckThreshold,SaveDeviceHistory");
  EXPECT_EQ(device.GenCalls(), 1);
}

// ---------------------------------------------------------------------------

class DataDeviceReport : public DataDeviceTest {
 protected:
  using Setting = SMDVDevice::BAOSetting;
  // Floats of this size are 128 apart, so this time converts to float without rounding. That keeps
  // the period calculations below easy to follow.
  static constexpr std::time_t kNow = 1700000000;  // a multiple of 128

  void SetUp() override {
    DataDeviceTest::SetUp();
    // The clock is shared by the tests and is reset here, so a time set by an earlier test does
    // not carry over. Tests move time by assigning to it.
    test_clock() = kNow;
    device_.UseClock();
  }

  // Returns the device's own map by reference, so tests can plant entries and see what
  // CheckAOReport changed in them.
  std::map<std::string, Setting>& Settings() { return StandInHostAccess::bao_settings(device_); }

  // An entry with just the absolute rule switched on. The band reaches from last - delta to last +
  // delta, so Abs(2, 20) covers 18 to 22.
  static Setting Abs(float delta, float last) {
    Setting s;
    s.absEnable = true;
    s.absDelta = delta;
    s.lastReportValue = last;
    s.lastReportTime = kNow;
    return s;
  }
  // An entry with just the percent rule switched on. The width is a share of the last reported
  // value: Percent(10, 50) allows 5 either way, 45 to 55.
  static Setting Percent(float percent, float last) {
    Setting s;
    s.percentEnable = true;
    s.percent = percent;
    s.lastReportValue = last;
    s.lastReportTime = kNow;
    return s;
  }

  TestDevice device_;
};

// A value exactly on an edge stays quiet; a report needs a value strictly outside the band. A
// report must also store the new value and time, and a quiet check must leave the entry as it was.
TEST_F(DataDeviceReport, BandRulesFireOnlyBeyondTheirEdges) {
  const float nan = std::nanf("");
  // Widths and a period are filled in and the last report lies far back, so this entry would
  // report in several ways if the numbers counted without their enable flags.
  Setting allOff = Abs(2, 20);
  allOff.absEnable = false;
  allOff.percent = 10;
  allOff.periodMinutes = 1;
  allOff.lastReportTime = 0;
  // A NaN width makes both edges NaN, and comparisons with NaN are false, so even 1000 does not
  // report.
  const Setting nanDelta = Abs(nan, 20);
  struct Case {
    const char* name;
    Setting setting;
    float value;
    bool fires;
  };
  // With a last value of 0 the percent band has no width, so 0 stays quiet and 0.001 reports. With
  // -10, ten percent is -1, which puts the upper edge at -11 and the lower edge at -9. They are
  // crossed, so any number lies beyond at least one of them, including the unchanged -10.
  const Case cases[] = {
      {"abs 22 on the upper edge", Abs(2, 20), 22.0f, false},
      {"abs 18 on the lower edge", Abs(2, 20), 18.0f, false},
      {"abs 20 unchanged", Abs(2, 20), 20.0f, false},
      {"abs 22.5 above", Abs(2, 20), 22.5f, true},
      {"abs 17.5 below", Abs(2, 20), 17.5f, true},
      {"abs NaN value", Abs(2, 20), nan, false},
      {"abs NaN delta", nanDelta, 1000.0f, false},
      {"percent 55 on the upper edge", Percent(10, 50), 55.0f, false},
      {"percent 45 on the lower edge", Percent(10, 50), 45.0f, false},
      {"percent 55.5 above", Percent(10, 50), 55.5f, true},
      {"percent 44.5 below", Percent(10, 50), 44.5f, true},
      {"percent of 0, value 0", Percent(10, 0), 0.0f, false},
      {"percent of 0, value 0.001", Percent(10, 0), 0.001f, true},
      {"percent of 0, value -0.001", Percent(10, 0), -0.001f, true},
      {"percent of -10, value -10", Percent(10, -10), -10.0f, true},
      {"percent of -10, value -11", Percent(10, -10), -11.0f, true},
      {"percent of -10, value -9", Percent(10, -10), -9.0f, true},
      {"percent of -10, value 100", Percent(10, -10), 100.0f, true},
      {"percent of -10, value -100", Percent(10, -10), -100.0f, true},
      {"all rules off, far above", allOff, 1e6f, false},
      {"all rules off, far below", allOff, -1e6f, false},
      {"all rules off, period long overdue", allOff, 20.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    Settings().clear();
    Settings()["SIG"] = c.setting;
    // Moving the clock away from the time in the entry makes a stored report time distinguishable
    // from an untouched one.
    test_clock() = kNow + 1000;
    EXPECT_EQ(device_.CheckAOReport("SIG", "SIG", c.value), c.fires);
    // Takes calls of all kinds, so the quiet cases also prove that no other host call was made.
    const std::vector<HostCall> got = standin::calls(&device_);
    const Setting& after = Settings().at("SIG");
    if (c.fires) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].kind, CallKind::CheckAOReport);
      EXPECT_EQ(got[0].id, "SIG");
      EXPECT_EQ(got[0].value, c.value);
      EXPECT_EQ(after.lastReportValue, c.value);
      EXPECT_EQ(after.lastReportTime, kNow + 1000);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(after.lastReportValue, c.setting.lastReportValue);
      EXPECT_EQ(after.lastReportTime, c.setting.lastReportTime);
    }
    EXPECT_EQ(Settings().size(), 1u);
  }
}

// After 22.5 is reported, 24 following 20.5 is a jump of 3.5 and still stays quiet, because quiet
// values do not move the band. The report at 20.4 moves it to 18.4..22.4, so 18.4 sits on the edge
// and 18.3 reports.
TEST_F(DataDeviceReport, BandsAreMeasuredFromTheLastReportedValue) {
  Settings()["SIG"] = Abs(2, 20);
  struct Step {
    float value;
    bool fires;
  };
  // 22.5 reports; from then the band is 20.5..24.5, not around the
  // previous round's value.
  const Step steps[] = {{21.9f, false}, {22.5f, true}, {24.5f, false}, {20.5f, false},
                        {24.0f, false}, {20.4f, true}, {18.4f, false}, {18.3f, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    EXPECT_EQ(device_.CheckAOReport("SIG", "SIG", s.value), s.fires);
  }
  EXPECT_EQ(Settings().at("SIG").lastReportValue, 18.3f);
  // The three reports are 22.5, 20.4 and 18.3.
  EXPECT_EQ(calls_of(device_, CallKind::CheckAOReport).size(), 3u);
}

TEST_F(DataDeviceReport, NoSettingForEitherIdMakesNoCall) {
  EXPECT_FALSE(device_.CheckAOReport("SET", "SIG", 1e6f));
  EXPECT_TRUE(Settings().empty()) << "an empty map gains nothing";
  // This entry has zero width and would report 1e6 if it were used. The unchanged map size shows
  // that looking up missing ids does not insert them.
  Settings()["OTHER"] = Abs(0, 0);
  EXPECT_FALSE(device_.CheckAOReport("SET", "SIG", 1e6f));
  EXPECT_EQ(Settings().size(), 1u);
  EXPECT_TRUE(standin::calls(&device_).empty());
}

TEST_F(DataDeviceReport, SignalWithoutSettingGetsACopyOfTheOtherIdsSetting) {
  // Every rule on, none firing, so all eight fields survive the call.
  Setting source;
  source.absEnable = true;
  source.absDelta = 5;
  source.percentEnable = true;
  source.percent = 50;
  source.periodEnable = true;
  source.periodMinutes = 10;
  source.lastReportTime = kNow;
  source.lastReportValue = 20;
  Settings()["SET"] = source;
  // 21 is inside both bands, 15 to 25 by the absolute rule and 10 to 30 by the percent rule, and
  // the ten minutes have not begun to pass. Nothing is reported, yet the copy is still made.
  EXPECT_FALSE(device_.CheckAOReport("SET", "SIG", 21));
  ASSERT_EQ(Settings().count("SIG"), 1u);
  const Setting& copy = Settings().at("SIG");
  EXPECT_EQ(
      std::tie(copy.absEnable, copy.absDelta, copy.percentEnable, copy.percent, copy.periodEnable,
               copy.periodMinutes, copy.lastReportTime, copy.lastReportValue),
      std::tie(source.absEnable, source.absDelta, source.percentEnable, source.percent,
               source.periodEnable, source.periodMinutes, source.lastReportTime,
               source.lastReportValue));

  // From now on the signal's own entry counts; later changes to the source
  // do not reach it, and a report updates the signal's entry only.
  Settings()["SET"].absDelta = 100;
  test_clock() = kNow + 5;
  // 26 tells the two entries apart: it is beyond 25, the edge in the signal's copy with width 5,
  // but well inside the source's new width of 100. The percent rule would not report it either.
  EXPECT_TRUE(device_.CheckAOReport("SET", "SIG", 26));
  const std::vector<HostCall> got = calls_of(device_, CallKind::CheckAOReport);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "SIG");
  EXPECT_EQ(got[0].value, 26.0f);
  EXPECT_EQ(Settings().at("SIG").lastReportValue, 26.0f);
  EXPECT_EQ(Settings().at("SIG").lastReportTime, kNow + 5);
  EXPECT_EQ(Settings().at("SET").lastReportValue, 20.0f);
  EXPECT_EQ(Settings().at("SET").lastReportTime, kNow);
}

// The due time is the last report plus the period in seconds, here 5 * 60 = 300, and the clock
// must be strictly later. Both sides are compared as floats, so at large clock values the report
// can come later than the exact sum.
TEST_F(DataDeviceReport, PeriodRuleComparesTheClockInSinglePrecision) {
  Setting periodic;
  periodic.periodEnable = true;
  periodic.periodMinutes = 5;
  periodic.lastReportValue = 7;
  struct Step {
    std::time_t now;
    bool fires;
  };
  struct Case {
    const char* name;
    std::uint32_t lastReportTime;
    std::vector<Step> steps;
  };
  // 1700000320 is halfway between the floats 1700000256 and 1700000384 and goes to the even
  // neighbour, the lower one. One second more rounds up and passes the due time.
  const Case cases[] = {
      // Near 1.7e9 floats are 128 s apart: the due time 1700000300 becomes
      // 1700000256, and clocks up to 1700000320 round down onto it.
      {"present-day clock",
       1700000000u,
       {{1700000100, false},
        {1700000300, false},
        {1700000301, false},
        {1700000320, false},
        {1700000321, true}}},
      // Small clock values are exact: strictly after last + 300.
      {"small clock", 1000u, {{1299, false}, {1300, false}, {1301, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    periodic.lastReportTime = c.lastReportTime;
    // Overwrites the entry, so the report time stored by the previous case does not reach this
    // one.
    Settings()["SIG"] = periodic;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.now);
      test_clock() = s.now;
      // The value equals the last reported one, leaving time as the only reason to report. Just
      // the final step of each case does so, because a report would restart the period for the
      // steps after it.
      EXPECT_EQ(device_.CheckAOReport("SIG", "SIG", 7), s.fires);
    }
    // The report stores the clock as the full integer.
    EXPECT_EQ(Settings().at("SIG").lastReportTime, static_cast<std::uint32_t>(c.steps.back().now));
    EXPECT_EQ(calls_of(device_, CallKind::CheckAOReport).size(), 1u);
  }
}

}  // namespace
}  // namespace ddtest
