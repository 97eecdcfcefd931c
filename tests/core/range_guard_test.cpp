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

#include "ber_writer.h"
#include "range_guard.h"

namespace {

using Bytes = std::vector<unsigned char>;

namespace ber = tavrel_test::ber;

// `content` under `tag`, its length in `count` length bytes (leading zero
// bytes as needed). 0: the shortest form below 128 bytes and two length
// bytes from 128 on, the form these cases were written in. A byte vector,
// as the guard rewrites a message in place.
Bytes tlv_n(unsigned char tag, const Bytes& content, std::size_t count) {
  if (count == 0 && content.size() >= 0x80) count = 2;
  const std::string out = ber::tlv(tag, std::string(content.begin(), content.end()), count);
  return Bytes(out.begin(), out.end());
}

Bytes tlv(unsigned char tag, const Bytes& content) { return tlv_n(tag, content, 0); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kName = tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x07});

// A GetResponse PDU whose bindings carry the given encoded values.
Bytes pdu_of(const std::vector<Bytes>& values, unsigned char pdu_tag = 0xA2) {
  Bytes list;
  for (const Bytes& v : values) {
    const Bytes b = tlv(0x30, cat({kName, v}));
    list.insert(list.end(), b.begin(), b.end());
  }
  return tlv(pdu_tag,
             cat({tlv(0x02, {0x12, 0x34}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, list)}));
}

// The two ways a PDU reaches the guard: in a whole v2c message, or as the
// plaintext scoped PDU of a v3 one.
enum class Framing { kMessage, kScoped };
constexpr Framing kFramings[] = {Framing::kMessage, Framing::kScoped};

const char* name_of(Framing f) { return f == Framing::kMessage ? "v2c message" : "scoped PDU"; }

Bytes framed(Framing f, const Bytes& pdu) {
  if (f == Framing::kMessage)
    return tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {'p', 'u', 'b'}), pdu}));
  return tlv(0x30, cat({tlv(0x04, {0x80, 0, 0x1F, 0x88, 0x04}), tlv(0x04, {'c'}), pdu}));
}

