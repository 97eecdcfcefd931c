// The same bytes under v2c and under each SNMPv3 security level: one table
// of encodings (values out of their type's range, padded integers, an OID
// sub-identifier past 32 bits, header fields in odd forms), each sent by our
// scripted v2c agent and by our USM agent - an authentic message whose
// digest covers the odd bytes - at noAuthNoPriv, authNoPriv and authPriv.
// Whatever a row's bytes, the record a round commits (or its not
// committing) is the same under all four, on each target. Before that, the
// USM agent is checked against net-snmp's own client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bulkwalk.h"
#include "record_layout.h"
#include "scripted_agent.h"
#include "temp_dir.h"
#include "usm_agent.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using standin::CallKind;
using tavrel_test::kRecordFields;
using tavrel_test::Reply;
using tavrel_test::Request;
using tavrel_test::ScriptedAgent;
using tavrel_test::SecurityLevel;
using tavrel_test::UsmAgent;
using tavrel_test::UsmOptions;
using tavrel_test::UsmReply;
using tavrel_test::UsmReport;
using tavrel_test::UsmRequest;
namespace ber = tavrel_test::ber;

constexpr const char* kUser = "wire-user";
constexpr const char* kAuthPass = "wire-Auth-Passphrase";
constexpr const char* kPrivPass = "wire-Priv-Passphrase";

UsmOptions usm_options() {
  UsmOptions o;
  o.user = kUser;
  o.auth_passphrase = kAuthPass;
  o.priv_passphrase = kPrivPass;
  o.boots = 7;
  o.time_offset = 12345;  // far from the 0/0 of a client's first request
  return o;
}

const char* level_name(SecurityLevel level) {
  switch (level) {
    case SecurityLevel::kNoAuthNoPriv:
      return "noAuthNoPriv";
    case SecurityLevel::kAuthNoPriv:
      return "authNoPriv";
    case SecurityLevel::kAuthPriv:
      return "authPriv";
  }
  return "?";
}

// ---- net-snmp's client against the USM agent -----------------------------

std::string v3_walk(const UsmAgent& agent, const std::string& args) {
  return tavrel_test::run_command("env -u LD_LIBRARY_PATH -u LD_PRELOAD snmpbulkwalk -v3 " + args +
                                  " -On -Ox -Cn1 -Cr5 -t 1 -r 0 " + agent.address() + " " + kRoot +
                                  " 2>&1");
}

std::vector<tavrel_test::Binding> mixed_table() {
  using tavrel_test::Binding;
  return {
      Binding::integer(under_root("7.1.3.1.1.0"), -42),
      Binding::unsigned32(under_root("7.1.3.1.2.0"), ASN_COUNTER, 4294967295u),
      Binding::unsigned32(under_root("7.1.3.1.4.0"), ASN_GAUGE, 1234567),
      Binding::unsigned32(under_root("7.1.3.1.6.0"), ASN_TIMETICKS, 99),
      Binding::octets(under_root("7.1.3.1.7.0"), "text \x01\xFF value"),
      Binding::counter64(under_root("7.1.3.1.8.0"), 0x0123456789ABCDEFULL),
      Binding::object_id(under_root("7.1.3.1.9.0"), tavrel_test::make_oid("1.3.6.1.4.1.8072")),
      Binding::integer(under_root("7.1.3.2.1.0"), 2147483647),
      Binding::integer(under_root("7.1.3.2.2.0"), -2147483647 - 1),
      // Past the subtree: where the walk ends.
      Binding::integer(tavrel_test::make_oid("1.3.6.1.4.1.2011.6.179.1.0"), 1),
  };
}

