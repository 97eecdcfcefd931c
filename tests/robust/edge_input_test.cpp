// Hostile input at the edges of a sampling round: a scripted controller
// sends what no sane agent sends (enormous texts, types no field takes,
// floods of bindings and exceptions, answers for other requests, duplicate
// and garbage datagrams) over real UDP to a real device, and the record the
// stand-in host receives is compared field by field with what the
// conversion rules allow. Everything the controller did not deliver, or
// delivered in a form the rules refuse, must keep its previous bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "ber_writer.h"
#include "profile.h"
#include "record_layout.h"
#include "scripted_agent.h"
#include "stand_in_host.h"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

constexpr unsigned kDataId = 4242;
constexpr std::size_t kStampOffset = 1104;

Oid at(const std::string& suffix) { return make_oid(std::string(kControllerRoot) + "." + suffix); }

const FieldRow& field(const std::string& suffix) {
  for (const FieldRow& row : kRecordFields) {
    if (suffix == row.suffix) return row;
  }
  throw std::invalid_argument("no record field at " + suffix);
}

std::size_t width_of(const FieldRow& row) { return row.kind == FieldKind::kFloat ? kFloatWidth : kTextWidth; }

Bytes float_bytes(float f) {
  Bytes b(sizeof f);
  std::memcpy(b.data(), &f, sizeof f);
  return b;
}

// A text field after a write of `value`: at most 47 bytes, then NULs.
Bytes text_bytes(const std::string& value) {
  Bytes b(kTextWidth, 0);
  std::memcpy(b.data(), value.data(), std::min(value.size(), kTextWidth - 1));
  return b;
}

// A previous record that no agent value reproduces by chance.
Bytes previous_record() {
  Bytes b(tavrel_test::kRecordSize);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 29 + 11);
  std::memcpy(b.data(), &kDataId, sizeof kDataId);
  return b;
}

// What one field must hold after the round: the new bytes, or (nullopt)
// its previous bytes because the rules refuse the value.
struct FieldChange {
  std::string suffix;
  std::optional<Bytes> bytes;
};

// A device as the host sets one up, against `address`, with a previous
// record restored so that untouched fields are recognisable.
std::unique_ptr<tavrel> make_device(const std::string& address, const Json::Value& app) {
  auto device = std::make_unique<tavrel>();
  StandInHostAccess::set_data_id(*device, kDataId);
  StandInHostAccess::set_address(*device, address);
  Json::Value setting(Json::objectValue);
  setting["appSetting"] = app;
  EXPECT_EQ(device->InitSetting(setting), 1);
  const Bytes before = previous_record();
  EXPECT_TRUE(device->LoadFromCache(before.data(), static_cast<int>(before.size())));
  standin::clear_calls();
  return device;
}

Json::Value app_setting(long timeout_ms = 2000, long retries = 0) {
  Json::Value app(Json::objectValue);
  app["community"] = "public";
  app["timeout_ms"] = static_cast<Json::Int64>(timeout_ms);
  app["retries"] = static_cast<Json::Int64>(retries);
  return app;
}

std::vector<Bytes> published(const tavrel& device) {
  std::vector<Bytes> out;
  for (const standin::HostCall& call : standin::calls(&device)) {
    if (call.kind == standin::CallKind::SendSP) out.push_back(call.bytes);
  }
  return out;
}

struct RoundResult {
  std::vector<Bytes> records;  // what the host received
  std::string err;             // the round's standard error
};

RoundResult run_round(tavrel& device) {
  standin::clear_calls();
  testing::internal::CaptureStderr();
  device.RefreshStatus();
  RoundResult r;
  r.err = testing::internal::GetCapturedStderr();
  r.records = published(device);
  return r;
}

// The committed record against the previous one and the changes the rules
// allow, field by field; data id and time stamp are the round's own.
void expect_record(const Bytes& got, const std::vector<FieldChange>& changes) {
  ASSERT_EQ(got.size(), tavrel_test::kRecordSize);
  const Bytes before = previous_record();
  std::uint32_t id = 0;
  std::memcpy(&id, got.data(), sizeof id);
  EXPECT_EQ(id, kDataId);
  for (const FieldChange& c : changes) (void)field(c.suffix);  // guards against typos
  for (const FieldRow& row : kRecordFields) {
    const std::size_t w = width_of(row);
    Bytes want(before.begin() + row.offset, before.begin() + row.offset + w);
    for (const FieldChange& c : changes) {
      if (c.suffix == row.suffix && c.bytes) want = *c.bytes;
    }
    const Bytes have(got.begin() + row.offset, got.begin() + row.offset + w);
    EXPECT_EQ(have, want) << "field " << row.suffix << " at offset " << row.offset;
  }
  EXPECT_EQ(kRecordFields.back().offset + kTextWidth, kStampOffset);
}