range_guard::Verdict guard(Framing f, Bytes& data) {
  return f == Framing::kMessage ? range_guard::retag_out_of_range(data.data(), data.size())
                                : range_guard::retag_scoped_pdu(data.data(), data.size());
}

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

  using Pdu = std::unique_ptr<netsnmp_pdu, decltype(&snmp_free_pdu)>;

  // The PDU as the library reads it: a v2c message as a session's parse
  // does, a scoped PDU as a v3 one's plaintext. Null when it refuses.
  Pdu read(Framing f, Bytes data) const {
    Pdu pdu(static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu))), &snmp_free_pdu);
    if (handle_ == nullptr || pdu == nullptr) return Pdu(nullptr, &snmp_free_pdu);
    bool ok = false;
    if (f == Framing::kMessage) {
      ok = snmp_parse(static_cast<session_list*>(handle_), snmp_sess_session(handle_), pdu.get(),
                      data.data(), data.size()) == 0;
    } else {
      pdu->contextEngineID = static_cast<u_char*>(std::calloc(1, SNMP_MAX_ENG_SIZE));
      pdu->contextEngineIDLen = SNMP_MAX_ENG_SIZE;
      std::size_t left = data.size();
      u_char* at = snmpv3_scopedPDU_parse(pdu.get(), data.data(), &left);
      ok = at != nullptr && snmp_pdu_parse(pdu.get(), at, &left) == 0;
    }
    return ok ? std::move(pdu) : Pdu(nullptr, &snmp_free_pdu);
  }

  // nullopt when the parser refuses the message.
  std::optional<std::vector<Parsed>> parse(Bytes message, Framing f = Framing::kMessage) const {
    const Pdu pdu = read(f, std::move(message));
    if (pdu == nullptr) return std::nullopt;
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

// A GetResponse whose bindings carry the given encoded values.
Bytes message(const std::vector<Bytes>& values, unsigned char pdu_tag = 0xA2) {
  return framed(Framing::kMessage, pdu_of(values, pdu_tag));
}

struct ValueCase {
  const char* name;
  Bytes value;
  bool retagged;
};

TEST(RangeGuard, EachIntegerTagAtEachLengthAroundTheLimits) {
  const Parser parser;
  ASSERT_TRUE(parser.open());
  const Bytes ten_bytes = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const ValueCase cases[] = {
      {"INTEGER 4 bytes 2^31-1", tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF}), false},
      {"INTEGER 4 bytes -2^31", tlv(0x02, {0x80, 0, 0, 0}), false},
      {"INTEGER 2 bytes 5, padded", tlv(0x02, {0x00, 0x05}), false},
      {"INTEGER 4 bytes -1, padded", tlv(0x02, {0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"INTEGER 5 bytes 2^31", tlv(0x02, {0x00, 0x80, 0, 0, 0}), true},
      // In range but longer than armhf's long: x86_64 would store it,
      // armhf drop the whole response.
      {"INTEGER 5 bytes 5, padded", tlv(0x02, {0, 0, 0, 0, 0x05}), true},
      {"INTEGER 5 bytes 2^31-1, padded", tlv(0x02, {0x00, 0x7F, 0xFF, 0xFF, 0xFF}), true},
      {"INTEGER 5 bytes -2^31, padded", tlv(0x02, {0xFF, 0x80, 0, 0, 0}), true},
      {"INTEGER 8 bytes -5, padded", tlv(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}),
       true},
      {"INTEGER 8 bytes -1, padded", tlv(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       true},
      {"INTEGER 9 bytes 5, padded", tlv(0x02, {0, 0, 0, 0, 0, 0, 0, 0, 0x05}), true},
      {"INTEGER 5 bytes -2^31-1", tlv(0x02, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}), true},
      {"INTEGER 5 bytes 2^32+5", tlv(0x02, {0x01, 0, 0, 0, 0x05}), true},
      {"INTEGER 8 bytes 2^63-1", tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"INTEGER 9 bytes 2^64+5", tlv(0x02, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05}), true},
      {"INTEGER 9 bytes -2^63", tlv(0x02, {0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), true},
      // Longer than either target's long: refused just as well.
      {"INTEGER 10 bytes", tlv(0x02, ten_bytes), true},
      {"INTEGER 200 bytes of zeros", tlv(0x02, Bytes(200, 0)), true},
      {"Counter32 4 bytes 2^32-1", tlv(0x41, {0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"Counter32 1 byte 0xFF", tlv(0x41, {0xFF}), false},
      {"Counter32 5 bytes 2^32-1", tlv(0x41, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"Counter32 5 bytes 5, padded", tlv(0x41, {0, 0, 0, 0, 0x05}), false},
      {"Counter32 5 bytes 2^32", tlv(0x41, {0x01, 0, 0, 0, 0}), true},
      {"Counter32 5 bytes negative", tlv(0x41, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"Counter32 6 bytes 5, padded", tlv(0x41, {0, 0, 0, 0, 0, 0x05}), true},
      {"Counter32 9 bytes 5, padded", tlv(0x41, {0, 0, 0, 0, 0, 0, 0, 0, 0x05}), true},
      {"Counter32 10 bytes", tlv(0x41, ten_bytes), true},
      {"Gauge32 5 bytes 2^32+2^31+5", tlv(0x42, {0x01, 0x80, 0, 0, 0x05}), true},
      {"Gauge32 9 bytes 7, padded", tlv(0x42, {0, 0, 0, 0, 0, 0, 0, 0, 7}), true},
      {"Gauge32 9 bytes 2^32", tlv(0x42, {0, 0, 0, 0, 1, 0, 0, 0, 0}), true},
      {"TimeTicks 5 bytes 2^32+5", tlv(0x43, {0x01, 0, 0, 0, 0x05}), true},
      {"TimeTicks 6 bytes 2^32-1, padded", tlv(0x43, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"UInteger32 5 bytes 2^32+5", tlv(0x47, {0x01, 0, 0, 0, 0x05}), true},
      {"UInteger32 5 bytes 2^32-1", tlv(0x47, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"UInteger32 6 bytes 7, padded", tlv(0x47, {0, 0, 0, 0, 0, 7}), true},
      {"Counter64 5 bytes, not ours to judge", tlv(0x46, {0x01, 0, 0, 0, 0x05}), false},
      {"OCTET STRING 5 bytes", tlv(0x04, {0x01, 0, 0, 0, 0x05}), false},
      {"Opaque 5 bytes", tlv(0x44, {0x01, 0, 0, 0, 0x05}), false},
  };
  for (const Framing f : kFramings) {
    for (const ValueCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in a " + name_of(f));
      // The value between two sound ones, so only its tag may move.
      const Bytes before = framed(f, pdu_of({tlv(0x02, {7}), c.value, tlv(0x41, {9})}));
      Bytes after = before;
      const range_guard::Verdict v = guard(f, after);
      EXPECT_FALSE(v.refused);
      EXPECT_EQ(v.retagged, c.retagged ? 1u : 0u);
      ASSERT_EQ(after.size(), before.size());
      Bytes expected = before;
      if (c.retagged) {
        const Bytes tail = cat({c.value, tlv(0x30, cat({kName, tlv(0x41, {9})}))});
        expected[before.size() - tail.size()] = range_guard::kRetag;
      }
      EXPECT_EQ(after, expected);
      // Whatever is left for it, this target's parser reads the whole PDU:
      // what it reads on one target it reads on the other.
      const std::optional<std::vector<Parsed>> parsed = parser.parse(after, f);
      ASSERT_TRUE(parsed.has_value());
      ASSERT_EQ(parsed->size(), 3u);
      EXPECT_EQ((*parsed)[0], kParsedSeven);
      if (c.retagged) {
        EXPECT_EQ((*parsed)[1], kParsedRetag);
      }
      EXPECT_EQ((*parsed)[2], (Parsed{ASN_COUNTER, 9}));
    }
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

const Bytes kSeven = tlv(0x02, {7});
const Bytes kBig = tlv(0x02, {0x01, 0, 0, 0, 0x05});  // 2^32+5, which x86_64 cuts to 5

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

// The integers of the message itself the parser reads into its long: five
// content bytes fit x86_64's alone, which would then take 2^32+2 as 2 or a
// request id of id+2^32 as id. Refused whole, in both framings.
TEST(RangeGuard, AMessageIntegerOfMoreThanFourBytesIsRefusedWhole) {
  const Parser parser;
  ASSERT_TRUE(parser.open());
  const Bytes binding = tlv(0x30, cat({kName, kSeven}));
  const Bytes four = {0x00, 0x00, 0x00, 0x01};
  const Bytes five = {0x00, 0x00, 0x00, 0x00, 0x01};
  const Bytes five_big = {0x01, 0x00, 0x00, 0x00, 0x02};
  struct Case {
    const char* name;
    Bytes version, request_id, error_status, error_index;
    bool refused;
  };
  const Case cases[] = {
      {"each in four bytes", four, four, four, four, false},
      {"each in one byte", {1}, {0x12}, {0}, {0}, false},
      {"version in five bytes", five, {0x12}, {0}, {0}, true},
      {"request id in five bytes", {1}, five, {0}, {0}, true},
      {"request id 2^32+2", {1}, five_big, {0}, {0}, true},
      {"error-status in five bytes", {1}, {0x12}, five, {0}, true},
      {"error-status 2^32+2", {1}, {0x12}, five_big, {0}, true},
      {"error-index in five bytes", {1}, {0x12}, {0}, five, true},
      {"error-index in nine bytes", {1}, {0x12}, {0}, Bytes(9, 0), true},
  };
  for (const Framing f : kFramings) {
    for (const Case& c : cases) {
      // The scoped PDU has no version of its own.
      if (f == Framing::kScoped && c.version != Bytes{1} && c.version != four) continue;
      SCOPED_TRACE(std::string(c.name) + " in a " + name_of(f));
      const Bytes pdu =
          tlv(0xA2, cat({tlv(0x02, c.request_id), tlv(0x02, c.error_status),
                         tlv(0x02, c.error_index), tlv(0x30, cat({binding, binding}))}));
      const Bytes before = f == Framing::kMessage
                               ? tlv(0x30, cat({tlv(0x02, c.version), tlv(0x04, {'p'}), pdu}))
                               : framed(f, pdu);
      Bytes after = before;
      const range_guard::Verdict v = guard(f, after);
      EXPECT_EQ(v.refused, c.refused);
      EXPECT_EQ(v.retagged, 0u);
      EXPECT_EQ(after, before);
      if (!c.refused) {
        EXPECT_EQ(parser.parse(after, f), (std::vector<Parsed>{kParsedSeven, kParsedSeven}));
      }
    }
  }
}

// An OID's content bytes, from its sub-identifiers as BER writes them; the
// first byte carries the first two arcs. A sub-identifier is written in as
// many 7-bit groups as `groups` says (0: as few as it needs), so that
// padded forms can be written too.
Bytes oid_content(const std::vector<std::uint64_t>& subs, std::size_t groups = 0) {
  Bytes out;
  for (const std::uint64_t sub : subs) {
    std::size_t n = 1;
    while (n < 10 && (sub >> (7 * n)) != 0) ++n;
    n = std::max(n, groups);
    for (std::size_t i = n; i-- > 0;) {
      const auto group = static_cast<unsigned char>(i < 10 ? (sub >> (7 * i)) & 0x7F : 0);
      out.push_back(static_cast<unsigned char>(group | (i != 0 ? 0x80 : 0)));
    }
  }
  return out;
}

// A sub-identifier of 2^32 or more, in a binding's name or in an OBJECT
// IDENTIFIER value: x86_64's parser drops the message, armhf's 32-bit oid
// wraps the sub-identifier and keeps it. Refused whole, in both framings;
// below 2^32 both read it alike.
TEST(RangeGuard, ASubIdentifierOfTwoToTheThirtyTwoOrMoreIsRefusedWhole) {
  const Parser parser;
  ASSERT_TRUE(parser.open());
  const std::uint64_t kTop = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    Bytes content;
    bool refused;
    // When let through, the OID the parser reads.
    std::vector<oid> reads;
    // Left unguarded, armhf's parser reads the message and x86_64's drops it.
    bool split;
  };
  const Case cases[] = {
      {"2^32-1 last", oid_content({43, 6, 1, kTop}), false, {1, 3, 6, 1, kTop}, false},
      {"2^32-1 in the middle", oid_content({43, 6, kTop, 5}), false, {1, 3, 6, kTop, 5}, false},
      {"1 padded with 0x80 bytes", oid_content({43, 6, 1}, 8), false, {1, 3, 6, 1}, false},
      {"1 padded past 64 bits", oid_content({43, 6, 1}, 11), false, {1, 3, 6, 1}, false},
      {"first two arcs in a first sub-identifier of 2^32-1",
       oid_content({kTop, 7}),
       false,
       {2, kTop - 80, 7},
       false},
      {"2^32 last", oid_content({43, 6, 1, kTop + 1}), true, {}, true},
      {"2^32 in the middle", oid_content({43, 6, kTop + 1, 5}), true, {}, true},
      {"2^32+5, which armhf reads as 5", oid_content({43, 6, kTop + 6}), true, {}, true},
      {"2^63", oid_content({43, 6, std::uint64_t{1} << 63}), true, {}, true},
      // A sub-identifier of 2^32 or more all the same.
      {"2^70, which either target wraps to 0",
       cat({oid_content({43, 6}), Bytes{0x81}, Bytes(9, 0x80), Bytes{0x00}}),
       true,
       {},
       false},
      {"a first sub-identifier of 2^32", oid_content({kTop + 1, 7}), true, {}, true},
      {"a first sub-identifier of 2^32+43", oid_content({kTop + 44, 7}), true, {}, true},
  };
  for (const Framing f : kFramings) {
    for (const bool in_value : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (in_value ? " in a value" : " in a name") + " of a " +
                     name_of(f));
        const Bytes name = in_value ? kName : tlv(0x06, c.content);
        const Bytes value = in_value ? tlv(0x06, c.content) : kSeven;
        auto with_first = [&](const Bytes& first) {
          const Bytes list = cat({tlv(0x30, cat({kName, first})), tlv(0x30, cat({name, value}))});
          return framed(
              f, tlv(0xA2, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, list)})));
        };
        const Bytes before = with_first(kBig);
        Bytes after = before;
        const range_guard::Verdict v = guard(f, after);
        EXPECT_EQ(v.refused, c.refused);
        if (c.refused) {
          EXPECT_EQ(after, before);
          // What the guard keeps from this target's parser.
          EXPECT_EQ(parser.read(f, with_first(kSeven)) != nullptr, !c.split || sizeof(oid) == 4);
          continue;
        }
        EXPECT_EQ(v.retagged, 1u);
        const Parser::Pdu pdu = parser.read(f, after);
        ASSERT_NE(pdu, nullptr);
        const netsnmp_variable_list* second = pdu->variables->next_variable;
        ASSERT_NE(second, nullptr);
        const std::vector<oid> read =
            in_value ? std::vector<oid>(second->val.objid,
                                        second->val.objid + second->val_len / sizeof(oid))
                     : std::vector<oid>(second->name, second->name + second->name_length);
        EXPECT_EQ(read, c.reads);
      }
    }
  }
}
// The scoped PDU's own framing: what lies after its SEQUENCE (the rest of
// a message under authNoPriv, a decrypted buffer's padding under authPriv)
// is never read, and what the SEQUENCE holds must lie inside it.
TEST(RangeGuard, AScopedPduIsReadInsideItsSequence) {
  const Parser parser;
  ASSERT_TRUE(parser.open());
  const Bytes pdu = pdu_of({kSeven, kBig});
  const Bytes engine = tlv(0x04, {0x80, 0, 0x1F, 0x88, 0x04});
  const Bytes context = tlv(0x04, {'c'});
  const Bytes sound = framed(Framing::kScoped, pdu);
  // Its SEQUENCE's length one short, so that the PDU's last byte lies past it.
  Bytes short_sequence = sound;
  short_sequence[1] = static_cast<unsigned char>(short_sequence[1] - 1);
  struct Case {
    const char* name;
    Bytes data;
    bool refused;
  };
  std::vector<Case> cases = {
      {"padding after the SEQUENCE", cat({sound, Bytes(7, 0x00)}), false},
      {"an out-of-range value after the SEQUENCE", cat({sound, tlv(0x30, cat({kName, kBig}))}),
       false},
      {"bytes inside the SEQUENCE after the PDU",
       tlv(0x30, cat({engine, context, pdu, Bytes{0x02, 0x01}})), false},
      {"empty context strings", tlv(0x30, cat({tlv(0x04, {}), tlv(0x04, {}), pdu})), false},
      {"context engine id under another string type",
       tlv(0x30, cat({tlv(0x40, {1, 2, 3, 4}), context, pdu})), false},
      {"context name under another string type", tlv(0x30, cat({engine, tlv(0x45, {'c'}), pdu})),
       false},
      {"context name an Opaque", tlv(0x30, cat({engine, tlv(0x44, {'c'}), pdu})), false},
      {"the PDU's last byte past the SEQUENCE", short_sequence, true},
      {"the context name past the SEQUENCE",
       cat({Bytes{0x30, static_cast<unsigned char>(engine.size() + 1)}, engine, context, pdu}),
       true},
      {"no PDU", tlv(0x30, cat({engine, context})), true},
      {"no context name", tlv(0x30, cat({engine, pdu})), true},
      {"context engine id an INTEGER", tlv(0x30, cat({tlv(0x02, {1}), context, pdu})), true},
      {"context engine id a constructed OCTET STRING",
       tlv(0x30, cat({tlv(0x24, {}), context, pdu})), true},
      {"not a SEQUENCE", tlv(0x31, cat({engine, context, pdu})), true},
      {"a v1 trap PDU", framed(Framing::kScoped, pdu_of({kBig}, 0xA4)), true},
      {"a whole v2c message", message({kSeven, kBig}), true},
  };
  for (std::size_t n = 0; n < sound.size(); ++n) {
    cases.push_back({"truncated", Bytes(sound.begin(), sound.begin() + n), true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.data.size()) + " bytes");
    // A copy of exactly its size, so that a read past the end shows under
    // the sanitizers.
    Bytes after = c.data;
    const range_guard::Verdict v = range_guard::retag_scoped_pdu(after.data(), after.size());
    EXPECT_EQ(v.refused, c.refused);
    if (c.refused) {
      EXPECT_EQ(v.retagged, 0u);
      EXPECT_EQ(after, c.data);
      continue;
    }
    EXPECT_EQ(v.retagged, 1u);
    // Only the one tag moved, and the library reads what is left.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != c.data[i];
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(parser.parse(after, Framing::kScoped),
              (std::vector<Parsed>{kParsedSeven, kParsedRetag}));
  }
  EXPECT_TRUE(range_guard::retag_scoped_pdu(nullptr, 0).refused);
}

// The parts of a v3 message's header, as content bytes.
struct V3Parts {
  Bytes version{3};
  Bytes id{0x12, 0x34};
  Bytes max_size{0x05, 0xDC};
  Bytes flags{0x01};
  Bytes model{3};
  Bytes boots{1};
  Bytes time{0x01, 0x00};
  // Each as a whole TLV, so that a test can give a length in another form.
  Bytes global_tail;   // after msgSecurityModel, inside msgGlobalData
  Bytes params_tail;   // after privParams, inside the USM's SEQUENCE
  Bytes wrapper_tail;  // after the USM's SEQUENCE, inside its OCTET STRING
  std::size_t engine_length_bytes = 0;
  std::optional<Bytes> data;  // msgData; a scoped PDU when not given
};

Bytes v3_message(const V3Parts& p) {
  const Bytes global = tlv(0x30, cat({tlv(0x02, p.id), tlv(0x02, p.max_size), tlv(0x04, p.flags),
                                      tlv(0x02, p.model), p.global_tail}));
  const Bytes params =
      tlv(0x30, cat({tlv_n(0x04, {0x80, 0, 0x1F, 0x88, 0x04}, p.engine_length_bytes),
                     tlv(0x02, p.boots), tlv(0x02, p.time), tlv(0x04, {'u'}),
                     tlv(0x04, Bytes(12, 0xAA)), tlv(0x04, Bytes(8, 0x55)), p.params_tail}));
  const Bytes data = p.data ? *p.data : framed(Framing::kScoped, pdu_of({kSeven}));
  return tlv(0x30,
             cat({tlv(0x02, p.version), global, tlv(0x04, cat({params, p.wrapper_tail})), data}));
}

TEST(RangeGuard, AV3HeaderIsReadableWhenItsIntegersFitFourBytes) {
  const Bytes five = {0, 0, 0, 0, 1};
  const Bytes four = {0x7F, 0xFF, 0xFF, 0xFF};
  auto with = [](auto&& change) {
    V3Parts p;
    change(p);
    return v3_message(p);
  };
  struct Case {
    const char* name;
    Bytes message;
    bool readable;
  };
  std::vector<Case> cases = {
      {"authNoPriv", v3_message({}), true},
      {"noAuthNoPriv", with([](V3Parts& p) { p.flags = {0x04}; }), true},
      {"authPriv, encrypted data", with([](V3Parts& p) {
         p.flags = {0x03};
         p.data = tlv(0x04, Bytes(16, 0x5A));
       }),
       true},
      {"authPriv, encrypted data's length in four length bytes", with([](V3Parts& p) {
         p.flags = {0x03};
         p.data = tlv_n(0x04, Bytes(16, 0x5A), 4);
       }),
       true},
      {"authPriv, encrypted data's length in five length bytes", with([](V3Parts& p) {
         p.flags = {0x03};
         p.data = tlv_n(0x04, Bytes(16, 0x5A), 5);
       }),
       false},
      {"authPriv, data not an OCTET STRING", with([](V3Parts& p) { p.flags = {0x03}; }), false},
      // Without privacy the plaintext is retag_scoped_pdu's to judge.
      {"authNoPriv, data not a scoped PDU",
       with([](V3Parts& p) { p.data = tlv(0x04, Bytes(16, 0x5A)); }), true},
      {"integers in four bytes",
       with([&](V3Parts& p) { p.version = p.id = p.max_size = p.model = p.boots = p.time = four; }),
       true},
      {"msgVersion in five bytes", with([&](V3Parts& p) { p.version = five; }), false},
      {"msgID in five bytes", with([&](V3Parts& p) { p.id = five; }), false},
      {"msgMaxSize in five bytes", with([&](V3Parts& p) { p.max_size = five; }), false},
      {"msgSecurityModel in five bytes", with([&](V3Parts& p) { p.model = five; }), false},
      {"boots in five bytes", with([&](V3Parts& p) { p.boots = five; }), false},
      {"time in five bytes", with([&](V3Parts& p) { p.time = five; }), false},
      {"time 2^32+5", with([](V3Parts& p) {
         p.time = {0x01, 0, 0, 0, 0x05};
       }),
       false},
      {"msgFlags of two bytes", with([](V3Parts& p) {
         p.flags = {0x01, 0x00};
       }),
       false},
      {"engine id length in four length bytes", with([](V3Parts& p) { p.engine_length_bytes = 4; }),
       true},
      {"engine id length in five length bytes", with([](V3Parts& p) { p.engine_length_bytes = 5; }),
       false},
      {"a stray byte in msgGlobalData", with([](V3Parts& p) { p.global_tail = {0x00}; }), false},
      {"a seventh USM field", with([](V3Parts& p) { p.params_tail = tlv(0x04, {}); }), false},
      {"a stray byte after the USM's SEQUENCE", with([](V3Parts& p) { p.wrapper_tail = {0x00}; }),
       false},
  };
  const Bytes sound = v3_message({});
  for (std::size_t n = 0; n < sound.size(); ++n) {
    cases.push_back({"truncated", Bytes(sound.begin(), sound.begin() + n), false});
  }
  {
    Bytes b = sound;
    b[2] = 0x04;  // msgVersion not an INTEGER
    cases.push_back({"msgVersion an OCTET STRING", b, false});
  }
  cases.push_back({"a v2c message", message({kSeven}), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.message.size()) + " bytes");
    // A copy of exactly its size, so that a read past the end shows under
    // the sanitizers.
    const Bytes data = c.message;
    EXPECT_EQ(range_guard::v3_header_readable(data.data(), data.size()), c.readable);
  }
  EXPECT_FALSE(range_guard::v3_header_readable(nullptr, 0));
}
}  // namespace
