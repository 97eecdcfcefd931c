// The out-of-range retagging on byte strings: which values it marks, that
// it writes only their tag bytes, that it frames a message as net-snmp's
// parser does, and that it refuses, exactly as it was, any message it cannot
// frame or that the two targets' parsers would read differently. Where it
// lets a message through, this target's net-snmp parser is asked what it
// makes of it: the same tests run on x86_64 and under qemu-arm.
#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "range_guard.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(content.size() >> 8));
    out.push_back(static_cast<unsigned char>(content.size() & 0xFF));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kName = tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x07});

// A GetResponse whose bindings carry the given encoded values.
Bytes message(const std::vector<Bytes>& values, unsigned char pdu_tag = 0xA2) {
  Bytes list;
  for (const Bytes& v : values) {
    const Bytes b = tlv(0x30, cat({kName, v}));
    list.insert(list.end(), b.begin(), b.end());
  }
  const Bytes pdu =
      tlv(pdu_tag, cat({tlv(0x02, {0x12, 0x34}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, list)}));
  return tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {'p', 'u', 'b'}), pdu}));
}

struct ValueCase {
  const char* name;
  Bytes value;
  bool retagged;
};

TEST(RangeGuard, EachIntegerTagAtEachLengthAroundTheLimits) {
  const ValueCase cases[] = {
      {"INTEGER 4 bytes 2^31-1", tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF}), false},
      {"INTEGER 4 bytes -2^31", tlv(0x02, {0x80, 0, 0, 0}), false},
      {"INTEGER 5 bytes 2^31", tlv(0x02, {0x00, 0x80, 0, 0, 0}), true},
      {"INTEGER 5 bytes 2^31-1, over-long", tlv(0x02, {0x00, 0x7F, 0xFF, 0xFF, 0xFF}), false},
      {"INTEGER 5 bytes -2^31, over-long", tlv(0x02, {0xFF, 0x80, 0, 0, 0}), false},
      {"INTEGER 5 bytes -2^31-1", tlv(0x02, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}), true},
      {"INTEGER 5 bytes 2^32+5", tlv(0x02, {0x01, 0, 0, 0, 0x05}), true},
      {"INTEGER 8 bytes -1, over-long", tlv(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       false},
      {"INTEGER 8 bytes 2^63-1", tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"INTEGER 9 bytes 2^64+5", tlv(0x02, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05}), true},
      {"INTEGER 9 bytes 5, over-long", tlv(0x02, {0, 0, 0, 0, 0, 0, 0, 0, 0x05}), false},
      {"INTEGER 9 bytes -2^63", tlv(0x02, {0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), true},
      {"INTEGER 10 bytes, left to the parser", tlv(0x02, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"Counter32 4 bytes 2^32-1", tlv(0x41, {0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"Counter32 1 byte 0xFF", tlv(0x41, {0xFF}), false},
      {"Counter32 5 bytes 2^32-1", tlv(0x41, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"Counter32 5 bytes 2^32", tlv(0x41, {0x01, 0, 0, 0, 0}), true},
      {"Counter32 5 bytes negative", tlv(0x41, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"Gauge32 5 bytes 2^32+2^31+5", tlv(0x42, {0x01, 0x80, 0, 0, 0x05}), true},
      {"Gauge32 9 bytes 7, over-long", tlv(0x42, {0, 0, 0, 0, 0, 0, 0, 0, 7}), false},
      {"Gauge32 9 bytes 2^32", tlv(0x42, {0, 0, 0, 0, 1, 0, 0, 0, 0}), true},
      {"TimeTicks 5 bytes 2^32+5", tlv(0x43, {0x01, 0, 0, 0, 0x05}), true},
      {"TimeTicks 6 bytes 2^32-1, over-long", tlv(0x43, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"UInteger32 5 bytes 2^32+5", tlv(0x47, {0x01, 0, 0, 0, 0x05}), true},
      {"UInteger32 5 bytes 2^32-1", tlv(0x47, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"Counter64 5 bytes, not ours to judge", tlv(0x46, {0x01, 0, 0, 0, 0x05}), false},
      {"OCTET STRING 5 bytes", tlv(0x04, {0x01, 0, 0, 0, 0x05}), false},
      {"Opaque 5 bytes", tlv(0x44, {0x01, 0, 0, 0, 0x05}), false},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The value between two sound ones, so only its tag may move.
    const Bytes before = message({tlv(0x02, {7}), c.value, tlv(0x41, {9})});
    Bytes after = before;
    const range_guard::Verdict v = range_guard::retag_out_of_range(after.data(), after.size());
    EXPECT_FALSE(v.refused);
    EXPECT_EQ(v.retagged, c.retagged ? 1u : 0u);
    ASSERT_EQ(after.size(), before.size());
    Bytes expected = before;
    if (c.retagged) {
      const Bytes tail = cat({c.value, tlv(0x30, cat({kName, tlv(0x41, {9})}))});
      expected[before.size() - tail.size()] = range_guard::kRetag;
    }
    EXPECT_EQ(after, expected);
  }
}

TEST(RangeGuard, EveryOutOfRangeValueOfAMessageAndNothingElse) {
  const Bytes big = tlv(0x02, {0x01, 0, 0, 0, 0x05});
  const Bytes before = message({big, tlv(0x04, {'x'}), tlv(0x43, {0x01, 0, 0, 0, 0}), big});
  Bytes after = before;
  EXPECT_EQ(range_guard::retag_out_of_range(after.data(), after.size()).retagged, 3u);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i] == before[i]) continue;
    ++changed;
    EXPECT_TRUE(before[i] == 0x02 || before[i] == 0x43) << i;
    EXPECT_EQ(after[i], range_guard::kRetag) << i;
  }
  EXPECT_EQ(changed, 3u);
}

TEST(RangeGuard, ALongFormLengthIsFollowed) {
  // Enough bindings that every container needs a two-byte length.
  std::vector<Bytes> values(40, tlv(0x02, {7}));
  values.push_back(tlv(0x42, {0x01, 0, 0, 0, 0}));
  Bytes data = message(values);
  ASSERT_EQ(data[1], 0x82);
  EXPECT_EQ(range_guard::retag_out_of_range(data.data(), data.size()).retagged, 1u);
  EXPECT_EQ(data[data.size() - 7], range_guard::kRetag);

  // The outer length in the one-byte long form, a value's in the four-byte one.
  const Bytes value = {0x02, 0x84, 0, 0, 0, 5, 0x01, 0, 0, 0, 0x05};
  const Bytes pdu = tlv(0xA2, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}),
                                   tlv(0x30, tlv(0x30, cat({kName, value})))}));
  const Bytes body = cat({tlv(0x02, {1}), tlv(0x04, {'p'}), pdu});
  Bytes longform = cat({Bytes{0x30, 0x81, static_cast<unsigned char>(body.size())}, body});
  EXPECT_EQ(range_guard::retag_out_of_range(longform.data(), longform.size()).retagged, 1u);
  EXPECT_EQ(longform[longform.size() - value.size()], range_guard::kRetag);
}

