// Numbers read from text and written as text in the C form, whatever locale
// the host process set: the readers of the settings and number texts, the
// float text of threshold messages, and the checks that use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "c_number.h"
#include "scoped_locale.h"
#include "test_device.h"

namespace {

using tavrel_test::kCommaLocale;
using tavrel_test::ScopedLocale;

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body,
// before any work that needs the locale.
#define SKIP_WITHOUT_COMMA_LOCALE()           \
  if (!ScopedLocale::installed(kCommaLocale)) \
  GTEST_SKIP() << kCommaLocale << " is not installed (scripts/deps.sh makes it with localedef)"

// Texts that exercise every strtod rule the C locale has.
const char* const kNumberTexts[] = {
    "21.5",
    "  -0.5",
    "+7.75E1",
    "1e3",
    "0x10",
    "0x1p-3",
    "-0X1.8P1",
    "inf",
    "-Infinity",
    "nan",
    "NAN(123)",
    "1e-50",
    "1e400",
    "-1e400",
    ".5",
    "5.",
    "21,5",
    "abc",
    "",
    " \t\n\v\f\r42",
    "1,234.5",
    "3.4028235e38",
    "0e",
    "1e+",
    "\xC2\xA0"
    "5",
    "-",
    "+.e1",
    "12abc",
};

// Uses the C library as the reference, which works because the process runs in the C locale here.
// Comparing end offsets checks how much text was consumed: "21,5" stops after two characters, and
// "abc" consumes none.
TEST(CNumber, ParsingMatchesStrtodUnderC) {
  for (const char* text : kNumberTexts) {
    SCOPED_TRACE(std::string("text '") + text + "'");
    char* cEnd = nullptr;
    const double expected = std::strtod(text, &cEnd);
    char* end = nullptr;
    const double got = c_number::parse_double(text, &end);
    EXPECT_EQ(end - text, cEnd - text);
    // NaN is not equal to itself, so these texts need a check of their own.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

// Goes through all 256 byte values, including those above 127 that some locales count as space.
// The cast keeps them from turning negative where char is signed.
TEST(CNumber, WhiteSpaceIsTheSixCharactersOfTheCLocale) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(c_number::is_space(static_cast<unsigned char>(c)), std::isspace(c) != 0);
  }
}

// The float text of threshold messages is Boost's lexical_cast under C, and
// the test process runs under C here.
TEST(CNumber, FloatTextIsLexicalCastUnderC) {
  // The fixed values cover signed zeros, infinities, NaNs, the ends of the float range and numbers
  // that float cannot hold. For example, 16777217 is 2^24 + 1 and becomes 16777216.
  std::vector<float> values = {0.0f,
                               -0.0f,
                               35.5f,
                               30.0f,
                               0.1f,
                               12.3f,
                               1e10f,
                               -1e-10f,
                               1.0f / 3.0f,
                               16777217.0f,
                               123456789.0f,
                               1e-45f,
                               FLT_MAX,
                               -FLT_MAX,
                               FLT_MIN,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN()};
  // The fixed seed gives the same 20000 patterns in each run, so a failure can be repeated.
  std::mt19937 random(20261221);
  for (int i = 0; i < 20000; ++i) {
    // Raw bit patterns spread over all exponents and also produce denormals and NaNs, which a
    // uniform range of values would hardly reach.
    const std::uint32_t bits = static_cast<std::uint32_t>(random());
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
  }
  for (const float f : values) {
    SCOPED_TRACE(boost::lexical_cast<std::string>(f));
    EXPECT_EQ(c_number::alarm_float_text(f), boost::lexical_cast<std::string>(f));
  }
}

// Besides the value, a reading tells whether digits were found, whether anything but white space
// is left over, and whether the value was clamped. "12abc" gives 12 with a rest, "  -17 " has no
// rest, and "0x10" reads as 0 with "x10" left because only base ten is accepted.
TEST(CNumber, IntegerTextsSaturateToTheMembersRange) {
  struct Case {
    const char* text;
    long long low;
    long long high;
    long long value;
    bool number;
    bool rest;
    bool saturated;
  };
  // The twenty-digit texts exceed long long itself, not just the given range, and must still end
  // at the limit with the matching sign.
  const Case cases[] = {
      {"5", INT_MIN, INT_MAX, 5, true, false, false},
      {"  -17 ", INT_MIN, INT_MAX, -17, true, false, false},
      {"+9", INT_MIN, INT_MAX, 9, true, false, false},
      {"12abc", INT_MIN, INT_MAX, 12, true, true, false},
      {"1.9", INT_MIN, INT_MAX, 1, true, true, false},
      {"abc", INT_MIN, INT_MAX, 0, false, true, false},
      {"", INT_MIN, INT_MAX, 0, false, false, false},
      {"true", INT_MIN, INT_MAX, 0, false, true, false},
      {"0x10", INT_MIN, INT_MAX, 0, true, true, false},
      {"2147483647", INT_MIN, INT_MAX, INT_MAX, true, false, false},
      {"2147483648", INT_MIN, INT_MAX, INT_MAX, true, false, true},
      {"4294967296", INT_MIN, INT_MAX, INT_MAX, true, false, true},
      {"99999999999", INT_MIN, INT_MAX, INT_MAX, true, false, true},
      {"-2147483648", INT_MIN, INT_MAX, INT_MIN, true, false, false},
      {"-2147483649", INT_MIN, INT_MAX, INT_MIN, true, false, true},
      {"99999999999999999999", INT_MIN, INT_MAX, INT_MAX, true, false, true},
      {"-99999999999999999999", INT_MIN, INT_MAX, INT_MIN, true, false, true},
      {"99999999999999999999", LLONG_MIN, LLONG_MAX, LLONG_MAX, true, false, true},
      {"9223372036854775807", LLONG_MIN, LLONG_MAX, LLONG_MAX, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const c_number::IntegerReading r = c_number::read_integer(c.text, c.low, c.high);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.rest, c.rest);
    EXPECT_EQ(r.saturated, c.saturated);
  }
  // 4294967296 is 2^32, whose low 32 bits are all zero, so plain truncation to int would give 0
  // instead of the maximum.
  EXPECT_EQ(c_number::read_integer<int>("4294967296"), INT_MAX) << "nonzero on every target";
}

// Everything the readers and the float text give under C, they give under a
// decimal-comma locale set the way a host sets it.
TEST(CNumber, ADecimalCommaLocaleChangesNothing) {
  SKIP_WITHOUT_COMMA_LOCALE();
  // Results of one pass. The first four lists run parallel to kNumberTexts, so index i leads back
  // to the text that produced an entry.
  struct Seen {
    std::vector<double> doubles;
    std::vector<long> ends;
    std::vector<long long> integers;
    std::vector<float> numbers;
    std::vector<std::string> texts;
  };
  const auto collect = [] {
    Seen s;
    for (const char* text : kNumberTexts) {
      char* end = nullptr;
      s.doubles.push_back(c_number::parse_double(text, &end));
      s.ends.push_back(end - text);
      s.integers.push_back(c_number::read_integer<int>(text));
      s.numbers.push_back(c_number::read_number(text).value);
    }
    for (float f : {35.5f, 0.1f, 12.3f, 1e10f, -2.5e-7f, 1234567.0f}) {
      s.texts.push_back(c_number::alarm_float_text(f));
    }
    return s;
  };
  const Seen underC = collect();
  // Declared outside the block so that the comparisons run after the locale object is gone.
  Seen underComma;
  {
    ScopedLocale host(kCommaLocale);
    // The locale took: the C library itself now reads a decimal comma.
    ASSERT_EQ(std::strtod("21,5", nullptr), 21.5);
    underComma = collect();
  }
  ASSERT_EQ(underC.doubles.size(), underComma.doubles.size());
  for (std::size_t i = 0; i < underC.doubles.size(); ++i) {
    SCOPED_TRACE(std::string("text '") + kNumberTexts[i] + "'");
    if (std::isnan(underC.doubles[i])) {
      EXPECT_TRUE(std::isnan(underComma.doubles[i]));
    } else {
      EXPECT_EQ(underComma.doubles[i], underC.doubles[i]);
    }
    EXPECT_EQ(underComma.ends[i], underC.ends[i]);
    EXPECT_EQ(underComma.integers[i], underC.integers[i]);
    // Comparing bytes lets a NaN match itself and tells 0 from -0, which == would not do.
    EXPECT_EQ(std::memcmp(&underComma.numbers[i], &underC.numbers[i], sizeof(float)), 0);
  }
  EXPECT_EQ(underComma.texts, underC.texts);
  // Pins one text to the decimal point, since two equal lists alone would not show which form they
  // have.
  EXPECT_EQ(underC.texts[0], "35.5");
}

// Mode 5 read and evaluated, and mode 1's dictionary found, under the host's
// decimal-comma locale: the same thresholds, messages, alarm states and
// dictionary as under C.
class NumbersInChecks : public ddtest::DataDeviceTest {
 protected:
  // Every CheckThresholdBool of a few rounds, as one line each.
  std::vector<std::string> ThresholdRounds() {
    // A fresh device for each call starts both runs with the alarms off, so their lines can be
    // compared one to one.
    ddtest::TestDevice device;
    Json::Value s;
    s["appSetting"]["b_mode"] = "5";
    Json::Value e;
    e["ID"] = "A1";
    e["SignalName"] = "temp";
    e["UpValue"] = "30.5";
    e["UpReconverValue"] = "28.25";
    e["UpAlarmLevel"] = "2";
    // These texts vary the number forms: " -1.5e1" is -15, "0x1p-1" is 0.5, and the level is too
    // large for int and is held at 2147483647.
    e["LowValue"] = " -1.5e1";
    e["LowReconverValue"] = "0x1p-1";
    e["LowAlarmLevel"] = "99999999999";
    s["thresholdSetting"]["t"] = e;
    const InitOutcome init = Init(device, s);
    EXPECT_EQ(init.thrown, Thrown::None) << init.what;
    std::vector<std::string> seen;
    // 30.5 raises the upper alarm, 29 holds it and 28.25 clears it. Then -15 raises the lower one,
    // 0.25 holds it and 0.5 clears it; 0.1 raises neither, and 1e10 raises the upper one again.
    for (double v : {30.5, 29.0, 28.25, -15.0, 0.25, 0.5, 0.1, 1e10}) {
      Json::Value values;
      values["temp"] = v;
      device.script(values);
      standin::clear_calls();
      (void)RoundOut(device);
      for (const standin::HostCall& c :
           ddtest::calls_of(device, standin::CallKind::CheckThresholdBool)) {
        seen.push_back(std::to_string(c.level) + "|" + c.name + "|" + c.id + "|" + c.valueText +
                       "|" + c.message + "|" + (c.active ? "on" : "off"));
      }
    }
    return seen;
  }

