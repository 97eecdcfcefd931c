// Conversions of one binding value into a float field or a text field.
// Values are laid out as net-snmp hands them over: integers of every kind in
// a C long (64 bits on x86_64, 32 on armhf), floats in a float.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "convert.h"
#include "scoped_locale.h"

namespace {

// Feeds typed values to store_float and store_text and checks both the returned flag and the bytes
// left behind. The tables pair a type code and value with an expected result, and table rows start
// with a fresh slot filled with guard bytes, so a stray write or a changed rejected field shows
// up. Text numbers come from one shared table that runs under the current locale and again under a
// decimal-comma one, and also goes straight to parse_number_text. The last test keeps one slot
// across several calls to show that refusals leave the earlier value in place.
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kIpAddress = 0x40;
constexpr unsigned char kCounter32 = 0x41;
constexpr unsigned char kGauge32 = 0x42;
constexpr unsigned char kTimeTicks = 0x43;
constexpr unsigned char kOpaque = 0x44;
constexpr unsigned char kNsap = 0x45;
constexpr unsigned char kCounter64 = 0x46;
constexpr unsigned char kFloat = 0x48;
constexpr unsigned char kOpaqueFloat = 0x78;
constexpr unsigned char kNoSuchObject = 0x80;
constexpr unsigned char kImpliedOctetString = 0xC4;

// Nonzero on purpose: store_text pads with zeros, so padding that runs past the field turns a
// guard byte into 0 and is seen.
constexpr unsigned char kGuard = 0xA5;

// net-snmp keeps a signed INTEGER in a long as is.
long signed_long(std::int32_t v) { return static_cast<long>(v); }
// ... and the unsigned 32-bit kinds as an unsigned long stored in the long.
long unsigned_long(std::uint32_t v) {
  // With a 64-bit long, 4294967295 stays 4294967295 with its upper half zero; with a 32-bit long
  // the same bits read as -1. Copying the bytes keeps the pattern without a signed conversion of a
  // value the long may not hold.
  const unsigned long u = v;
  long l = 0;
  std::memcpy(&l, &u, sizeof l);
  return l;
}

// Comparing bits separates -0.0f (0x80000000) from 0.0f, which == treats as equal; the negative
// underflow row depends on that.
std::uint32_t bits_of(float f) {
  std::uint32_t b = 0;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// A float field placed at an odd address between guard bytes.
struct FloatSlot {
  // Three guards, the four field bytes at indexes 3 to 6, then five guards.
  std::array<unsigned char, 12> bytes;
  static constexpr std::size_t kAt = 3;
  FloatSlot() { bytes.fill(kGuard); }
  unsigned char* field() { return bytes.data() + kAt; }
  // Goes through memcpy because the field need not be aligned for a float, so reading it through a
  // float pointer would be undefined.
  float value() const {
    float f = 0.0f;
    std::memcpy(&f, bytes.data() + kAt, sizeof f);
    return f;
  }
  // Covers the field bytes as well as the guards, so it holds just while nothing has been stored
  // in this slot.
  bool untouched() const {
    for (unsigned char b : bytes) {
      if (b != kGuard) return false;
    }
    return true;
  }
  // Skips indexes 3 to 6, which a successful store is expected to change; the other eight bytes
  // must still be guards.
  bool guards_intact() const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if ((i < kAt || i >= kAt + 4) && bytes[i] != kGuard) return false;
    }
    return true;
  }
};

// Checks one store_float outcome: the expected value bit for bit when
// stored, every byte as it was otherwise.
void expect_float_outcome(const FloatSlot& slot, bool result, bool stored, float expected) {
  // The flag and the bytes are checked separately, so a function that returns false after writing
  // fails as well. The expected value is ignored when stored is false, which lets refused rows
  // carry any filler there.
  EXPECT_EQ(result, stored);
  if (stored) {
    EXPECT_EQ(bits_of(slot.value()), bits_of(expected))
        << "stored " << slot.value() << ", expected " << expected;
    EXPECT_TRUE(slot.guards_intact());
  } else {
    EXPECT_TRUE(slot.untouched()) << "a rejected value must leave the field's bytes alone";
  }
}

