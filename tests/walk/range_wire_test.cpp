// Integers outside their type's 32-bit range, or in more bytes than armhf's
// 32-bit long takes, as they come over the wire: our scripted agent sends
// hand-encoded answers (net-snmp's encoder writes neither) and the test
// checks what a round makes of each. Left to net-snmp's parser the targets
// would differ: x86_64 takes such a value into its 64-bit long (cutting some
// to 32 bits), armhf drops the whole response. The session retags an out-of-range value before
// the parser sees it, so both refuse just that binding. A response whose
// lengths or framing the two targets' parsers would read differently is
// refused whole, alike on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ber_writer.h"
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

namespace ber = tavrel_test::ber;

// The long form in two bytes from 128 bytes on, as these answers have always
// been framed: one of them is 128 bytes long.
std::string tlv(unsigned char tag, const std::string& content) {
  return ber::tlv(tag, content, content.size() < 0x80 ? 0 : 2);
}

// A GetResponse to `request` with (name, encoded value) bindings.
std::string response(const Request& request,
                     const std::vector<std::pair<Oid, std::string>>& bindings) {
  std::string list;
  for (const auto& [name, value] : bindings) list += ber::binding(name, value);
  const std::string pdu =
      ber::integer(request.request_id) + ber::integer(0) + ber::integer(0) + tlv(0x30, list);
  return tlv(0x30, ber::integer(1) + tlv(0x04, request.community) + tlv(0xA2, pdu));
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
      {"INTEGER 2^31-1", ber::raw(0x02, {0x7F, 0xFF, 0xFF, 0xFF}), Outcome::Stored, Outcome::Stored,
       2147483648.0f},
      {"INTEGER -2^31", ber::raw(0x02, {0x80, 0, 0, 0}), Outcome::Stored, Outcome::Stored,
       -2147483648.0f},
      {"INTEGER 5 in two bytes", ber::raw(0x02, {0x00, 0x05}), Outcome::Stored, Outcome::Stored,
       5.0f},
      // In range but more than four bytes long, which armhf's 32-bit long
      // cannot take: refused on x86_64 too.
      {"INTEGER -2^31 in five bytes", ber::raw(0x02, {0xFF, 0x80, 0, 0, 0}), kept, kept, 0},
      {"INTEGER 5 in five bytes", ber::raw(0x02, {0, 0, 0, 0, 0x05}), kept, kept, 0},
      {"INTEGER -5 in eight bytes",
       ber::raw(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}), kept, kept, 0},
      {"Counter32 5 in six bytes", ber::raw(0x41, {0, 0, 0, 0, 0, 0x05}), kept, kept, 0},
      {"Counter32 5 in nine bytes", ber::raw(0x41, {0, 0, 0, 0, 0, 0, 0, 0, 0x05}), kept, kept, 0},
      {"INTEGER 2^31", ber::raw(0x02, {0x00, 0x80, 0, 0, 0}), kept, kept, 0},
      {"INTEGER 2^32-1", ber::raw(0x02, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), kept, kept, 0},
      {"INTEGER 2^32+2^31+5", ber::raw(0x02, {0x01, 0x80, 0, 0, 0x05}), kept, kept, 0},
      // Values x86_64's parser would cut to 32 bits.
      {"INTEGER 2^32+5", ber::raw(0x02, {0x01, 0, 0, 0, 0x05}), kept, kept, 0},
      {"INTEGER -2^31-1", ber::raw(0x02, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}), kept, kept, 0},
      {"INTEGER 2^63-1", ber::raw(0x02, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kept,
       kept, 0},
      {"Counter32 2^32-1 with a leading zero byte", ber::raw(0x41, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
       Outcome::Stored, Outcome::Stored, 4294967296.0f},
      {"Counter32 one byte 0xFF", ber::raw(0x41, {0xFF}), Outcome::Stored, Outcome::Stored, 255.0f},
      {"Counter32 2^32+5", ber::raw(0x41, {0x01, 0, 0, 0, 0x05}), kept, kept, 0},
      {"Counter32 negative in five bytes", ber::raw(0x41, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kept,
       kept, 0},
      {"Gauge32 2^32+2^31+5", ber::raw(0x42, {0x01, 0x80, 0, 0, 0x05}), kept, kept, 0},
      {"Gauge32 2^32 in nine bytes", ber::raw(0x42, {0, 0, 0, 0, 1, 0, 0, 0, 0}), kept, kept, 0},
      {"TimeTicks 2^32+5", ber::raw(0x43, {0x01, 0, 0, 0, 0x05}), kept, kept, 0},
      {"TimeTicks 2^32-1 in six bytes", ber::raw(0x43, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), kept, kept,
       0},
      {"INTEGER 2^64+5 in nine bytes", ber::raw(0x02, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05}), kept,
       kept, 0},
      {"INTEGER -2^63 in nine bytes", ber::raw(0x02, {0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), kept, kept,
       0},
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
                                 {under_root(other.suffix), ber::integer(7)},
                                 {under_root("99"), ber::raw(0x82, {})}});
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
    // One request, for the subtree root: its answer ends the walk, or the
    // round, which makes no retries here.
    const std::vector<Request> requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].pdu_type, SNMP_MSG_GETBULK);
    EXPECT_EQ(requests[0].names, std::vector<Oid>{under_root("")});
    if (expected != Outcome::Dropped) {
      float seven = 0.0f;
      std::memcpy(&seven, after.data() + other.offset, sizeof seven);
      EXPECT_EQ(seven, 7.0f);
      EXPECT_EQ(errors, "");
    }
    EXPECT_TRUE(agent.errors().empty());
  }
}