TEST(UsmAgentCheck, SnmpbulkwalkReadsWhatItServesAtEveryLevel) {
  auto table = tavrel_test::sort_table(mixed_table());
  UsmAgent agent(tavrel_test::serve_table_v3(table), usm_options());
  table.pop_back();  // the walk's end, not printed
  const std::string auth = std::string(" -a SHA-256 -A ") + kAuthPass;
  const std::string priv = std::string(" -x AES -X ") + kPrivPass;
  struct Level {
    SecurityLevel level;
    std::string args;
  };
  const Level levels[] = {
      {SecurityLevel::kAuthPriv, std::string("-l authPriv -u ") + kUser + auth + priv},
      {SecurityLevel::kAuthNoPriv, std::string("-l authNoPriv -u ") + kUser + auth},
      {SecurityLevel::kNoAuthNoPriv, std::string("-l noAuthNoPriv -u ") + kUser},
  };
  for (const Level& l : levels) {
    SCOPED_TRACE(level_name(l.level));
    agent.clear_requests();
    const std::string text = v3_walk(agent, l.args);
    const auto lines = tavrel_test::parse_walk(text);
    ASSERT_EQ(lines.size(), table.size()) << text;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto& b = table[i];
      const auto& w = lines[i];
      SCOPED_TRACE(w.raw);
      EXPECT_EQ(tavrel_test::to_oid(w.oid), b.name);
      EXPECT_EQ(w.tag, b.type == ASN_COUNTER64 ? 70 : b.type == ASN_OBJECT_ID ? 6 : b.type);
      if (const auto* v = std::get_if<std::int64_t>(&b.value)) {
        EXPECT_EQ(static_cast<std::int64_t>(static_cast<std::int32_t>(w.number)), *v);
      } else if (const auto* u = std::get_if<std::uint64_t>(&b.value)) {
        EXPECT_EQ(w.number, *u);
      } else if (const auto* s = std::get_if<std::string>(&b.value)) {
        EXPECT_EQ(w.octets, *s);
      } else if (const auto* o = std::get_if<tavrel_test::Oid>(&b.value)) {
        EXPECT_EQ(tavrel_test::to_oid(w.object), *o);
      }
    }
    // What the agent saw: discovery, whose report also gives net-snmp's
    // client the clock, then every request at the walk's level, a GETBULK
    // of our user.
    EXPECT_EQ(agent.reports(), std::vector<UsmReport>{UsmReport::kUnknownEngineIDs});
    const auto requests = agent.requests();
    ASSERT_GE(requests.size(), 2u);  // five per response, nine values
    for (const UsmRequest& r : requests) {
      EXPECT_EQ(r.level, l.level);
      EXPECT_EQ(r.pdu_type, SNMP_MSG_GETBULK);
      EXPECT_EQ(r.user, kUser);
      EXPECT_EQ(r.max_repetitions, 5);
      EXPECT_EQ(r.context_engine_id, agent.engine_id());
    }
  }
  EXPECT_TRUE(agent.errors().empty());
}

// The agent's refusals, as net-snmp's client reads them: its reports name
// the user, the digest and the decryption; a digest-covered answer altered
// after the digest is dropped; a forged unauthenticated report with the
// request's msgID is taken by net-snmp's client for the agent's word.
TEST(UsmAgentCheck, SnmpbulkwalkReadsItsRefusals) {
  UsmAgent agent(tavrel_test::serve_table_v3(mixed_table()), usm_options());
  const std::string good = std::string("-l authPriv -u ") + kUser + " -a SHA-256 -A " + kAuthPass +
                           " -x AES -X " + kPrivPass;
  struct Case {
    const char* name;
    std::string args;
    UsmReply (*mangle)(UsmReply);
    std::vector<UsmReport> reports;  // the agent's own, in order
    const char* printed;
  };
  auto keep = [](UsmReply r) { return r; };
  auto tamper = [](UsmReply r) {
    r.tamper_after_digest = true;
    return r;
  };
  auto forge = [](UsmReply r) {
    r.forged_report = UsmReport::kUnknownUserNames;
    r.forged_only = true;
    return r;
  };
  const Case cases[] = {
      {"unknown user",
       std::string("-l authPriv -u someone-else -a SHA-256 -A ") + kAuthPass + " -x AES -X " +
           kPrivPass,
       keep,
       {UsmReport::kUnknownEngineIDs, UsmReport::kUnknownUserNames},
       "Unknown user name"},
      {"wrong digest",
       std::string("-l authPriv -u ") + kUser + " -a SHA-256 -A another-Passphrase -x AES -X " +
           kPrivPass,
       keep,
       {UsmReport::kUnknownEngineIDs, UsmReport::kWrongDigests},
       "Authentication failure"},
      {"decryption error",
       std::string("-l authPriv -u ") + kUser + " -a SHA-256 -A " + kAuthPass +
           " -x AES -X another-Passphrase",
       keep,
       {UsmReport::kUnknownEngineIDs, UsmReport::kDecryptionErrors},
       "Decryption error"},
      {"tampered after the digest", good, tamper, {UsmReport::kUnknownEngineIDs}, "Timeout"},
      {"forged report instead of the answer",
       good,
       forge,
       {UsmReport::kUnknownEngineIDs},
       "Unknown user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = tavrel_test::sort_table(mixed_table());
    auto mangle = c.mangle;
    agent.set_script([table, mangle](const UsmRequest& request, int) {
      return mangle(UsmReply::from(tavrel_test::answer_from_table(table, request)));
    });
    agent.clear_requests();
    const std::string text = v3_walk(agent, c.args);
    EXPECT_NE(text.find(c.printed), std::string::npos) << text;
    EXPECT_TRUE(tavrel_test::parse_walk(text).empty()) << text;
    EXPECT_EQ(agent.reports(), c.reports);
  }
  EXPECT_TRUE(agent.errors().empty());
}

// ---- the wire table ------------------------------------------------------

enum class Outcome { Stored, Kept, Refused };

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Stored:
      return "stored";
    case Outcome::Kept:
      return "binding refused";
    case Outcome::Refused:
      return "answer refused";
  }
  return "?";
}