TEST(RangeGuard, AMessageItCannotFollowIsRefusedAsItWas) {
  const Bytes sound = message({tlv(0x02, {7}), tlv(0x02, {0x01, 0, 0, 0, 0x05})});
  std::vector<std::pair<const char*, Bytes>> cases;
  // Every truncation of a message that would otherwise be retagged.
  for (std::size_t n = 0; n < sound.size(); ++n) {
    cases.emplace_back("truncated", Bytes(sound.begin(), sound.begin() + n));
  }
  auto with = [&](std::size_t at, unsigned char byte) {
    Bytes b = sound;
    b[at] = byte;
    return b;
  };
  cases.emplace_back("outer length past the end", with(1, sound[1] + 1));
  cases.emplace_back(
      "outer length long form past the end",
      cat({Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(sound.begin() + 2, sound.end())}));
  cases.emplace_back("indefinite length",
                     cat({Bytes{0x30, 0x80}, Bytes(sound.begin() + 2, sound.end())}));
  cases.emplace_back(
      "five length bytes",
      cat({Bytes{0x30, 0x85, 0, 0, 0, 0, static_cast<unsigned char>(sound.size() - 2)},
           Bytes(sound.begin() + 2, sound.end())}));
  cases.emplace_back(
      "eight length bytes, as many as x86_64's parser reads",
      cat({Bytes{0x30, 0x88, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(sound.size() - 2)},
           Bytes(sound.begin() + 2, sound.end())}));
  cases.emplace_back("127 length bytes",
                     cat({Bytes{0x30, 0xFF}, Bytes(sound.begin() + 2, sound.end())}));
  cases.emplace_back("not a SEQUENCE", with(0, 0x31));
  cases.emplace_back("version not an INTEGER", with(2, 0x04));
  cases.emplace_back("v1 trap PDU", message({tlv(0x02, {0x01, 0, 0, 0, 0x05})}, 0xA4));
  cases.emplace_back("high tag number PDU", message({tlv(0x02, {0x01, 0, 0, 0, 0x05})}, 0xBF));
  cases.emplace_back("last value's length past its binding", with(sound.size() - 6, 6));
  cases.emplace_back("binding name not an OID", with(sound.size() - 15, 0x04));
  cases.emplace_back("community a constructed OCTET STRING", with(5, 0x24));
  cases.emplace_back("community an INTEGER", with(5, 0x02));
  // Bytes a binding's length adds after its value that start no binding.
  cases.emplace_back("stray byte after a value",
                     message({cat({tlv(0x02, {0x01, 0, 0, 0, 0x05}), Bytes{0x00}})}));
  // An Opaque whose wrapped int64 claims more than the Opaque holds, or a
  // length neither target's parser reads alike.
  cases.emplace_back(
      "wrapped length past its Opaque",
      message({Bytes{0x44, 0x03, 0x9F, 0x7A, 0x01, 0x05}, tlv(0x02, {0x01, 0, 0, 0, 0x05})}));
  cases.emplace_back("wrapped length with five length bytes",
                     message({tlv(0x44, {0x9F, 0x7A, 0x85, 0, 0, 0, 0, 0x01, 0x05}),
                              tlv(0x02, {0x01, 0, 0, 0, 0x05})}));
  cases.emplace_back(
      "wrapped length indefinite",
      message({tlv(0x44, {0x9F, 0x7A, 0x80, 0x05, 0x00, 0x00}), tlv(0x02, {0x01, 0, 0, 0, 0x05})}));
  // A binding list with a stray byte after its last binding.
  {
    Bytes list = cat({tlv(0x30, cat({kName, tlv(0x02, {0x01, 0, 0, 0, 0x05})})), Bytes{0x00}});
    const Bytes pdu =
        tlv(0xA2, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, list)}));
    cases.emplace_back("stray byte in the list",
                       tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {'p'}), pdu})));
  }
  for (const auto& [name, before] : cases) {
    SCOPED_TRACE(std::string(name) + " at " + std::to_string(before.size()) + " bytes");
    // Read through a copy of exactly `size` bytes, so that a read past the
    // end shows under the sanitizers.
    Bytes after = before;
    const range_guard::Verdict v = range_guard::retag_out_of_range(after.data(), after.size());
    EXPECT_TRUE(v.refused);
    EXPECT_EQ(v.retagged, 0u);
    EXPECT_EQ(after, before);
  }
  EXPECT_TRUE(range_guard::retag_out_of_range(nullptr, 0).refused);
}