// Bytes as they are, tag and length included.
std::string verbatim(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A GetResponse to `request` around encoded bindings, its community under
// `community_tag`, its outer length in `length_bytes` length bytes (0: the
// shortest form).
std::string response_around(const Request& request, const std::string& bindings,
                            unsigned char community_tag = 0x04, std::size_t length_bytes = 0) {
  const std::string pdu =
      ber::integer(request.request_id) + ber::integer(0) + ber::integer(0) + tlv(0x30, bindings);
  const std::string body = ber::integer(1) + tlv(community_tag, request.community) + tlv(0xA2, pdu);
  return length_bytes == 0 ? tlv(0x30, body) : ber::tlv(0x30, body, length_bytes);
}

// Lengths and framings of an out-of-range value that net-snmp reads on one
// target only, or where the binding's own length does not say where the
// parser takes the next binding to start. Each ends alike on x86_64 and
// armhf: the response refused whole, or just the value.
TEST(RangeOnTheWire, EachLengthAndFramingOfAnOutOfRangeValueEndsAlikeOnEachTarget) {
  const auto& a = kRecordFields[0];
  const auto& b = kRecordFields[1];
  const auto& c = kRecordFields[2];
  for (const auto* f : {&a, &b, &c}) ASSERT_EQ(f->kind, tavrel_test::FieldKind::kFloat);
  const Oid end = under_root("99");
  const std::string big = ber::raw(0x02, {0x01, 0, 0, 0, 0x05});  // 2^32+5, cut to 5 on x86_64
  const std::string seven = ber::integer(7);
  const std::string finish = ber::binding(end, ber::raw(0x82, {}));
  // A binding of `c` started inside an Opaque int64 (the 12 bytes its
  // parser takes, the wrapped value in the first 4) and carried on by the
  // length of the binding that holds the Opaque.
  const std::string hidden = ber::binding(under_root(c.suffix), big);
  const std::string opaque_start = std::string("\x44\x0C\x9F\x7A\x01\x05", 6) + hidden.substr(0, 8);

  struct WireCase {
    const char* name;
    std::string bindings;
    unsigned char community_tag;
    std::size_t message_length_bytes;
    Outcome outcome;  // on either target
  };
  const WireCase cases[] = {
      {"2^32+5 with five length bytes",
       ber::binding(under_root(a.suffix), seven) +
           ber::binding(under_root(b.suffix),
                        verbatim({0x02, 0x85, 0, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x05})) +
           finish,
       0x04, 0, Outcome::Dropped},
      {"2^32+5 written normally beside a value with five length bytes",
       ber::binding(under_root(a.suffix), verbatim({0x02, 0x85, 0, 0, 0, 0, 0x01, 0x07})) +
           ber::binding(under_root(b.suffix), big) + finish,
       0x04, 0, Outcome::Dropped},
      {"2^32+5 with eight length bytes, as many as x86_64 reads",
       ber::binding(under_root(a.suffix), seven) +
           ber::binding(under_root(b.suffix),
                        verbatim({0x02, 0x88, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x05})) +
           finish,
       0x04, 0, Outcome::Dropped},
      {"2^32+5 in a message whose length has five length bytes",
       ber::binding(under_root(a.suffix), seven) + ber::binding(under_root(b.suffix), big) + finish,
       0x04, 5, Outcome::Dropped},
      {"2^32+5 with four length bytes, leading zeros",
       ber::binding(under_root(a.suffix), seven) +
           ber::binding(under_root(b.suffix),
                        verbatim({0x02, 0x84, 0, 0, 0, 0x05, 0x01, 0, 0, 0, 0x05})) +
           finish,
       0x04, 0, Outcome::Kept},
      {"2^32+5 in a message whose length has four length bytes",
       ber::binding(under_root(a.suffix), seven) + ber::binding(under_root(b.suffix), big) + finish,
       0x04, 4, Outcome::Kept},
      {"2^32+5 in a binding after a value, inside that value's binding",
       tlv(0x30,
           ber::object_id(under_root(a.suffix)) + seven + ber::binding(under_root(b.suffix), big)) +
           finish,
       0x04, 0, Outcome::Kept},
      {"2^32+5 in a binding started inside an Opaque int64",
       ber::binding(under_root(a.suffix), seven) +
           tlv(0x30, ber::object_id(under_root(b.suffix)) + opaque_start + hidden.substr(8)) +
           finish,
       0x04, 0, Outcome::Kept},
      {"2^32+5 under a community tagged Opaque",
       ber::binding(under_root(a.suffix), seven) + ber::binding(under_root(b.suffix), big) + finish,
       0x44, 0, Outcome::Kept},
      {"UInteger32 2^32+5",
       ber::binding(under_root(a.suffix), seven) +
           ber::binding(under_root(b.suffix), ber::raw(0x47, {0x01, 0, 0, 0, 0x05})) + finish,
       0x04, 0, Outcome::Kept},
  };

  for (const WireCase& w : cases) {
    SCOPED_TRACE(w.name);
    standin::clear_calls();
    ScriptedAgent agent([&](const Request& request, int) {
      Reply r;
      r.raw = response_around(request, w.bindings, w.community_tag, w.message_length_bytes);
      return r;
    });
    Json::Value app = app_setting("public", 300);
    app["retries"] = 0;
    auto device = make_device(12, agent.address(), app);
    const std::vector<unsigned char> before = pattern_record(10);
    preload(*device, before);

    StderrCapture err;
    device->do_sample();
    const std::string errors = err.take();
    const std::vector<unsigned char> after = bytes_of(device->data_);
    auto field = [&](const tavrel_test::FieldRow& f) {
      float v = 0.0f;
      std::memcpy(&v, after.data() + f.offset, sizeof v);
      return v;
    };
    auto unchanged = [&](const tavrel_test::FieldRow& f) {
      return std::equal(after.begin() + f.offset, after.begin() + f.offset + 4,
                        before.begin() + f.offset);
    };
    ASSERT_NE(w.outcome, Outcome::Stored);
    if (w.outcome == Outcome::Kept) {
      // The sound value is stored, the out-of-range one refused.
      EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
      EXPECT_EQ(field(a), 7.0f);
      EXPECT_TRUE(unchanged(b)) << "stored " << field(b);
      EXPECT_TRUE(unchanged(c)) << "stored " << field(c);
      EXPECT_EQ(errors, "");
    } else {
      // Refused whole, as armhf's parser refuses it: the round times out.
      EXPECT_EQ(count_calls(*device, CallKind::SendSP), 0u);
      EXPECT_TRUE(std::equal(after.begin(), after.begin() + 1104, before.begin()));
      EXPECT_EQ(errors, walk_failed(agent.address(), 2, -1));
    }
    EXPECT_TRUE(agent.errors().empty());
  }
}

// Parts outside a binding's value that the two targets' parsers would read
// differently, left to them: a sub-identifier of 2^32 or more in a name
// (armhf wraps it, so .4294967296 would store into the field at .0; x86_64
// drops the answer), or a message integer in more than four bytes (x86_64
// takes version 1, error-status 2 from 2^32+2 and request id id+2^32 as the
// request's own id; armhf drops the answer). The session refuses such an
// answer whole on both targets; the same parts in four bytes, or a
// sub-identifier of 2^32-1, are read alike.
TEST(RangeOnTheWire, AnAnswerTheTargetsWouldFrameDifferentlyIsRefusedWholeOnEach) {
  const auto& a = kRecordFields[0];
  const auto& b = kRecordFields[1];
  for (const auto* f : {&a, &b}) ASSERT_EQ(f->kind, tavrel_test::FieldKind::kFloat);
  ASSERT_EQ(std::string(a.suffix), "7.1.3.1.1.0");
  // The subtree root and field a's column, as wide numbers.
  std::vector<std::uint64_t> column;
  for (const oid c : under_root("7.1.3.1.1")) column.push_back(c);
  auto in_column = [&](std::uint64_t last) {
    std::vector<std::uint64_t> name = column;
    name.push_back(last);
    return ber::object_id(name);
  };
  struct Parts {
    std::string name_of_a;  // the first binding's name, encoded
    std::string version;
    long long request_id_offset;  // added to the request's id
    std::string error_status;
  };
  struct WireCase {
    const char* name;
    Parts parts;
    Outcome outcome;  // on either target
  };
  const std::string name_a = ber::object_id(under_root(a.suffix));
  const std::string one = ber::integer(1);
  const std::string zero = ber::integer(0);
  const WireCase cases[] = {
      {"a name with a sub-identifier of 2^32",
       {in_column(4294967296ull), one, 0, zero},
       Outcome::Dropped},
      {"a name with a sub-identifier of 2^32-1",
       {in_column(4294967295ull), one, 0, zero},
       Outcome::Kept},
      {"version 1 in five bytes",
       {name_a, ber::raw(0x02, {0, 0, 0, 0, 1}), 0, zero},
       Outcome::Dropped},
      {"version 1 in four bytes", {name_a, ber::raw(0x02, {0, 0, 0, 1}), 0, zero}, Outcome::Stored},
      {"request id + 2^32", {name_a, one, 1ll << 32, zero}, Outcome::Dropped},
      {"error-status 2^32+2",
       {name_a, one, 0, ber::raw(0x02, {0x01, 0, 0, 0, 0x02})},
       Outcome::Dropped},
      {"error-status 0 in four bytes",
       {name_a, one, 0, ber::raw(0x02, {0, 0, 0, 0})},
       Outcome::Stored},
  };

  for (const WireCase& w : cases) {
    SCOPED_TRACE(w.name);
    standin::clear_calls();
    ScriptedAgent agent([&](const Request& request, int) {
      const Parts& p = w.parts;
      const std::string list = tlv(0x30, p.name_of_a + ber::integer(42)) +
                               ber::binding(under_root(b.suffix), ber::integer(7)) +
                               ber::binding(under_root("99"), ber::raw(0x82, {}));
      const std::string pdu = ber::integer(request.request_id + p.request_id_offset) +
                              p.error_status + ber::integer(0) + tlv(0x30, list);
      Reply r;
      r.raw = tlv(0x30, p.version + tlv(0x04, request.community) + tlv(0xA2, pdu));
      return r;
    });
    Json::Value app = app_setting("public", 300);
    app["retries"] = 0;
    auto device = make_device(13, agent.address(), app);
    const std::vector<unsigned char> before = pattern_record(11);
    preload(*device, before);

    StderrCapture err;
    device->do_sample();
    const std::string errors = err.take();
    const std::vector<unsigned char> after = bytes_of(device->data_);
    auto field = [&](const tavrel_test::FieldRow& f) {
      float v = 0.0f;
      std::memcpy(&v, after.data() + f.offset, sizeof v);
      return v;
    };
    auto unchanged = [&](const tavrel_test::FieldRow& f) {
      return std::equal(after.begin() + f.offset, after.begin() + f.offset + 4,
                        before.begin() + f.offset);
    };
    switch (w.outcome) {
      case Outcome::Stored:
        EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
        EXPECT_EQ(field(a), 42.0f);
        EXPECT_EQ(field(b), 7.0f);
        EXPECT_EQ(errors, "");
        break;
      case Outcome::Kept:
        // The name is outside the map: a keeps its value, the rest is used.
        EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
        EXPECT_TRUE(unchanged(a)) << "stored " << field(a);
        EXPECT_EQ(field(b), 7.0f);
        EXPECT_EQ(errors, "");
        break;
      case Outcome::Dropped:
        // Refused whole: the round times out, nothing stored.
        EXPECT_EQ(count_calls(*device, CallKind::SendSP), 0u);
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 1104, before.begin()));
        EXPECT_EQ(errors, walk_failed(agent.address(), 2, -1));
        break;
    }
    const std::vector<Request> requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].pdu_type, SNMP_MSG_GETBULK);
    EXPECT_EQ(requests[0].names, std::vector<Oid>{under_root("")});
    EXPECT_TRUE(agent.errors().empty());
  }
}

}  // namespace