// Above 2^24 neighbouring floats are 2 apart, so an odd integer falls midway and goes to the
// neighbour with the even significand: 16777217 gives 16777216, but 16777219 gives 16777220. Near
// the type limits the spacing is wider still, so 2147483647 rounds up to 2^31 and 4294967295 to
// 2^32.
TEST(StoreFloat, IntegerKindsConvertToTheNearestFloat) {
  struct Case {
    const char* name;
    unsigned char type;
    long value;
    float expected;
  };
  const Case cases[] = {
      {"INTEGER -5", kInteger, signed_long(-5), -5.0f},
      {"INTEGER -1", kInteger, signed_long(-1), -1.0f},
      {"INTEGER 0", kInteger, signed_long(0), 0.0f},
      {"INTEGER 230", kInteger, signed_long(230), 230.0f},
      {"INTEGER 2^24+1 ties to the even 2^24", kInteger, signed_long(16777217), 16777216.0f},
      {"INTEGER 2^24+3 ties to the even 2^24+4", kInteger, signed_long(16777219), 16777220.0f},
      {"INTEGER 2^24+5 ties to the even 2^24+4", kInteger, signed_long(16777221), 16777220.0f},
      {"INTEGER max", kInteger, signed_long(INT32_MAX), 2147483648.0f},
      {"INTEGER min", kInteger, signed_long(INT32_MIN), -2147483648.0f},
      {"Counter32 max reads unsigned", kCounter32, unsigned_long(4294967295u), 4294967296.0f},
      {"Counter32 2^31 reads unsigned", kCounter32, unsigned_long(2147483648u), 2147483648.0f},
      {"Counter32 0", kCounter32, unsigned_long(0), 0.0f},
      {"Gauge32 2^24+1 rounds", kGauge32, unsigned_long(16777217u), 16777216.0f},
      {"Gauge32 max", kGauge32, unsigned_long(4294967295u), 4294967296.0f},
      {"TimeTicks raw hundredths", kTimeTicks, unsigned_long(8640000u), 8640000.0f},
      {"TimeTicks 123", kTimeTicks, unsigned_long(123u), 123.0f},
      {"TimeTicks above 2^31", kTimeTicks, unsigned_long(3000000000u), 3000000000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatSlot slot;
    // The length passed is that of a long, 8 or 4 bytes by platform, even for the 32-bit kinds,
    // matching how the value is held.
    const bool result = store_float(c.type, &c.value, sizeof c.value, slot.field());
    expect_float_outcome(slot, result, true, c.expected);
  }
}

// The bit comparison also proves that negative zero keeps its sign and that the smallest subnormal
// is not flushed to zero. Both signs of infinity and NaN are tried, since a single upper-limit
// comparison would let -infinity or NaN through.
TEST(StoreFloat, FloatTypeKeepsFiniteValuesAndRefusesTheRest) {
  struct Case {
    const char* name;
    float value;
    bool stored;
  };
  const Case cases[] = {
      {"1.5", 1.5f, true},
      {"negative zero", -0.0f, true},
      {"largest float", FLT_MAX, true},
      {"lowest float", -FLT_MAX, true},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), true},
      {"+infinity", std::numeric_limits<float>::infinity(), false},
      {"-infinity", -std::numeric_limits<float>::infinity(), false},
      {"quiet NaN", std::numeric_limits<float>::quiet_NaN(), false},
      {"negative NaN", -std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatSlot slot;
    const bool result = store_float(kFloat, &c.value, sizeof c.value, slot.field());
    expect_float_outcome(slot, result, c.stored, c.value);
  }
}

struct OctetCase {
  const char* name;
  // A std::string carries its own count, so rows such as std::string("21.5\0", 5) keep the NUL
  // inside the value instead of ending at it.
  std::string text;  // exactly the value's bytes
  bool stored;
  float expected;
};