// The fields a row's answer fills: `value` in the first, INTEGER 7 in the
// second, then the end of the walk.
const tavrel_test::FieldRow& target() { return kRecordFields[0]; }
const tavrel_test::FieldRow& other() { return kRecordFields[1]; }

std::string standard_bindings(const std::string& value) {
  return ber::binding(under_root(target().suffix), value) +
         ber::binding(under_root(other().suffix), ber::integer(7)) +
         ber::binding(under_root("99"), ber::raw(0x82, {}));
}

// The 4 bytes of a 32-bit big-endian value, for fields that carry the
// request's numbers.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
// INTEGER `v` in five bytes: a leading 0x00, or 0x01 for v + 2^32.
std::string five_bytes(long v, bool plus_2_32 = false) {
  return ber::tlv(0x02,
                  std::string(1, plus_2_32 ? '\x01' : '\0') + be32(static_cast<std::uint32_t>(v)));
}

// Where a row mangles an answer's header, and how.
enum class Field {
  kNone,
  kVersion,
  kMsgId,
  kMsgIdPlus2_32,
  kMaxSize,
  kBoots,
  kTime,
  kRequestIdPlus2_32,
  kErrorStatus,
};

struct Row {
  const char* name;
  std::string bindings;  // VarBinds, as sent
  Field field = Field::kNone;
  bool v2c = true;  // the field exists in a v2c message
  Outcome outcome = Outcome::Kept;
  float stored = 0;  // the target field's value when Stored
};

// A v2c GetResponse to `request` around `row`'s bindings and header.
std::string v2c_answer(const Request& request, const Row& row) {
  const std::string version =
      row.field == Field::kVersion ? ber::raw(0x02, {0, 0, 0, 0, 1}) : ber::integer(1);
  const std::string id = row.field == Field::kRequestIdPlus2_32
                             ? five_bytes(request.request_id, true)
                             : ber::integer(request.request_id);
  const std::string status =
      row.field == Field::kErrorStatus ? ber::raw(0x02, {1, 0, 0, 0, 2}) : ber::integer(0);
  const std::string pdu = id + status + ber::integer(0) + ber::tlv(0x30, row.bindings);
  return ber::tlv(0x30, version + ber::octets(request.community) + ber::tlv(0xA2, pdu));
}

// The same under v3: the fields the USM agent encodes as `row` says.
UsmReply v3_answer(const UsmRequest& request, const Row& row) {
  UsmReply r;
  r.raw_bindings = row.bindings;
  auto& raw = r.raw;
  switch (row.field) {
    case Field::kNone:
      break;
    case Field::kVersion:
      raw.msg_version = ber::raw(0x02, {0, 0, 0, 0, 3});
      break;
    case Field::kMsgId:
      raw.msg_id = five_bytes(request.msg_id);
      break;
    case Field::kMsgIdPlus2_32:
      raw.msg_id = five_bytes(request.msg_id, true);
      break;
    case Field::kMaxSize:
      raw.msg_max_size = five_bytes(65507);
      break;
    case Field::kBoots:
      raw.boots = five_bytes(request.boots);
      break;
    case Field::kTime:
      raw.time = five_bytes(request.time);
      break;
    case Field::kRequestIdPlus2_32:
      raw.request_id = five_bytes(request.request_id, true);
      break;
    case Field::kErrorStatus:
      raw.error_status = ber::raw(0x02, {1, 0, 0, 0, 2});
      break;
  }
  return r;
}