// `content` under `tag`, its length in `count` length bytes (leading zero
// bytes as needed); 0: the shortest form.
Bytes tlv_n(unsigned char tag, const Bytes& content, std::size_t count) {
  if (count == 0) return tlv(tag, content);
  Bytes out{tag, static_cast<unsigned char>(0x80 | count)};
  for (std::size_t i = count; i-- > 0;) {
    out.push_back(i < sizeof(std::size_t) ? static_cast<unsigned char>(content.size() >> (8 * i))
                                          : 0);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

const Bytes kSeven = tlv(0x02, {7});
const Bytes kBig = tlv(0x02, {0x01, 0, 0, 0, 0x05});  // 2^32+5, which x86_64 cuts to 5

// What this target's net-snmp parser reads from a message, on a v2c session
// as a round has: each binding's type and, for the integer types, its value.
struct Parsed {
  u_char type;
  long value;
  bool operator==(const Parsed& o) const { return type == o.type && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  return os << "{0x" << std::hex << unsigned{p.type} << std::dec << ", " << p.value << "}";
}

class Parser {
 public:
  Parser() {
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.version = SNMP_VERSION_2c;
    // Opening only makes a socket; nothing is sent.
    settings.peername = const_cast<char*>("udp:127.0.0.1:9");
    handle_ = snmp_sess_open(&settings);
  }
  ~Parser() {
    if (handle_ != nullptr) snmp_sess_close(handle_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // nullopt when the parser refuses the message.
  std::optional<std::vector<Parsed>> parse(Bytes message) const {
    if (handle_ == nullptr) return std::nullopt;
    std::unique_ptr<netsnmp_pdu, decltype(&snmp_free_pdu)> pdu(
        static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu))), &snmp_free_pdu);
    if (snmp_parse(static_cast<session_list*>(handle_), snmp_sess_session(handle_), pdu.get(),
                   message.data(), message.size()) != 0) {
      return std::nullopt;
    }
    std::vector<Parsed> out;
    for (const netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) {
      const bool integer = v->type == ASN_INTEGER || v->type == ASN_COUNTER ||
                           v->type == ASN_GAUGE || v->type == ASN_TIMETICKS ||
                           v->type == ASN_UINTEGER;
      out.push_back({v->type, integer ? *v->val.integer : 0});
    }
    return out;
  }
  bool open() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// What the library makes of a message the guard let through: the sound
// INTEGER 7s as 7, every retagged value as NULL, nothing cut.
const Parsed kParsedSeven{ASN_INTEGER, 7};
const Parsed kParsedRetag{ASN_NULL, 0};

// The parts of a GetResponse whose lengths a test writes in long form.
struct Lengths {
  std::size_t message = 0, version = 0, community = 0, pdu = 0, request_id = 0, list = 0,
              binding = 0, name = 0, value = 0;
};

// A GetResponse with a sound binding, then an INTEGER of the given content
// bytes; the given lengths apply to the second binding's parts.
Bytes message_with(const Lengths& n, const Bytes& value) {
  const Bytes list = cat({tlv(0x30, cat({kName, kSeven})),
                          tlv_n(0x30,
                                cat({tlv_n(0x06, Bytes(kName.begin() + 2, kName.end()), n.name),
                                     tlv_n(0x02, value, n.value)}),
                                n.binding)});
  const Bytes pdu = tlv_n(0xA2,
                          cat({tlv_n(0x02, {0x12, 0x34}, n.request_id), tlv(0x02, {0}),
                               tlv(0x02, {0}), tlv_n(0x30, list, n.list)}),
                          n.pdu);
  return tlv_n(0x30,
               cat({tlv_n(0x02, {1}, n.version), tlv_n(0x04, {'p', 'u', 'b'}, n.community), pdu}),
               n.message);
}

TEST(RangeGuard, EveryPartsLengthInEachFormTheParsersRead) {
  const Parser parser;
  ASSERT_TRUE(parser.open());
  const std::pair<const char*, std::size_t Lengths::*> parts[] = {
      {"message", &Lengths::message},
      {"version", &Lengths::version},
      {"community", &Lengths::community},
      {"PDU", &Lengths::pdu},
      {"request-id", &Lengths::request_id},
      {"binding list", &Lengths::list},
      {"binding", &Lengths::binding},
      {"name", &Lengths::name},
      {"value", &Lengths::value}};
  // 4 length bytes is the most armhf's parser reads, 8 x86_64's.
  for (const std::size_t count : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u}) {
    for (const auto& [part, member] : parts) {
      SCOPED_TRACE(std::string(part) + " length in " + std::to_string(count) + " bytes");
      Lengths n;
      n.*member = count;
      // Left alone, this target's parser reads a sound message when its
      // long holds the length bytes.
      EXPECT_EQ(parser.parse(message_with(n, {0x07})).has_value(), count <= sizeof(long));

      const Bytes before = message_with(n, Bytes(kBig.begin() + 2, kBig.end()));
      Bytes after = before;
      const range_guard::Verdict v = range_guard::retag_out_of_range(after.data(), after.size());
      if (count <= range_guard::kMaxLengthBytes) {
        EXPECT_FALSE(v.refused);
        EXPECT_EQ(v.retagged, 1u);
        // The value is the last thing in the message.
        Bytes expected = before;
        expected[before.size() - (n.value == 0 ? kBig.size() : 2 + n.value + 5)] =
            range_guard::kRetag;
        EXPECT_EQ(after, expected);
        EXPECT_EQ(parser.parse(after), (std::vector<Parsed>{kParsedSeven, kParsedRetag}));
      } else {
        EXPECT_TRUE(v.refused);
        EXPECT_EQ(after, before);
      }
    }
  }
}

// The value-length forms of an out-of-range INTEGER, alone and beside
// others: whatever happens, no target's parser ever gets to cut it.
TEST(RangeGuard, LengthFormsOfAnOutOfRangeValue) {
  const Parser parser;
  ASSERT_TRUE(parser.open());
  const Bytes five_bytes_of_big = {0x02, 0x85, 0, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x05};
  const Bytes five_bytes_of_seven = {0x02, 0x85, 0, 0, 0, 0, 0x01, 0x07};
  struct Case {
    const char* name;
    Bytes message;
    bool refused;
    std::size_t retagged;
  };
  const Case cases[] = {
      {"2^32+5 with five length bytes", message({five_bytes_of_big}), true, 0},
      {"2^32+5 with five length bytes beside a sound value", message({kSeven, five_bytes_of_big}),
       true, 0},
      {"2^32+5 written normally beside a value with five length bytes",
       message({five_bytes_of_seven, kBig}), true, 0},
      {"2^32+5 with eight length bytes",
       message({kSeven, Bytes{0x02, 0x88, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x05}}), true,
       0},
      {"2^32+5 with nine length bytes",
       message({kSeven, Bytes{0x02, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x05}}),
       true, 0},
      {"2^32+5 with an indefinite length",
       message({kSeven, Bytes{0x02, 0x80, 0x01, 0, 0, 0, 0x05, 0, 0}}), true, 0},
      {"2^32+5 with four length bytes, leading zeros",
       message({kSeven, Bytes{0x02, 0x84, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x05}}), false, 1},
      {"2^32+5 with two length bytes, leading zero",
       message({kSeven, Bytes{0x02, 0x82, 0, 0x05, 0x01, 0, 0, 0, 0x05}}), false, 1},
      {"2^32+5 with one length byte",
       message({kSeven, Bytes{0x02, 0x81, 0x05, 0x01, 0, 0, 0, 0x05}}), false, 1},
      {"four length bytes beside 2^32+5 written normally",
       message({Bytes{0x02, 0x84, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x05}, kSeven, kBig}), false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes after = c.message;
    const range_guard::Verdict v = range_guard::retag_out_of_range(after.data(), after.size());
    EXPECT_EQ(v.refused, c.refused);
    EXPECT_EQ(v.retagged, c.retagged);
    if (v.refused) {
      EXPECT_EQ(after, c.message);
      continue;
    }
    const std::optional<std::vector<Parsed>> parsed = parser.parse(after);
    ASSERT_TRUE(parsed.has_value());
    for (const Parsed& p : *parsed) EXPECT_TRUE(p == kParsedSeven || p == kParsedRetag) << p;
  }
}

// Where a binding ends for the parser: where its value ends, and for an
// Opaque that wraps a 64-bit value, where that value ends. What lies after
// is read as the next binding, and so the guard judges it too.
TEST(RangeGuard, FramesBindingsWhereTheParserDoes) {
  const Parser parser;
  ASSERT_TRUE(parser.open());
  const Bytes hidden = tlv(0x30, cat({kName, kBig}));
  const Bytes hidden_counter = tlv(0x30, cat({kName, tlv(0x41, {0x01, 0, 0, 0, 0x05})}));
  const Bytes small = tlv(0x30, {0x06, 0x01, 0x2B, 0x02, 0x01, 0x07});  // 8 bytes
  // An Opaque int64 of the 12 bytes its parser allows, whose last 8 start a
  // binding that the enclosing binding's length carries on.
  const Bytes wrapped_start =
      cat({Bytes{0x44, 0x0C, 0x9F, 0x7A, 0x01, 0x05}, Bytes(hidden.begin(), hidden.begin() + 8)});
  const Bytes wrapped_rest(hidden.begin() + 8, hidden.end());
  auto bindings = [](const std::vector<Bytes>& raw, unsigned char community = 0x04,
                     unsigned char pdu_tag = 0xA2) {
    Bytes list;
    for (const Bytes& b : raw) list.insert(list.end(), b.begin(), b.end());
    const Bytes pdu = tlv(
        pdu_tag, cat({tlv(0x02, {0x12, 0x34}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, list)}));
    return tlv(0x30, cat({tlv(0x02, {1}), tlv(community, {'p', 'u', 'b'}), pdu}));
  };
  const Parsed int64{ASN_OPAQUE_I64, 0};
  struct Case {
    const char* name;
    Bytes message;
    std::size_t retagged;
    std::vector<Parsed> parsed;
  };
  std::vector<Case> cases = {
      {"a binding after a value, inside its binding",
       bindings({tlv(0x30, cat({kName, kSeven, hidden}))}),
       1,
       {kParsedSeven, kParsedRetag}},
      {"a Counter32 binding after a NULL, inside its binding",
       bindings({tlv(0x30, cat({kName, tlv(0x05, {}), hidden_counter}))}),
       1,
       {{ASN_NULL, 0}, kParsedRetag}},
      {"a binding after a binding that hides one",
       bindings({tlv(0x30, cat({kName, kSeven})), tlv(0x30, cat({kName, kSeven, hidden})),
                 tlv(0x30, cat({kName, kSeven}))}),
       1,
       {kParsedSeven, kParsedSeven, kParsedRetag, kParsedSeven}},
      {"a binding started inside an Opaque int64",
       bindings({tlv(0x30, cat({kName, wrapped_start, wrapped_rest}))}),
       1,
       {int64, kParsedRetag}},
      {"a whole binding inside an Opaque int64",
       bindings({tlv(0x30, cat({kName, tlv(0x44, cat({Bytes{0x9F, 0x7A, 0x01, 0x05}, small}))})),
                 tlv(0x30, cat({kName, kBig}))}),
       1,
       {int64, kParsedSeven, kParsedRetag}},
      {"an Opaque int64 with a long-form wrapped length",
       bindings({tlv(0x30, cat({kName, tlv(0x44, {0x9F, 0x7A, 0x84, 0, 0, 0, 0x01, 0x05})})),
                 tlv(0x30, cat({kName, kBig}))}),
       1,
       {int64, kParsedRetag}},
      {"an Opaque of two bytes is only an Opaque",
       bindings({tlv(0x30, cat({kName, tlv(0x44, {0x9F, 0x7A})})), tlv(0x30, cat({kName, kBig}))}),
       1,
       {{ASN_OPAQUE, 0}, kParsedRetag}},
      {"an Opaque float",
       bindings({tlv(0x30, cat({kName, tlv(0x44, {0x9F, 0x78, 0x04, 0x41, 0x20, 0, 0})})),
                 tlv(0x30, cat({kName, kBig}))}),
       1,
       {{ASN_OPAQUE_FLOAT, 0}, kParsedRetag}},
      {"UInteger32 2^32+5",
       bindings({tlv(0x30, cat({kName, tlv(0x47, {0x01, 0, 0, 0, 0x05})}))}),
       1,
       {kParsedRetag}},
  };
  // The other types net-snmp reads a community as, and the other PDUs of
  // the same layout.
  for (const unsigned char community : {0x40, 0x44, 0x45}) {
    cases.push_back({"community of another string type",
                     bindings({tlv(0x30, cat({kName, kBig}))}, community),
                     1,
                     {kParsedRetag}});
  }
  for (const unsigned char pdu : {0xA0, 0xA1, 0xA3, 0xA5, 0xA6, 0xA7, 0xA8}) {
    cases.push_back(
        {"another PDU", bindings({tlv(0x30, cat({kName, kBig}))}, 0x04, pdu), 1, {kParsedRetag}});
  }
  for (const Case& c : cases) {
    // The community's and the PDU's tag (all these lengths are short).
    SCOPED_TRACE(testing::Message()
                 << c.name << " (community 0x" << std::hex << unsigned{c.message[5]} << ", PDU 0x"
                 << unsigned{c.message[10]} << ")");
    Bytes after = c.message;
    const range_guard::Verdict v = range_guard::retag_out_of_range(after.data(), after.size());
    EXPECT_FALSE(v.refused);
    EXPECT_EQ(v.retagged, c.retagged);
    EXPECT_EQ(parser.parse(after), std::optional<std::vector<Parsed>>(c.parsed));
  }
}

}  // namespace
