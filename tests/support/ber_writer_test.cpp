// The hand-written BER against net-snmp's own encoder and parser: where the
// encoder can write a value, the writer's bytes must be its bytes, so that
// only what a test writes on purpose differs from what an agent sends.
#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ber_writer.h"

namespace {

namespace ber = tavrel_test::ber;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// What a net-snmp build call wrote into `buf`, given the room it left.
std::string built(const u_char* end, const u_char* buf) {
  if (end == nullptr) return "(net-snmp refused)";
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
}

counter64 split(std::uint64_t v) {
  counter64 c{};
  c.high = static_cast<u_long>(v >> 32);
  c.low = static_cast<u_long>(v & 0xFFFFFFFFu);
  return c;
}

TEST(BerWriter, IntegersAreNetSnmpsEncodingsUnderAnyTag) {
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  const long long values[] = {0,
                              1,
                              -1,
                              127,
                              128,
                              -128,
                              -129,
                              255,
                              256,
                              32767,
                              -32768,
                              8388608,
                              2147483647,
                              -2147483648LL,
                              2147483648LL,
                              -2147483649LL,
                              4294967301LL,
                              kMax,
                              kMin};
  for (const long long v : values) {
    SCOPED_TRACE(v);
    // Every value as an Opaque int64, whose inner element is an integer
    // under tag 0x7A.
    u_char buf[64];
    size_t room = sizeof buf;
    const counter64 c = split(static_cast<std::uint64_t>(v));
    const std::string opaque =
        built(asn_build_signed_int64(buf, &room, ASN_OPAQUE_I64, &c, sizeof c), buf);
    EXPECT_EQ(hex(ber::tlv(ASN_OPAQUE, "\x9f" + ber::integer(v, ASN_OPAQUE_I64))), hex(opaque));
    // net-snmp's INTEGER encoder takes 32 bits, on x86_64 too.
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      continue;
    }
    for (const unsigned char tag : {0x02, 0x47}) {  // INTEGER, UInteger32
      room = sizeof buf;
      const long l = static_cast<long>(v);
      EXPECT_EQ(hex(ber::integer(v, tag)),
                hex(built(asn_build_int(buf, &room, tag, &l, sizeof l), buf)))
          << "tag " << int(tag);
    }
  }
}

TEST(BerWriter, UnsignedValuesAreNetSnmpsEncodings) {
  const std::uint64_t values[] = {0,
                                  1,
                                  0x7F,
                                  0x80,
                                  0xFF,
                                  0x100,
                                  0x7FFFFFFF,
                                  0x80000000u,
                                  0xFFFFFFFF,
                                  0x100000000,
                                  0x7FFFFFFFFFFFFFFF,
                                  0x8000000000000000,
                                  std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t v : values) {
    SCOPED_TRACE(v);
    u_char buf[64];
    size_t room = sizeof buf;
    const counter64 c = split(v);
    EXPECT_EQ(hex(ber::unsigned_integer(ASN_COUNTER64, v)),
              hex(built(asn_build_unsigned_int64(buf, &room, ASN_COUNTER64, &c, sizeof c), buf)));
  }
}

TEST(BerWriter, ObjectIdentifiersAreNetSnmpsEncodingsAndWiderOnesStillBase128) {
  const std::vector<std::vector<std::uint64_t>> names = {
      {1, 3},
      {1, 3, 6, 1, 4, 1, 2011, 6, 178, 1, 1, 1, 1, 1, 0},
      {1, 3, 127, 128, 16383, 16384, 2097151, 2097152},
      {1, 3, 6, 1, 4294967295ull},
      {2, 999, 3},  // a first sub-identifier of more than one byte
  };
  for (const auto& name : names) {
    const std::vector<oid> narrow(name.begin(), name.end());
    SCOPED_TRACE(hex(ber::object_id(name)));
    u_char buf[128];
    size_t room = sizeof buf;
    std::vector<oid> copy = narrow;
    EXPECT_EQ(
        hex(ber::object_id(narrow)),
        hex(built(asn_build_objid(buf, &room, ASN_OBJECT_ID, copy.data(), copy.size()), buf)));
    EXPECT_EQ(ber::object_id(name), ber::object_id(narrow));
  }
  // 2^32 and 2^64-1, which armhf's oid cannot hold, in the same base-128 form.
  EXPECT_EQ(hex(ber::object_id({1, 3, 4294967296ull})), "06062b9080808000");
  EXPECT_EQ(hex(ber::object_id({1, 3, 18446744073709551615ull})),
            "060b2b81" + std::string(16, 'f') + "7f");
  EXPECT_EQ(ber::object_id(ber::arcs_of("1.3.6.1.4.1.2011")),
            ber::object_id({1, 3, 6, 1, 4, 1, 2011}));
}

TEST(BerWriter, LengthsInEachFormReadBackByNetSnmp) {
  for (const std::size_t n : {0, 1, 127, 128, 255, 256, 4095, 65535, 65536, 1 << 24}) {
    SCOPED_TRACE(n);
    const std::string shortest = ber::length(n);
    if (n <= 0xFFFF) {
      u_char buf[8];
      size_t room = sizeof buf;
      EXPECT_EQ(hex(shortest), hex(built(asn_build_length(buf, &room, n), buf)));
    }
    // The shortest form, and the long form in one to four bytes where it fits:
    // each reads back as n, in the bytes it says.
    std::vector<std::string> forms = {shortest};
    for (std::size_t k = 1; k <= 4; ++k) {
      if (k >= 4 || n < (std::size_t{1} << (8 * k))) forms.push_back(ber::length(n, k));
    }
    for (const std::string& form : forms) {
      SCOPED_TRACE(hex(form));
      std::string bytes = form;
      u_long read = 0;
      const u_char* end = asn_parse_length(reinterpret_cast<u_char*>(bytes.data()), &read);
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(read, n);
      EXPECT_EQ(end - reinterpret_cast<const u_char*>(bytes.data()),
                static_cast<std::ptrdiff_t>(form.size()));
    }
  }
  // More length bytes than a size_t has: zeros in front.
  EXPECT_EQ(hex(ber::tlv(0x04, "ab", 9)), "0489" + std::string(16, '0') + "02" + hex("ab"));
  EXPECT_EQ(hex(ber::raw(0x02, {0xFF, 0xFF})), "0202ffff");
}

}  // namespace