// Encodings the plug-in must refuse: a binding, or the whole answer.
std::vector<Row> wire_rows() {
  const Oid end = under_root("99");
  // 7.1.3.1.1.4294967296: the target's object with an instance past 32 bits.
  std::string wide_name = ber::object_id(under_root("7.1.3.1.1"));
  wide_name = ber::tlv(0x06, wide_name.substr(2) + std::string("\x90\x80\x80\x80\x00", 5));
  const std::string wide_oid_bindings = ber::binding(under_root(target().suffix), ber::integer(5)) +
                                        ber::tlv(0x30, wide_name + ber::integer(42)) +
                                        ber::binding(under_root(other().suffix), ber::integer(7)) +
                                        ber::binding(end, ber::raw(0x82, {}));
  const std::string sound = standard_bindings(ber::integer(5));

  std::vector<Row> rows = {
      // Out of range: the binding refused, the rest stored.
      {"INTEGER 2^32+5", standard_bindings(ber::raw(0x02, {0x01, 0, 0, 0, 0x05}))},
      {"INTEGER 0xFFFFFFFF00000005 in eight bytes",
       standard_bindings(ber::raw(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x05}))},
      {"Counter32 2^32+5", standard_bindings(ber::raw(0x41, {0x01, 0, 0, 0, 0x05}))},
      {"Gauge32 2^32+5", standard_bindings(ber::raw(0x42, {0x01, 0, 0, 0, 0x05}))},
      {"TimeTicks 2^32+5", standard_bindings(ber::raw(0x43, {0x01, 0, 0, 0, 0x05}))},
      // Padded: in range, longer than the 32-bit forms.
      {"INTEGER 5 in five bytes", standard_bindings(ber::raw(0x02, {0, 0, 0, 0, 0x05}))},
      {"INTEGER -5 in eight bytes",
       standard_bindings(ber::raw(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}))},
      {"Counter32 5 in six bytes", standard_bindings(ber::raw(0x41, {0, 0, 0, 0, 0, 0x05}))},
      {"Counter32 5 in nine bytes",
       standard_bindings(ber::raw(0x41, {0, 0, 0, 0, 0, 0, 0, 0, 0x05}))},
      // A name no 32-bit sub-identifier can hold: the whole answer.
      {"OID sub-identifier 2^32", wide_oid_bindings, Field::kNone, true, Outcome::Refused},
      // Header fields in five bytes: the whole answer.
      {"version in five bytes", sound, Field::kVersion, true, Outcome::Refused},
      {"request id + 2^32", sound, Field::kRequestIdPlus2_32, true, Outcome::Refused},
      {"error-status 2^32+2", sound, Field::kErrorStatus, true, Outcome::Refused},
      {"msgID in five bytes", sound, Field::kMsgId, false, Outcome::Refused},
      {"msgID + 2^32", sound, Field::kMsgIdPlus2_32, false, Outcome::Refused},
      {"msgMaxSize in five bytes", sound, Field::kMaxSize, false, Outcome::Refused},
      {"msgAuthoritativeEngineBoots in five bytes", sound, Field::kBoots, false, Outcome::Refused},
      {"msgAuthoritativeEngineTime in five bytes", sound, Field::kTime, false, Outcome::Refused},
  };
  return rows;
}

// The sound answer the table's rows vary, and in-range values in forms
// that stay accepted: stored under every level, by the plug-in as it is.
std::vector<Row> in_range_rows() {
  return {
      {"INTEGER 5", standard_bindings(ber::integer(5)), Field::kNone, true, Outcome::Stored, 5.0f},
      {"INTEGER 5 with one leading zero byte", standard_bindings(ber::raw(0x02, {0, 0x05})),
       Field::kNone, true, Outcome::Stored, 5.0f},
      {"Counter32 2^32-1 with one leading zero byte",
       standard_bindings(ber::raw(0x41, {0, 0xFF, 0xFF, 0xFF, 0xFF})), Field::kNone, true,
       Outcome::Stored, 4294967296.0f},
  };
}