// The range rows sit right at the edge. 3.4028235e38 is slightly above FLT_MAX, yet rounding
// straight to float would give FLT_MAX, so refusing it takes a check made before narrowing. 1e-50
// is far below the smallest subnormal and is accepted as zero. The no-break space literal is split
// in two because a hex escape would otherwise swallow the 5 after it.
std::vector<OctetCase> octet_cases() {
  // Long enough to expose a parser working on a shortened copy: if the text were cut off among the
  // spaces, the row ending in "x" would lose its letter and pass as 42.
  const std::string spaces(200, ' ');
  return {
      {"padded with white space", "  42.5\r\n", true, 42.5f},
      {"every white space character", "\t\v\f 7 \t\n\v\f\r", true, 7.0f},
      {"negative fraction", "-0.5", true, -0.5f},
      {"exponent", "1e3", true, 1000.0f},
      {"hexadecimal", "0x10", true, 16.0f},
      {"hexadecimal float", "0x1p-2", true, 0.25f},
      {"explicit plus", "+3", true, 3.0f},
      {"underflow gives zero", "1e-50", true, 0.0f},
      {"negative underflow keeps its sign", "-1e-50", true, -0.0f},
      {"just below the float range", "3.4028234e38", true, 3.4028234e38f},
      {"the largest float itself", "3.4028234663852886e38", true, FLT_MAX},
      {"the lowest float itself", "-3.4028234663852886e38", true, -FLT_MAX},
      {"long leading white space", spaces + "42", true, 42.0f},
      {"long trailing white space", "42" + spaces, true, 42.0f},
      {"unit after the number", "42.5 V", false, 0.0f},
      {"two numbers", "1.5 2", false, 0.0f},
      {"control byte after the number", "7\x01", false, 0.0f},
      {"empty", "", false, 0.0f},
      {"only spaces", "   ", false, 0.0f},
      {"letters", "abc", false, 0.0f},
      {"sign only", "-", false, 0.0f},
      {"above the float range", "1e39", false, 0.0f},
      {"below the float range", "-1e39", false, 0.0f},
      {"just above the largest float", "3.4028235e38", false, 0.0f},
      {"above the double range", "1e400", false, 0.0f},
      {"inf", "inf", false, 0.0f},
      {"infinity", "-infinity", false, 0.0f},
      {"nan", "nan", false, 0.0f},
      {"nan with payload", "nan(123)", false, 0.0f},
      {"counted NUL after the number", std::string("21.5\0", 5), false, 0.0f},
      {"counted NUL before trailing space", std::string("21.5\0 ", 6), false, 0.0f},
      {"long text with a letter at the end", "42" + spaces + "x", false, 0.0f},
      {"decimal comma", "21,5", false, 0.0f},
      {"digit grouping", "1.234,5", false, 0.0f},
      {"no-break space before",
       "\xC2\xA0"
       "5",
       false, 0.0f},
  };
}

// Holds the checks for both locale tests, so a row added to octet_cases is tried under both.
void run_octet_cases() {
  for (const OctetCase& c : octet_cases()) {
    SCOPED_TRACE(c.name);
    // A digit right after the value's last byte: a parser that reads past
    // the value length would see a different number (or one at all).
    std::vector<unsigned char> buffer(c.text.begin(), c.text.end());
    // For "1e3" the extra digit would make 1e39, which is out of range, and for the empty text it
    // would make 9. No NUL follows either, so the length passed is the sole end marker.
    buffer.push_back('9');

    FloatSlot slot;
    const bool result = store_float(kOctetString, buffer.data(), c.text.size(), slot.field());
    expect_float_outcome(slot, result, c.stored, c.expected);

    // The parser is asked directly as well, so it and store_float must agree on acceptance and on
    // the bits of the result.
    const auto parsed = tavrel_convert::parse_number_text(buffer.data(), c.text.size());
    // A mismatch here returns from run_octet_cases and skips the remaining rows, whereas the
    // EXPECT checks above let the loop go on.
    ASSERT_EQ(parsed.has_value(), c.stored);
    if (parsed) {
      EXPECT_EQ(bits_of(*parsed), bits_of(c.expected));
    }
  }
}

TEST(StoreFloat, OctetStringParsesOneNumberWithOnlyWhiteSpaceAfterIt) { run_octet_cases(); }

// A host that set a decimal-comma locale changes none of it: "21.5" is still
// 21.5 and "21,5" still no number.
TEST(StoreFloat, OctetStringNumbersIgnoreTheHostsLocale) {
  // The locale is a property of the machine, so its absence skips the test instead of failing it.
  if (!tavrel_test::ScopedLocale::installed(tavrel_test::kCommaLocale)) {
    GTEST_SKIP() << tavrel_test::kCommaLocale
                 << " is not installed (scripts/deps.sh makes it with localedef)";
  }
  tavrel_test::ScopedLocale host(tavrel_test::kCommaLocale);
  // Under the "C" locale strtod stops at the comma and gives 21. Without this check the rows could
  // pass with the comma locale not in effect, proving nothing.
  ASSERT_EQ(std::strtod("21,5", nullptr), 21.5) << "the locale took";
  run_octet_cases();
}

