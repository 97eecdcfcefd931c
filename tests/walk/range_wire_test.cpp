// Integers outside their type's 32-bit range, as they come over the wire:
// our scripted agent sends hand-encoded answers (net-snmp's encoder cuts
// such values before they reach the wire) and the test checks what a round
// makes of each. Left to net-snmp's parser the targets would differ: x86_64
// takes such a value into its 64-bit long (cutting some to 32 bits), armhf
// drops the whole response. The session retags an out-of-range value before
// the parser sees it, so both refuse just that binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "record_layout.h"
#include "scripted_agent.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using standin::CallKind;
using tavrel_test::kRecordFields;
using tavrel_test::Reply;
using tavrel_test::Request;
using tavrel_test::ScriptedAgent;

// Just enough BER to write one GetResponse by hand.
std::string tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else {
    out += static_cast<char>(0x82);
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xFF);
  }
  return out + content;
}

std::string ber_integer(long long v) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  while (bytes.size() > 1) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80))) {
      bytes.erase(0, 1);
    } else {
      break;
    }
  }
  return tlv(0x02, bytes);
}

std::string ber_oid(const Oid& name) {
  std::string body(1, static_cast<char>(name[0] * 40 + name[1]));
  for (std::size_t i = 2; i < name.size(); ++i) {
    std::string part(1, static_cast<char>(name[i] & 0x7F));
    for (unsigned long v = name[i] >> 7; v != 0; v >>= 7) {
      part.insert(part.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    }
    body += part;
  }
  return tlv(0x06, body);
}

// A GetResponse to `request` with (name, encoded value) bindings.
std::string response(const Request& request,
                     const std::vector<std::pair<Oid, std::string>>& bindings) {
  std::string list;
  for (const auto& [name, value] : bindings) list += tlv(0x30, ber_oid(name) + value);
  const std::string pdu =
      ber_integer(request.request_id) + ber_integer(0) + ber_integer(0) + tlv(0x30, list);
  return tlv(0x30, ber_integer(1) + tlv(0x04, request.community) + tlv(0xA2, pdu));
}

std::string raw(unsigned char tag, std::initializer_list<unsigned char> content) {
  return tlv(tag, std::string(content.begin(), content.end()));
}

enum class Outcome { Stored, Kept, Dropped };

struct Case {
  const char* name;
  std::string value;  // the encoded value of the binding
  Outcome x86_64;
  Outcome armhf;
  float stored;  // when stored
};

TEST(RangeOnTheWire, AnOutOfRangeIntegerIsRefusedAlikeOnEachTarget) {
  const Outcome kept = Outcome::Kept;
  const Case cases[] = {
      {"INTEGER 2^31-1", raw(0x02, {0x7F, 0xFF, 0xFF, 0xFF}), Outcome::Stored, Outcome::Stored,
       2147483648.0f},
      {"INTEGER -2^31", raw(0x02, {0x80, 0, 0, 0}), Outcome::Stored, Outcome::Stored,
       -2147483648.0f},
      // In range but five bytes long: nothing to refuse, so it reaches
      // net-snmp as sent, and armhf's 32-bit long cannot take five bytes.
      {"INTEGER -2^31 in five bytes", raw(0x02, {0xFF, 0x80, 0, 0, 0}), Outcome::Stored,
       Outcome::Dropped, -2147483648.0f},
      {"INTEGER 2^31", raw(0x02, {0x00, 0x80, 0, 0, 0}), kept, kept, 0},
      {"INTEGER 2^32-1", raw(0x02, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), kept, kept, 0},
      {"INTEGER 2^32+2^31+5", raw(0x02, {0x01, 0x80, 0, 0, 0x05}), kept, kept, 0},
      // Values x86_64's parser would cut to 32 bits.
      {"INTEGER 2^32+5", raw(0x02, {0x01, 0, 0, 0, 0x05}), kept, kept, 0},
      {"INTEGER -2^31-1", raw(0x02, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}), kept, kept, 0},
      {"INTEGER 2^63-1", raw(0x02, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kept, kept,
       0},
      {"Counter32 2^32-1 with a leading zero byte", raw(0x41, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
       Outcome::Stored, Outcome::Stored, 4294967296.0f},
      {"Counter32 one byte 0xFF", raw(0x41, {0xFF}), Outcome::Stored, Outcome::Stored, 255.0f},
      {"Counter32 2^32+5", raw(0x41, {0x01, 0, 0, 0, 0x05}), kept, kept, 0},
      {"Counter32 negative in five bytes", raw(0x41, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kept, kept,
       0},
      {"Gauge32 2^32+2^31+5", raw(0x42, {0x01, 0x80, 0, 0, 0x05}), kept, kept, 0},
      {"Gauge32 2^32 in nine bytes", raw(0x42, {0, 0, 0, 0, 1, 0, 0, 0, 0}), kept, kept, 0},
      {"TimeTicks 2^32+5", raw(0x43, {0x01, 0, 0, 0, 0x05}), kept, kept, 0},
      // In range but six bytes long: reaches net-snmp as sent, as above.
      {"TimeTicks 2^32-1 in six bytes", raw(0x43, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), Outcome::Stored,
       Outcome::Dropped, 4294967296.0f},
      {"INTEGER 2^64+5 in nine bytes", raw(0x02, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05}), kept, kept, 0},
      {"INTEGER -2^63 in nine bytes", raw(0x02, {0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), kept, kept, 0},
  };
  const bool wide = sizeof(long) == 8;
  const auto& target = kRecordFields[0];
  const auto& other = kRecordFields[1];
  ASSERT_EQ(target.kind, tavrel_test::FieldKind::kFloat);
  ASSERT_EQ(other.kind, tavrel_test::FieldKind::kFloat);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    // The value under test, a sound INTEGER 7 in another field, then the end.
    ScriptedAgent agent([&](const Request& request, int) {
      Reply r;
      r.raw = response(request, {{under_root(target.suffix), c.value},
                                 {under_root(other.suffix), ber_integer(7)},
                                 {under_root("99"), raw(0x82, {})}});
      return r;
    });
    Json::Value app = app_setting("public", 300);
    app["retries"] = 0;
    auto device = make_device(11, agent.address(), app);
    const std::vector<unsigned char> before = pattern_record(9);
    preload(*device, before);

    StderrCapture err;
    device->do_sample();
    const std::string errors = err.take();
    const std::vector<unsigned char> after = bytes_of(device->data_);
    float got = 0.0f;
    std::memcpy(&got, after.data() + target.offset, sizeof got);

    const Outcome expected = wide ? c.x86_64 : c.armhf;
    switch (expected) {
      case Outcome::Stored:
        EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
        EXPECT_EQ(got, c.stored);
        break;
      case Outcome::Kept:
        // The binding is refused, the rest of the response is used.
        EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
        EXPECT_TRUE(std::equal(after.begin() + target.offset, after.begin() + target.offset + 4,
                               before.begin() + target.offset))
            << "stored " << got;
        break;
      case Outcome::Dropped:
        // net-snmp refuses the whole response: the round times out.
        EXPECT_EQ(count_calls(*device, CallKind::SendSP), 0u);
        // Restoring the record re-stamped it: compare up to the time stamp.
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 1104, before.begin()));
        EXPECT_EQ(errors, walk_failed(agent.address(), 2, -1));
        break;
    }
    if (expected != Outcome::Dropped) {
      float seven = 0.0f;
      std::memcpy(&seven, after.data() + other.offset, sizeof seven);
      EXPECT_EQ(seven, 7.0f);
      EXPECT_EQ(errors, "");
    }
    EXPECT_TRUE(agent.errors().empty());
  }
}

}  // namespace