  // What mode 1 prints and loads for data id 1234567 (digit grouping would
  // give "1.234.567").
  std::vector<std::string> ModeOne() {
    ddtest::TestDevice device(1234567);
    Json::Value s;
    s["appSetting"]["b_mode"] = 1;
    const InitOutcome init = Init(device, s);
    EXPECT_EQ(init.thrown, Thrown::None) << init.what;
    std::vector<std::string> seen = init.out;
    // The loaded signals follow the printed lines, so one comparison covers both the file name and
    // the content.
    for (const auto& [key, signal] : device.Ai()) seen.push_back(key + "=" + signal.first);
    return seen;
  }
};

TEST_F(NumbersInChecks, ThresholdsAndMessagesAreTheSameUnderADecimalCommaLocale) {
  SKIP_WITHOUT_COMMA_LOCALE();
  const std::vector<std::string> underC = ThresholdRounds();
  std::vector<std::string> underComma;
  {
    ScopedLocale host(kCommaLocale);
    underComma = ThresholdRounds();
  }
  EXPECT_EQ(underComma, underC);
  // Guards front() below, and keeps two empty lists from passing as equal.
  ASSERT_FALSE(underC.empty());
  // The texts really were read as C numbers: 30.5 raises at 30.5, and the
  // level saturated to the int range.
  EXPECT_EQ(underC.front(), "2|temp|A1001|30.5|当前值30.5高于阈值:30.5|on");
  EXPECT_NE(
      std::find(underC.begin(), underC.end(), "2147483647|temp|A1003|-15|当前值-15低于阈值:-15|on"),
      underC.end());
  EXPECT_NE(
      std::find(underC.begin(), underC.end(), "2|temp|A1001|1e+10|当前值1e+10高于阈值:30.5|on"),
      underC.end());
}

TEST_F(NumbersInChecks, ModeOneFindsTheSameDictionaryUnderADecimalCommaLocale) {
  SKIP_WITHOUT_COMMA_LOCALE();
  // The name must match the data id ModeOne uses, without grouping. The id 0123456789 starts with
  // a zero, which would be lost if it were handled as a number.
  Write("ini/1234567.ini", "[AI]\ntemp=0123456789,Temperature\n[ALARM]\n");
  const std::vector<std::string> underC = ModeOne();
  std::vector<std::string> underComma;
  {
    ScopedLocale host(kCommaLocale);
    underComma = ModeOne();
  }
  EXPECT_EQ(underComma, underC);
  EXPECT_NE(std::find(underC.begin(), underC.end(), "parse ini/yaml filename:./ini/1234567.ini"),
            underC.end());
  // Shows that the file was actually read, not just named in the output.
  EXPECT_NE(std::find(underC.begin(), underC.end(), "temp=0123456789"), underC.end());
}

}  // namespace