// INTEGER outside signed 32 bits and the unsigned kinds outside unsigned 32
// bits, as they sit in net-snmp's long: refused, the field kept. Only a
// 64-bit long can hold them (x86_64); on armhf net-snmp's parser refuses the
// response first, and the cases that a 32-bit long can hold are all in range.
TEST(StoreFloat, IntegersOutsideTheirTypesRangeAreRefused) {
  // Many refused rows would look plausible if cut to 32 bits: 4294967301 would become 5, and
  // INTEGER 4294967295 would become -1. That makes them catch a conversion that narrows before it
  // checks the range.
  struct Case {
    const char* name;
    unsigned char type;
    // Wider than a 32-bit long, so the table compiles alike on both platforms; -1 stands for a
    // long with all its bits set.
    long long value;  // as the long holds it (unsigned kinds: its bits)
    bool stored;
    float expected;
  };
  const Case cases[] = {
      {"INTEGER largest", kInteger, INT32_MAX, true, 2147483648.0f},
      {"INTEGER smallest", kInteger, INT32_MIN, true, -2147483648.0f},
      {"INTEGER 2^31", kInteger, 2147483648LL, false, 0},
      {"INTEGER 2^32 + 5", kInteger, 4294967301LL, false, 0},
      {"INTEGER -2^31 - 1", kInteger, -2147483649LL, false, 0},
      {"INTEGER 2^32 - 1", kInteger, 4294967295LL, false, 0},
      {"Counter32 largest", kCounter32, 4294967295LL, true, 4294967296.0f},
      {"Counter32 2^32", kCounter32, 4294967296LL, false, 0},
      {"Counter32 2^32 + 5", kCounter32, 4294967301LL, false, 0},
      {"Counter32 all 64 bits set", kCounter32, -1LL, false, 0},
      {"Gauge32 2^32 + 5", kGauge32, 4294967301LL, false, 0},
      {"Gauge32 2^40", kGauge32, 1099511627776LL, false, 0},
      {"TimeTicks 2^32 + 5", kTimeTicks, 4294967301LL, false, 0},
      {"TimeTicks largest", kTimeTicks, 4294967295LL, true, 4294967296.0f},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long held = 0;
    if (sizeof(long) < sizeof(long long)) {
      // 32-bit long: only what fits the long's bits can arrive at all.
      if (c.type == kInteger && (c.value < LONG_MIN || c.value > LONG_MAX)) continue;
      // Compares as long long so that 4294967295 passes with a 32-bit long although it exceeds
      // LONG_MAX; its bits still fit. The -1 row means 64 set bits and is left out there.
      if (c.type != kInteger && (c.value < 0 || c.value > static_cast<long long>(ULONG_MAX))) {
        continue;
      }
      // Here 4294967295 becomes 32 set bits, and held then reads as -1, the way an unsigned kind
      // sits in a 32-bit long.
      const unsigned long bits = static_cast<unsigned long>(c.value);
      std::memcpy(&held, &bits, sizeof held);
    } else {
      held = static_cast<long>(c.value);
    }
    ++run;
    FloatSlot slot;
    const bool result = store_float(c.type, &held, sizeof held, slot.field());
    expect_float_outcome(slot, result, c.stored, c.expected);
  }
  // Guards against a loop that quietly skips rows. With a 32-bit long four rows remain: the two
  // INTEGER limits and the largest Counter32 and TimeTicks. Adding or removing a row means
  // updating these counts.
  EXPECT_EQ(run, sizeof(long) == 8 ? 14 : 4);
}