Binding gauge(const std::string& suffix, std::uint32_t v) {
  return Binding::unsigned32(at(suffix), ASN_GAUGE, v);
}

// ---- datagrams net-snmp's encoder will not make

namespace ber = tavrel_test::ber;

// A v2c response message carrying one INTEGER binding.
std::string response_message(long request_id, const Oid& name, long value) {
  const std::string binding = ber::binding(name, ber::integer(value));
  const std::string pdu = ber::tlv(0xA2, ber::integer(request_id) + ber::integer(0) +
                                              ber::integer(0) + ber::tlv(0x30, binding));
  return ber::tlv(0x30, ber::integer(1) + ber::octets("public") + pdu);
}

// Deterministic noise.
std::string noise(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// ---- the cases

struct Case {
  const char* name;
  std::vector<Binding> table;  // served in SNMP order
  std::vector<FieldChange> changes;
  bool commits = true;
  Json::Value app = app_setting();
  TableOptions serve{};
  // When set, answers requests instead of serving `table` plainly; it gets
  // the plain answer to work from.
  std::function<Reply(const Request&, int, Reply plain)> twist{};
  const char* err_has = nullptr;  // text the round's standard error holds
};

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::vector<Binding> table = sort_table(c.table);
  const TableOptions serve = c.serve;
  const auto twist = c.twist;
  ScriptedAgent agent([table, serve, twist](const Request& r, int i) {
    Reply plain = answer_from_table(table, r, serve);
    return twist ? twist(r, i, std::move(plain)) : plain;
  });
  auto device = make_device(agent.address(), c.app);
  const RoundResult round = run_round(*device);
  EXPECT_TRUE(agent.errors().empty()) << agent.errors().front();
  ASSERT_GE(agent.request_count(), 1u);
  EXPECT_EQ(agent.requests().front().names.front(), make_oid(kControllerRoot));

  if (c.commits) {
    ASSERT_EQ(round.records.size(), 1u) << round.err;
    expect_record(round.records.front(), c.changes);
    EXPECT_EQ(round.err.find("tavrel:"), std::string::npos) << round.err;
  } else {
    EXPECT_TRUE(round.records.empty());
    EXPECT_TRUE(standin::calls(device.get()).empty()) << "a round that commits nothing calls no host service";
  }
  if (c.err_has != nullptr) {
    EXPECT_NE(round.err.find(c.err_has), std::string::npos) << round.err;
  }

  // The same device survives and takes a plain round afterwards.
  agent.set_script(serve_table({gauge("7.1.3.1.1.0", 77)}));
  const RoundResult next = run_round(*device);
  ASSERT_EQ(next.records.size(), 1u) << next.err;
  float v = 0;
  std::memcpy(&v, next.records.front().data() + field("7.1.3.1.1.0").offset, sizeof v);
  EXPECT_EQ(v, 77.0f);
}