#if defined(__arm__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kTimeoutMs = 800;  // a round's exchange takes some 15 ms under the emulator
#else
constexpr long kTimeoutMs = 400;
#endif

class V3Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavrel_test::TempDir("tavrel-v3wire");
    for (const auto& [name, text] : {std::pair{"auth", kAuthPass}, std::pair{"priv", kPrivPass}}) {
      std::ofstream(*dir_ / name) << text << '\n';
      ::chmod((*dir_ / name).c_str(), 0600);
    }
    usm_ = new UsmAgent(nullptr, usm_options());
    v2c_ = new ScriptedAgent(nullptr);
  }
  static void TearDownTestSuite() {
    delete usm_;
    delete v2c_;
    delete dir_;
  }

  static Json::Value v3_setting(SecurityLevel level) {
    Json::Value app(Json::objectValue);
    app["version"] = "3";
    app["security_name"] = kUser;
    app["security_level"] = level_name(level);
    if (level != SecurityLevel::kNoAuthNoPriv) {
      app["auth_protocol"] = "SHA-256";
      app["auth_passphrase_file"] = *dir_ / "auth";
    }
    if (level == SecurityLevel::kAuthPriv) {
      app["priv_protocol"] = "AES";
      app["priv_passphrase_file"] = *dir_ / "priv";
    }
    app["timeout_ms"] = static_cast<Json::Int64>(kTimeoutMs);
    app["retries"] = 0;
    return app;
  }

  // What one round of a fresh device made of the answer.
  struct Result {
    std::size_t commits = 0;
    std::vector<unsigned char> fields;  // the record up to its time stamp
    std::string errors;
  };
  static Result round(const std::string& address, const Json::Value& app) {
    standin::clear_calls();
    auto device = make_device(21, address, app);
    preload(*device, pattern_record(21));
    StderrCapture err;
    device->do_sample();
    Result r;
    r.errors = err.take();
    r.commits = count_calls(*device, CallKind::SendSP);
    const auto bytes = bytes_of(device->data_);
    r.fields.assign(bytes.begin(), bytes.begin() + 1104);
    return r;
  }

  // The line of a round whose answer was refused whole: the answer is
  // dropped before net-snmp parses it, so the round times out as for an
  // answer that never came, under v2c and every v3 level alike (under
  // authPriv the plug-in knows the agent answered, so it does not read the
  // silence as a request the agent could not decrypt).
  static std::string refused_line(const std::string& address) {
    return walk_failed(address, 2, -1);
  }

  // Checks `got` against the row's expectation; `address` for the line.
  static void expect_outcome(const Row& row, const Result& got, const std::string& address) {
    const auto before = pattern_record(21);
    auto field = [&](const tavrel_test::FieldRow& f) {
      float v = 0.0f;
      std::memcpy(&v, got.fields.data() + f.offset, sizeof v);
      return v;
    };
    auto unchanged = [&](const tavrel_test::FieldRow& f) {
      return std::equal(got.fields.begin() + f.offset, got.fields.begin() + f.offset + 4,
                        before.begin() + f.offset);
    };
    switch (row.outcome) {
      case Outcome::Stored:
        EXPECT_EQ(got.commits, 1u);
        EXPECT_EQ(field(target()), row.stored);
        EXPECT_EQ(field(other()), 7.0f);
        EXPECT_EQ(got.errors, "");
        break;
      case Outcome::Kept:
        EXPECT_EQ(got.commits, 1u);
        EXPECT_TRUE(unchanged(target())) << "stored " << field(target());
        EXPECT_EQ(field(other()), 7.0f);
        EXPECT_EQ(got.errors, "");
        break;
      case Outcome::Refused:
        EXPECT_EQ(got.commits, 0u);
        EXPECT_TRUE(std::equal(got.fields.begin(), got.fields.end(), before.begin()));
        EXPECT_EQ(got.errors, refused_line(address));
        break;
    }
  }

  // What a round made of the answer, told from its record and commit.
  static Outcome observed(const Result& got) {
    if (got.commits == 0) return Outcome::Refused;
    const auto before = pattern_record(21);
    const auto& f = target();
    return std::equal(got.fields.begin() + f.offset, got.fields.begin() + f.offset + 4,
                      before.begin() + f.offset)
               ? Outcome::Kept
               : Outcome::Stored;
  }

  // The lines of a round, when they are not those of its outcome: none for
  // a commit, refused_line's for an answer refused.
  static std::string odd_line(const Result& got, const std::string& address) {
    const std::string expected = got.commits == 0 ? refused_line(address) : std::string();
    if (got.errors == expected) return {};
    std::string text = got.errors;
    std::replace(text.begin(), text.end(), '\n', '|');
    return " [" + text + "]";
  }

  // Runs `row` under v2c (when it has a v2c form) and the three levels;
  // each ends as the row expects and all commit the same record bytes.
  // Returns one line of the outcome under each, for the table's summary.
  static std::string run_row(const Row& row) {
    SCOPED_TRACE(std::string(row.name) + ": expected " + outcome_name(row.outcome));
    std::string line = std::string(row.name) + " (expected " + outcome_name(row.outcome) + "):";
    std::optional<Result> v2c;
    if (row.v2c) {
      SCOPED_TRACE("v2c");
      v2c_->set_script([&row](const Request& request, int) {
        Reply r;
        r.raw = v2c_answer(request, row);
        return r;
      });
      Json::Value app = app_setting("public", kTimeoutMs);
      app["retries"] = 0;
      v2c = round(v2c_->address(), app);
      expect_outcome(row, *v2c, v2c_->address());
      EXPECT_TRUE(v2c_->errors().empty());
      line += std::string(" v2c ") + outcome_name(observed(*v2c)) + odd_line(*v2c, v2c_->address());
    } else {
      line += " v2c -";
    }
    usm_->set_script([&row](const UsmRequest& request, int) { return v3_answer(request, row); });
    std::optional<Result> first;
    for (SecurityLevel level :
         {SecurityLevel::kNoAuthNoPriv, SecurityLevel::kAuthNoPriv, SecurityLevel::kAuthPriv}) {
      SCOPED_TRACE(level_name(level));
      usm_->clear_requests();
      const Result got = round(usm_->address(), v3_setting(level));
      expect_outcome(row, got, usm_->address());
      line += std::string(", ") + level_name(level) + " " + outcome_name(observed(got)) +
              odd_line(got, usm_->address());
      // The round reached the agent's script at this level, after discovery.
      const auto requests = usm_->requests();
      EXPECT_FALSE(requests.empty());
      for (const UsmRequest& r : requests) EXPECT_EQ(r.level, level);
      // The plug-in's first request after discovery carries no clock: at a
      // level with a digest the agent's authenticated report sets it.
      std::vector<UsmReport> reports{UsmReport::kUnknownEngineIDs};
      if (level != SecurityLevel::kNoAuthNoPriv) reports.push_back(UsmReport::kNotInTimeWindows);
      EXPECT_EQ(usm_->reports(), reports);
      const auto& compare = v2c ? *v2c : first ? *first : got;
      EXPECT_EQ(got.commits, compare.commits);
      EXPECT_TRUE(got.fields == compare.fields)
          << "the same record as " << (v2c ? "v2c" : "noAuthNoPriv");
      if (!first) first = got;
    }
    EXPECT_TRUE(usm_->errors().empty());
    return line;
  }

  static tavrel_test::TempDir* dir_;
  static UsmAgent* usm_;
  static ScriptedAgent* v2c_;
};
tavrel_test::TempDir* V3Wire::dir_ = nullptr;
UsmAgent* V3Wire::usm_ = nullptr;
ScriptedAgent* V3Wire::v2c_ = nullptr;

// The USM agent serves the plug-in's rounds at every level: in-range
// answers commit the record v2c commits.
TEST_F(V3Wire, InRangeAnswersCommitUnderV2cAndEveryLevel) {
  for (const Row& row : in_range_rows()) (void)run_row(row);
}

TEST_F(V3Wire, EachEncodingEndsAlikeUnderV2cAndEveryLevel) {
  std::string summary;
  for (const Row& row : wire_rows()) summary += "  " + run_row(row) + "\n";
  // What each row came to, beside the failures above.
  std::cout << "outcomes on " << (sizeof(long) == 8 ? "x86_64" : "armhf") << ":\n" << summary;
}

}  // namespace