// Most non-null rows hold a readable 7, so their refusal has to come from the type code and not
// from bad content. The null rows use accepted types, some with a plausible length, so there the
// pointer alone must lead to refusal before anything is read.
TEST(StoreFloat, OtherTypesAndNullValuesChangeNothing) {
  const long integer = 7;
  const unsigned char ip[4] = {127, 0, 0, 1};
  // Two unsigned longs, high part first, as in net-snmp's struct counter64.
  const struct {
    unsigned long high, low;
  } counter64 = {0, 7};
  const unsigned long object_id[3] = {1, 3, 6};
  const char digit[] = "7";
  const float real = 7.0f;

  struct Case {
    const char* name;
    unsigned char type;
    const void* value;
    std::size_t length;
  };
  const Case cases[] = {
      {"IpAddress", kIpAddress, ip, sizeof ip},
      {"Counter64", kCounter64, &counter64, sizeof counter64},
      {"OBJECT IDENTIFIER", kObjectId, object_id, sizeof object_id},
      {"NULL", kNull, nullptr, 0},
      {"opaque float code", kOpaqueFloat, &real, sizeof real},
      {"exception type", kNoSuchObject, nullptr, 0},
      {"BIT STRING holding a number", kBitString, digit, 1},
      {"Opaque holding a number", kOpaque, digit, 1},
      {"NsapAddress holding a number", kNsap, digit, 1},
      {"implied octet string holding a number", kImpliedOctetString, digit, 1},
      {"INTEGER as an unknown tag", 0x01, &integer, sizeof integer},
      {"null INTEGER", kInteger, nullptr, sizeof(long)},
      {"null INTEGER, no length", kInteger, nullptr, 0},
      {"null Counter32", kCounter32, nullptr, sizeof(long)},
      {"null Gauge32", kGauge32, nullptr, sizeof(long)},
      {"null TimeTicks", kTimeTicks, nullptr, sizeof(long)},
      {"null float", kFloat, nullptr, sizeof(float)},
      {"null OCTET STRING", kOctetString, nullptr, 0},
      {"null OCTET STRING with a length", kOctetString, nullptr, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatSlot slot;
    EXPECT_FALSE(store_float(c.type, c.value, c.length, slot.field()));
    EXPECT_TRUE(slot.untouched());
  }
}

// A text field between guard bytes.
struct TextSlot {
  // The 48-byte field takes indexes 4 to 51, with four guards on either side.
  static constexpr std::size_t kAt = 4;
  std::array<unsigned char, 4 + 48 + 4> bytes;
  TextSlot() { bytes.fill(kGuard); }
  unsigned char* field() { return bytes.data() + kAt; }
  // Includes the field itself, so even zero padding written during a refused call is noticed.
  bool untouched() const {
    for (unsigned char b : bytes) {
      if (b != kGuard) return false;
    }
    return true;
  }
};

// The alphabet repeats every 26 bytes, so a copy shifted by a byte differs. Index 46 is 'U' and
// index 47 is 'V': a 48-byte value must lose the 'V'.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

// Types that store_float refuses even when they hold a digit, such as BIT STRING and Opaque, are
// accepted here. A null pointer with length 0 counts as empty text and clears the field, while
// store_float refuses the same input.
TEST(StoreText, CopiesAtMost47BytesAndPadsWithZeros) {
  struct Case {
    const char* name;
    unsigned char type;
    std::string value;
    // Kept apart from value because a std::string cannot express a null pointer, and null with
    // length 0 must be told from an empty but valid buffer.
    bool null_value;
    std::size_t length;
    std::string expected;  // the field's leading bytes; the rest must be zero
  };
  const Case cases[] = {
      {"60 bytes keep the first 47", kOctetString, pattern(60), false, 60, pattern(47)},
      {"47 bytes fit exactly", kOctetString, pattern(47), false, 47, pattern(47)},
      {"48 bytes lose the last", kOctetString, pattern(48), false, 48, pattern(47)},
      {"short text is zero padded", kOctetString, "hi", false, 2, "hi"},
      {"empty text clears the field", kOctetString, "", false, 0, ""},
      {"null value with no length clears the field", kOctetString, "", true, 0, ""},
      {"embedded NUL is copied", kOctetString, std::string("ab\0cd", 5), false, 5,
       std::string("ab\0cd", 5)},
      {"bytes are not converted", kOctetString, "\xE6\xB8\xA9\xE5\xBA\xA6 \r\n", false, 9,
       "\xE6\xB8\xA9\xE5\xBA\xA6 \r\n"},
      {"BIT STRING", kBitString, "xyz", false, 3, "xyz"},
      {"Opaque", kOpaque, "xyz", false, 3, "xyz"},
      {"NsapAddress", kNsap, "xyz", false, 3, "xyz"},
      {"implied octet string", kImpliedOctetString, "xyz", false, 3, "xyz"},
      {"null implied octet string with no length", kImpliedOctetString, "", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSlot slot;
    // One more byte after the value: a copy that ignores the length shows.
    std::string buffer = c.value + "#";
    // The empty text row still passes a non-null pointer, to the "#", with length 0; copying even
    // one byte from it would show.
    const void* value = c.null_value ? nullptr : buffer.data();
    EXPECT_TRUE(store_text(c.type, value, c.length, slot.field()));

    // Keeps the memcpy below inside want and leaves at least its last byte zero. A longer expected
    // text stops the test here.
    ASSERT_LE(c.expected.size(), 47u);
    // Starts as all zeros, so comparing the full 48 bytes checks the padding along with the text:
    // "hi" must be followed by 46 zeros.
    std::array<unsigned char, 48> want{};
    std::memcpy(want.data(), c.expected.data(), c.expected.size());
    EXPECT_EQ(0, std::memcmp(slot.field(), want.data(), 48))
        << "field: " << std::string(reinterpret_cast<const char*>(slot.field()), 48);
    EXPECT_EQ(slot.field()[47], 0) << "the last byte of a text field is always NUL";
    // The second check covers indexes 52 to 55, right after the field, where a copy of the 60-byte
    // value without a limit would land.
    for (std::size_t i = 0; i < TextSlot::kAt; ++i) {
      EXPECT_EQ(slot.bytes[i], kGuard);
      EXPECT_EQ(slot.bytes[TextSlot::kAt + 48 + i], kGuard);
    }
  }
}

// A null pointer is refused here because its length is not zero: the value claims bytes that
// cannot be read. Numeric kinds are refused rather than formatted as text.
TEST(StoreText, OtherTypesAndNullValuesWithALengthChangeNothing) {
  const long integer = 5;
  // One value serves Counter32, Gauge32 and TimeTicks, since all three are held the same way.
  const long counter = unsigned_long(5);
  const float real = 5.0f;
  const unsigned char ip[4] = {127, 0, 0, 1};
  const struct {
    unsigned long high, low;
  } counter64 = {0, 5};
  const unsigned long object_id[3] = {1, 3, 6};

  struct Case {
    const char* name;
    unsigned char type;
    const void* value;
    std::size_t length;
  };
  const Case cases[] = {
      {"INTEGER", kInteger, &integer, sizeof integer},
      {"Counter32", kCounter32, &counter, sizeof counter},
      {"Gauge32", kGauge32, &counter, sizeof counter},
      {"TimeTicks", kTimeTicks, &counter, sizeof counter},
      {"float", kFloat, &real, sizeof real},
      {"IpAddress", kIpAddress, ip, sizeof ip},
      {"Counter64", kCounter64, &counter64, sizeof counter64},
      {"OBJECT IDENTIFIER", kObjectId, object_id, sizeof object_id},
      {"NULL", kNull, nullptr, 0},
      {"opaque float code", kOpaqueFloat, &real, sizeof real},
      {"null OCTET STRING with a length", kOctetString, nullptr, 5},
      {"null BIT STRING with a length", kBitString, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSlot slot;
    EXPECT_FALSE(store_text(c.type, c.value, c.length, slot.field()));
    EXPECT_TRUE(slot.untouched());
  }
}

// Unlike the table tests, the slots here already hold a value, so a refusal that first cleared the
// field would be caught, not just one that overwrote guards.
TEST(StoreConversions, ARejectedValueKeepsTheEarlierOne) {
  FloatSlot number;
  const std::string good = "42.5";
  const std::string bad = "42.5 V";
  // Fatal on failure, because the refusals below mean nothing unless a value is in the field.
  ASSERT_TRUE(store_float(kOctetString, good.data(), good.size(), number.field()));
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(store_float(kFloat, &inf, sizeof inf, number.field()));
  EXPECT_FALSE(store_float(kOctetString, bad.data(), bad.size(), number.field()));
  EXPECT_FALSE(store_float(kIpAddress, "\x7f\0\0\x01", 4, number.field()));
  EXPECT_EQ(number.value(), 42.5f);

  TextSlot text;
  const std::string name = "controller";
  ASSERT_TRUE(store_text(kOctetString, name.data(), name.size(), text.field()));
  const long integer = 3;
  EXPECT_FALSE(store_text(kInteger, &integer, sizeof integer, text.field()));
  EXPECT_FALSE(store_text(kOctetString, nullptr, 3, text.field()));
  // Also relies on the zero padding after the ten letters, which ends the string before the guard
  // bytes.
  EXPECT_STREQ(reinterpret_cast<const char*>(text.field()), "controller");
}

}  // namespace