TEST(EdgeInput, EnormousTextsAreCutOrParsedByTheRules) {
  constexpr std::size_t kBig = 60 * 1024;
  std::string text_with_nul = noise(kBig, 1);
  text_with_nul[10] = '\0';
  const std::string letters(kBig, 'Q');
  const std::string padded_number = "  12.5" + std::string(kBig - 6, ' ');
  const std::string many_nines(kBig, '9');                        // overflows a double
  const std::string tiny = "0." + std::string(kBig - 3, '0') + "1";  // underflows: 0
  const std::string leading_zeros = "-" + std::string(kBig - 4, '0') + "3.5";
  const std::string trailing_junk = "42" + std::string(kBig - 3, ' ') + "x";
  std::string trailing_nuls(kBig, '\0');
  trailing_nuls[0] = '7';

  const Case cases[] = {
      {"60 KB into text and float fields",
       {Binding::octets(at("1.1.1.0"), letters), Binding::octets(at("1.1.2.0"), text_with_nul),
        Binding::octets(at("7.1.3.1.1.0"), padded_number), Binding::octets(at("7.1.3.1.2.0"), many_nines),
        Binding::octets(at("7.1.3.1.4.0"), tiny), Binding::octets(at("7.1.3.1.6.0"), leading_zeros),
        Binding::octets(at("7.1.3.1.7.0"), trailing_junk), Binding::octets(at("7.1.3.1.9.0"), trailing_nuls)},
       {{"1.1.1.0", text_bytes(letters)},
        {"1.1.2.0", text_bytes(text_with_nul)},
        {"7.1.3.1.1.0", float_bytes(12.5f)},
        {"7.1.3.1.2.0", std::nullopt},
        {"7.1.3.1.4.0", float_bytes(0.0f)},
        {"7.1.3.1.6.0", float_bytes(-3.5f)},
        {"7.1.3.1.7.0", std::nullopt},
        {"7.1.3.1.9.0", std::nullopt}}},
      {"only refused enormous numbers: nothing to commit",
       {Binding::octets(at("7.1.3.1.2.0"), many_nines), Binding::octets(at("7.1.3.1.7.0"), trailing_junk)},
       {},
       false},
      {"enormous texts in 64-binding responses",
       {Binding::octets(at("1.1.1.0"), std::string(900, 'a')), Binding::octets(at("1.1.2.0"), std::string(900, 'b')),
        Binding::octets(at("1.1.6.0"), std::string(900, 'c')), Binding::octets(at("7.1.3.2.80.0"), "1" + std::string(900, '\t'))},
       {{"1.1.1.0", text_bytes(std::string(47, 'a'))},
        {"1.1.2.0", text_bytes(std::string(47, 'b'))},
        {"1.1.6.0", text_bytes(std::string(47, 'c'))},
        {"7.1.3.2.80.0", float_bytes(1.0f)}},
       true,
       [] {
         Json::Value app = app_setting();
         app["non_repeaters"] = 0;
         app["max_repetitions"] = 64;
         return app;
       }()},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(EdgeInput, TypesNoFieldTakesLeaveTheFieldsAlone) {
  Oid long_value(128, 4294967295u);
  long_value[0] = 1;
  long_value[1] = 3;
  std::vector<Binding> refused = {
      Binding::counter64(at("7.1.3.1.2.0"), 0xFFFFFFFFFFFFFFFFull),
      Binding::counter64(at("7.1.3.1.4.0"), 5),
      Binding::object_id(at("7.1.3.1.6.0"), long_value),
      Binding::object_id(at("7.1.3.1.7.0"), make_oid("1.3.6.1.2.1.1.1.0")),
      Binding::octets(at("7.1.3.1.9.0"), std::string("\x7f\x00\x00\x01", 4), ASN_IPADDRESS),
      Binding::null(at("7.1.3.1.11.0")),
      Binding::real(at("7.1.3.1.12.0"), 21.5f),  // Opaque-wrapped float, not the float type
      Binding::counter64(at("1.1.1.0"), 7),
      Binding::object_id(at("1.1.2.0"), make_oid("1.3.6.1")),
      Binding::octets(at("1.1.6.0"), std::string("\x0a\x00\x00\x01", 4), ASN_IPADDRESS),
      Binding::null(at("1.1.7.0")),
      Binding::real(at("1.1.10.0"), 3.0f),
      Binding::integer(at("1.1.13.0"), 12),  // INTEGER into a text field
      Binding::octets(at("7.1.3.2.1.0"), "12.5 V"),  // a number with a unit
  };
  std::vector<FieldChange> untouched;
  for (const Binding& b : refused) {
    std::string suffix;
    for (std::size_t i = make_oid(kControllerRoot).size(); i < b.name.size(); ++i) {
      suffix += (suffix.empty() ? "" : ".") + std::to_string(b.name[i]);
    }
    untouched.push_back({suffix, std::nullopt});
  }
  std::vector<Binding> with_one_good = refused;
  with_one_good.push_back(Binding::integer(at("7.1.3.1.1.0"), 230));
  std::vector<FieldChange> one_change = untouched;
  one_change.push_back({"7.1.3.1.1.0", float_bytes(230.0f)});

  const Case cases[] = {
      {"refused types beside one INTEGER", with_one_good, one_change},
      {"refused types only: nothing to commit", refused, untouched, false},
  };
  for (const Case& c : cases) run_case(c);
}

// Every field once, plus unmapped neighbours and other table rows.
std::vector<Binding> full_table() {
  std::vector<Binding> table;
  std::uint32_t n = 1000;
  for (const FieldRow& row : kRecordFields) {
    if (row.kind == FieldKind::kFloat) {
      table.push_back(gauge(row.suffix, n));
    } else {
      table.push_back(Binding::octets(at(row.suffix), "text " + std::to_string(n)));
    }
    n += 3;
  }
  for (const char* other : {"7.1.3.1.3.0", "1.4.1.1.3.2", "1.3.1.2.2", "11.1", "7.1.3.2.99.0", "1.1.1"}) {
    table.push_back(Binding::integer(at(other), 99999));
  }
  return table;
}

std::vector<FieldChange> full_changes() {
  std::vector<FieldChange> changes;
  std::uint32_t n = 1000;
  for (const FieldRow& row : kRecordFields) {
    changes.push_back({row.suffix, row.kind == FieldKind::kFloat ? float_bytes(static_cast<float>(n))
                                                                 : text_bytes("text " + std::to_string(n))});
    n += 3;
  }
  return changes;
}

TEST(EdgeInput, SixtyFourBindingsPerResponseFillEveryField) {
  Json::Value wide = app_setting();
  wide["non_repeaters"] = 0;
  wide["max_repetitions"] = 64;
  TableOptions cap;
  cap.max_bindings = 64;

  // An agent that ignores the request's shape and sends 64 successors.
  const auto regardless = [](const Request& r, int, Reply plain) {
    Request wider = r;
    wider.non_repeaters = 0;
    wider.max_repetitions = 64;
    TableOptions options;
    options.max_bindings = 64;
    static const std::vector<Binding> table = sort_table(full_table());
    (void)plain;
    return answer_from_table(table, wider, options);
  };

  Case asked{"asked for 64 (non_repeaters 0)", full_table(), full_changes(), true, wide, cap};
  Case unasked{"64 sent although one was asked for", full_table(), full_changes()};
  unasked.twist = regardless;
  for (const Case& c : {asked, unasked}) run_case(c);

  // The wide round's requests: 105 objects in 64-binding answers.
  ScriptedAgent agent(serve_table(full_table(), cap));
  auto device = make_device(agent.address(), wide);
  ASSERT_EQ(run_round(*device).records.size(), 1u);
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const Request& r : requests) {
    EXPECT_EQ(r.pdu_type, SNMP_MSG_GETBULK);
    EXPECT_EQ(r.non_repeaters, 0);
    EXPECT_EQ(r.max_repetitions, 64);
  }
}

TEST(EdgeInput, ExceptionFloodsEndTheWalkWhereTheyStart) {
  // Values, then thousands of exceptions in the same response: the walk
  // ends at the first exception, and a value after it is not examined.
  const auto flood = [](u_char type, std::size_t count, bool values_first, bool value_after) {
    return [=](const Request& r, int, Reply plain) {
      Reply reply;
      if (values_first) {
        reply.bindings = {Binding::integer(at("7.1.3.1.1.0"), 230), Binding::integer(at("7.1.3.1.2.0"), -5)};
      }
      const Oid& asked = r.names.front();
      for (std::size_t i = 0; i < count; ++i) {
        // Names repeat the asked one, run backwards or leave the subtree:
        // none of that matters after an exception.
        Oid name = i % 3 == 0 ? asked : i % 3 == 1 ? make_oid("1.3.6.1") : make_oid("1.3.6.1.4.1.2011.6.178.1.2");
        reply.bindings.push_back(Binding::exception(name, type));
      }
      if (value_after) reply.bindings.push_back(Binding::integer(at("7.1.3.1.4.0"), 123));
      (void)plain;
      return reply;
    };
  };
  Case values_then_end{"two values, then 2000 endOfMibView", {}, {{"7.1.3.1.1.0", float_bytes(230.0f)}, {"7.1.3.1.2.0", float_bytes(-5.0f)}}};
  values_then_end.twist = flood(SNMP_ENDOFMIBVIEW, 2000, true, false);
  Case value_after{"values, noSuchObject flood, a value after it", {}, {{"7.1.3.1.1.0", float_bytes(230.0f)}, {"7.1.3.1.2.0", float_bytes(-5.0f)}, {"7.1.3.1.4.0", std::nullopt}}};
  value_after.twist = flood(SNMP_NOSUCHOBJECT, 1500, true, true);
  Case instance{"values, noSuchInstance flood", {}, {{"7.1.3.1.1.0", float_bytes(230.0f)}, {"7.1.3.1.2.0", float_bytes(-5.0f)}}};
  instance.twist = flood(SNMP_NOSUCHINSTANCE, 1500, true, false);
  Case only_end{"endOfMibView flood alone: an empty subtree", {}, {}, false};
  only_end.twist = flood(SNMP_ENDOFMIBVIEW, 3000, false, true);
  for (const Case& c : {values_then_end, value_after, instance, only_end}) run_case(c);
}

// A table of three values, one per response.
std::vector<Binding> small_table() {
  return {Binding::integer(at("7.1.3.1.1.0"), 230), Binding::octets(at("1.1.1.0"), "TVR"),
          Binding::octets(at("7.1.3.2.80.0"), "12.5")};
}
std::vector<FieldChange> small_changes() {
  return {{"7.1.3.1.1.0", float_bytes(230.0f)}, {"1.1.1.0", text_bytes("TVR")}, {"7.1.3.2.80.0", float_bytes(12.5f)}};
}

// The same request answered with other values: what a wrongly accepted
// datagram would write.
Reply decoy(const Request& r) {
  Reply d = Reply::with({Binding::integer(at("7.1.3.1.1.0"), 999), Binding::octets(at("1.1.1.0"), "DECOY"),
                         Binding::integer(at("1.1.2.0"), 1)});
  (void)r;
  return d;
}

TEST(EdgeInput, AnswersForOtherRequestsAreIgnored) {
  Case silent{"only an answer for another request id: the round times out", small_table(), {}, false, app_setting(300, 0)};
  silent.twist = [](const Request& r, int, Reply) {
    Reply d = decoy(r);
    d.request_id = r.request_id + 1;
    return d;
  };
  silent.err_has = "(status=2, errstat=-1)";  // net-snmp's timeout status

  Case then_real{"another request id first, then the real answer", small_table(), small_changes()};
  then_real.twist = [](const Request& r, int, Reply plain) {
    Reply d = decoy(r);
    d.request_id = r.request_id ^ 0x5A5A;
    d.then = {std::move(plain)};
    return d;
  };

  Case duplicates{"every answer three times", small_table(), small_changes()};
  duplicates.twist = [](const Request&, int, Reply plain) {
    Reply first = plain;
    first.then = {plain, plain};
    return first;
  };

  // Before each answer, a replay of the previous answer (its old request
  // id, a name behind the walk): taken, it would stop the walk as stalled.
  auto last = std::make_shared<std::optional<std::pair<long, Reply>>>();
  Case replay{"a replay of the previous answer before each answer", small_table(), small_changes()};
  replay.twist = [last](const Request& r, int, Reply plain) {
    Reply out = plain;
    if (*last) {
      Reply old = (*last)->second;
      old.request_id = (*last)->first;
      out = old;
      out.then = {plain};
    }
    *last = std::make_pair(r.request_id, plain);
    return out;
  };
  for (const Case& c : {silent, then_real, duplicates, replay}) run_case(c);
}

TEST(EdgeInput, GarbageDatagramsBeforeTheAnswerAreDropped) {
  // Kinds of garbage, one before each answer in turn. Those that carry the
  // right request id are cut or claim more bytes than they hold.
  const auto garbage = [](const Request& r, int i) -> std::vector<std::string> {
    const std::string good = response_message(r.request_id, at("7.1.3.1.1.0"), 999);
    std::string overlong = good;
    overlong[1] = static_cast<char>(0x7F);  // outer length beyond the datagram
    // The right request id, and a binding name that claims 4 GB.
    const std::string claims_4gb = std::string("\x06\x84\xff\xff\xff\xff", 6);
    const std::string list = ber::tlv(0x30, ber::tlv(0x30, claims_4gb + ber::integer(999)));
    const std::string pdu =
        ber::tlv(0xA2, ber::integer(r.request_id) + ber::integer(0) + ber::integer(0) + list);
    const std::string inner_overrun = ber::tlv(0x30, ber::integer(1) + ber::octets("public") + pdu);
    switch (i % 6) {
      case 0: return {noise(200, i), std::string(1, '\x30')};
      case 1: return {good.substr(0, good.size() / 2)};
      case 2: return {overlong, noise(60000, i)};
      case 3: return {inner_overrun};
      case 4:
        return {
            ber::tlv(0x30, ber::integer(1) + ber::octets("public") + ber::tlv(0xA2, noise(40, i)))};
      default: return {std::string(300, '\0'), std::string("\xff\xff\xff\xff", 4)};
    }
  };
  Json::Value app = app_setting(3000, 0);
  // Enough objects that every kind of garbage comes at least once.
  std::vector<Binding> table = small_table();
  std::vector<FieldChange> changes = small_changes();
  for (std::uint32_t i = 0; i < 6; ++i) {
    const FieldRow& row = kRecordFields[20 + i];
    table.push_back(gauge(row.suffix, 500 + i));
    changes.push_back({row.suffix, float_bytes(500.0f + i)});
  }
  Case c{"garbage before every answer", table, changes, true, app};
  c.twist = [garbage](const Request& r, int i, Reply plain) {
    std::vector<std::string> junk = garbage(r, i);
    Reply first;
    first.raw = junk.front();
    for (std::size_t k = 1; k < junk.size(); ++k) {
      Reply more;
      more.raw = junk[k];
      first.then.push_back(more);
    }
    first.then.push_back(std::move(plain));
    return first;
  };
  run_case(c);
}

}  // namespace
