// Rounds against our scripted agent over real UDP on loopback: the request
// shape, the ways a walk ends cleanly, the faults that abandon it, and what
// the record keeps across rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "record_layout.h"
#include "scripted_agent.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using standin::CallKind;
using tavrel_test::FieldRow;
using tavrel_test::kRecordFields;
using tavrel_test::Reply;
using tavrel_test::Request;
using tavrel_test::ScriptedAgent;

// Records in these tests are 1111 bytes long, so comparisons that stop here leave out the last
// seven, 1104 to 1110. Those can differ between two records whose fields are all equal.
constexpr std::size_t kStampAt = 1104;

// A valid name that still advances the walk but lies outside the subtree, so meeting it has to
// count as a clean end and not as a fault.
const Oid kPastSubtree = tavrel_test::make_oid("1.3.6.1.4.1.2011.6.178.1.2.0");

// Every mapped field with a value derived from `base`.
std::vector<Binding> full_table(std::uint32_t base) {
  std::vector<Binding> table;
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    // Row i carries base + i: with base 1000, row 3 gets 1003. Neighbouring rows therefore differ,
    // and rounds served from distant bases can be told apart field by field.
    table.push_back(binding_for(kRecordFields[i], base + static_cast<std::uint32_t>(i)));
  }
  return table;
}

// Takes the record by value and returns the changed copy, so the caller's original stays usable as
// a reference. `row` is an index into kRecordFields, and the copy checks no bounds: offset plus
// field size must fit in the record.
std::vector<unsigned char> record_with(std::vector<unsigned char> record, std::size_t row,
                                       const std::vector<unsigned char>& field) {
  std::copy(field.begin(), field.end(), record.begin() + kRecordFields[row].offset);
  return record;
}

bool same_up_to_stamp(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  // The size test runs first and short-circuits, which keeps the read of `b` inside its bounds.
  // Both records must hold at least 1104 bytes.
  return a.size() == b.size() && std::equal(a.begin(), a.begin() + kStampAt, b.begin());
}

// Returns a reference to the element inside kRecordFields and not a copy, because one test
// subtracts the array's start from its address to get the row index.
const FieldRow& row_named(const char* suffix) {
  for (const FieldRow& row : kRecordFields) {
    if (std::string(row.suffix) == suffix) return row;
  }
  // A suffix missing from the table ends the test with that suffix as the message, instead of
  // letting it check some other field.
  throw std::logic_error(suffix);
}

// Holds one scripted agent and at most one device. Tests either build the device themselves or
// start from committed_device(), then set a script, run a round and compare record, calls,
// requests and stderr.
class AgentWalk : public ::testing::Test {
 protected:
  void SetUp() override { standin::clear_calls(); }
  // Whatever errors the agent collected fail the test here, even when all the expectations in its
  // body held.
  void TearDown() override { EXPECT_TRUE(agent_.errors().empty()); }

  // A device whose last committed round stored the full table with base
  // 1000; returns that record. The agent's requests are forgotten.
  std::vector<unsigned char> committed_device(const std::string& community = "public") {
    agent_.set_script(tavrel_test::serve_table(full_table(1000)));
    device_ = make_device(kId, agent_.address(), app_setting(community, 500));
    device_->do_sample();
    // Confirms that the starting round really committed. Without this, a later check that the
    // record is unchanged could pass on a record that was never filled.
    EXPECT_EQ(count_calls(*device_, CallKind::SendSP), 1u);
    standin::clear_calls();
    agent_.clear_requests();
    return bytes_of(device_->data_);
  }

  static constexpr unsigned kId = 0x01020304u;
  // Silent until a test sets a script. Members are destroyed in reverse order, so the device
  // declared below goes first, while the agent it talks to still exists.
  ScriptedAgent agent_{[](const Request&, int) { return Reply::none(); }};
  std::unique_ptr<WalkProbe> device_;
};

TEST_F(AgentWalk, EachRequestIsOneBulkBindingContinuingFromTheLastName) {
  std::vector<Binding> table = full_table(1);
  // Inside the subtree but mapped to no field: the walk has to step over it without storing or
  // printing anything.
  table.push_back(Binding::octets(under_root("7.1.3.2.55.0"), "unmapped"));
  table.push_back(Binding::integer(kPastSubtree, 9));
  // Keeps the table going after the first name outside the subtree, so the walk has to stop by
  // itself and not because the agent ran out of rows.
  table.push_back(Binding::integer(tavrel_test::make_oid("1.3.6.1.4.1.2011.6.178.2.1.0"), 9));
  // Kept in a local because the checks below run it again on the recorded requests to work out
  // what each answer held.
  const tavrel_test::Script script = chunked_table(table, 7);
  agent_.set_script(script);
  device_ = make_device(kId, agent_.address(), app_setting("walkers-2", 500));

  StderrCapture err;
  device_->do_sample();
  EXPECT_EQ(err.take(), "");
  expect_idle(*device_);

  const std::vector<Request> requests = agent_.requests();
  // An ASSERT, because back() and the look back at request i - 1 need entries. Two or more
  // requests also prove that the walk had to continue at least once.
  ASSERT_GE(requests.size(), 2u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(r.version, SNMP_VERSION_2c);
    EXPECT_EQ(r.community, "walkers-2");
    EXPECT_EQ(r.pdu_type, SNMP_MSG_GETBULK);
    // In GETBULK a name counted as a non-repeater gets a single successor whatever max_repetitions
    // says, so one name with these values asks for one object. The scripted agent may still put
    // several bindings in an answer, and the walk has to take them all.
    EXPECT_EQ(r.non_repeaters, 1);
    EXPECT_EQ(r.max_repetitions, 100);
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.types, std::vector<u_char>{ASN_NULL});
    if (i == 0) {
      EXPECT_EQ(r.names[0], under_root(""));
    } else {
      // Continues from the last binding the previous answer carried.
      const Reply previous = script(requests[i - 1], static_cast<int>(i - 1));
      EXPECT_EQ(r.names[0], previous.bindings.back().name);
    }
  }
  // The walk stopped at the first name past the subtree: the answer to the
  // last request carried it, and nothing was asked after it.
  const Reply last = script(requests.back(), 0);
  EXPECT_TRUE(std::any_of(last.bindings.begin(), last.bindings.end(),
                          [](const Binding& b) { return b.name == kPastSubtree; }));

  // Several responses, one commit and one round completion.
  EXPECT_EQ(count_calls(*device_, CallKind::SendSP), 1u);
  EXPECT_EQ(count_calls(*device_, CallKind::SaveDeviceHistory), 1u);
  // Built up from zeros, so the comparison also shows that bytes covered by no field stayed zero.
  // Only the id in the first four bytes and the mapped fields may be set.
  std::vector<unsigned char> expected(1111, 0);
  std::memcpy(expected.data(), &kId, 4);
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    // Must use the same values as full_table(1): row 0 holds 1, row 1 holds 2, and so on.
    expected = record_with(expected, i, field_for(kRecordFields[i], 1 + static_cast<std::uint32_t>(i)));
  }
  EXPECT_TRUE(same_up_to_stamp(bytes_of(device_->data_), expected));
}

TEST_F(AgentWalk, FailedExchangeReportsAndKeepsThePreviousRecord) {
  const std::vector<unsigned char> previous = committed_device();
  const Oid first = under_root(kRecordFields[0].suffix);
  const Oid second = under_root(kRecordFields[1].suffix);
  // The first exchange stores values; the second one fails. Any further
  // request would end the walk cleanly, so a round that took the failure
  // for an answer commits instead of asking for ever.
  auto values_then = [&](Reply failure) {
    // The flag sits behind a shared pointer because the returned lambda may be copied and its call
    // operator is const. All copies then agree on whether the failure has been given out.
    auto failed = std::make_shared<bool>(false);
    return [=](const Request& r, int) {
      if (r.names.at(0) == under_root("")) {
        // Both values differ from the 1000 and 1001 of the committed record, so a round that kept
        // its first answer would show up in the byte comparison.
        return Reply::with({Binding::unsigned32(first, ASN_GAUGE, 424242),
                            Binding::unsigned32(second, ASN_GAUGE, 434343)});
      }
      if (!*failed) {
        *failed = true;
        return failure;
      }
      return Reply::with({Binding::exception(r.names[0], SNMP_ENDOFMIBVIEW)});
    };
  };
  struct Case {
    const char* name;
    Reply failure;
    long errstat;
  };
  Reply empty;  // error status 0 and no bindings
  const Case cases[] = {
      {"error status 5", Reply::error(5, 1), 5},
      {"error status 2 with bindings", [] {
         // This answer carries a binding besides its error status, so a walk that only looked for
         // an empty list would miss the failure.
         Reply r = Reply::error(2, 1);
         r.bindings = {Binding::null(under_root("7.1.3.1.4.0"))};
         return r;
       }(), 2},
      {"no bindings", empty, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // values_then makes a fresh flag on each call, so every case gets its failure once.
    agent_.set_script(values_then(c.failure));
    agent_.clear_requests();
    StderrCapture err;
    device_->do_sample();
    // The exchange itself worked, since an answer came back, hence STAT_SUCCESS. The fault shows
    // only in the error status, which is 0 when the answer simply held no bindings.
    EXPECT_EQ(err.take(), walk_failed(agent_.address(), STAT_SUCCESS, c.errstat));
    EXPECT_EQ(agent_.request_count(), 2u);
    // Compares all 1111 bytes, stamp included: an abandoned round must not even re-stamp the
    // record.
    EXPECT_EQ(bytes_of(device_->data_), previous);
    EXPECT_TRUE(standin::calls(device_.get()).empty()) << "no round completion";
    expect_idle(*device_);
  }
}

// Each case breaks the rule that every name must sort after the one before it, either within an
// answer or from one answer to the next.
TEST_F(AgentWalk, ANameThatDoesNotAdvanceAbandonsTheRound) {
  const std::vector<unsigned char> previous = committed_device();
  const Oid a = under_root("7.1.3.1.1.0");
  const Oid b = under_root("7.1.3.1.2.0");
  const Oid c = under_root("7.1.3.1.4.0");
  auto value = [](const Oid& name) { return Binding::unsigned32(name, ASN_GAUGE, 5); };
  struct Case {
    const char* name;
    std::vector<Binding> first;   // answer to the request for the root
    std::vector<Binding> second;  // answer to the next request
  };
  // Names compare component by component, and a prefix sorts before its extensions: 7.1.3.1.1
  // comes before 7.1.3.1.1.0. In the third case the last component but one runs 1, 4, 2, so the
  // order has to be checked for each binding and not just between requests.
  const Case cases[] = {
      {"the last name again", {value(a), value(b)}, {value(b)}},
      {"back to an earlier name", {value(a), value(b)}, {value(a)}},
      {"back inside one response", {value(a), value(c), value(b)}, {}},
      {"the root itself", {value(under_root(""))}, {}},
      {"before the root", {value(tavrel_test::make_oid("1.3.6.1.2.1.1.1.0"))}, {}},
      {"a prefix of the last name", {value(a)}, {value(under_root("7.1.3.1.1"))}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Each answer comes once; a round that accepted the offending name
    // would end at the next request and commit.
    auto asked = std::make_shared<int>(0);
    agent_.set_script([&cs, asked](const Request& r, int) {
      const int n = (*asked)++;
      if (n == 0) return Reply::with(cs.first);
      // An empty `second` means that the offending name is already in the first answer, so a
      // second request should not happen at all.
      if (n == 1 && !cs.second.empty()) return Reply::with(cs.second);
      return Reply::with({Binding::exception(r.names.at(0), SNMP_ENDOFMIBVIEW)});
    });
    StderrCapture err;
    device_->do_sample();
    EXPECT_EQ(err.take(), kDidNotAdvance);
    // The good bindings ahead of the offending one carried the value 5, and these must be gone as
    // well.
    EXPECT_EQ(bytes_of(device_->data_), previous);
    EXPECT_TRUE(standin::calls(device_.get()).empty());
    expect_idle(*device_);
  }
}

TEST_F(AgentWalk, EndsCleanlyOnExceptionsAndNamesPastTheSubtree) {
  const std::vector<unsigned char> previous = committed_device();
  const FieldRow& row = row_named("7.1.3.1.6.0");
  // Valid because row_named returns a reference into the array itself. record_with needs the
  // index, while binding_for and field_for need the row.
  const std::size_t rowIndex = static_cast<std::size_t>(&row - kRecordFields.data());
  // 777 lies below every value of the committed table, which starts at 1000, so storing it is sure
  // to be visible.
  const Binding stored = binding_for(row, 777);
  struct Case {
    const char* name;
    std::vector<Binding> first;                       // answer for the root
    std::function<std::vector<Binding>(const Oid&)> next;  // answer for later requests
    // True where at least one value was stored. A walk that ends cleanly but stored nothing must
    // not commit.
    bool commits;
    std::size_t requests;
  };
  // The exception repeats the asked name, which as an ordinary value would be a name that does not
  // advance. The walk has to recognise the exception before it judges the order, or these cases
  // would end as faults.
  auto repeat = [](u_char type) {
    return [type](const Oid& asked) { return std::vector<Binding>{Binding::exception(asked, type)}; };
  };
  auto past = [](const Oid&) { return std::vector<Binding>{Binding::integer(kPastSubtree, 1)}; };
  // Stands where no second request is expected. An answer without bindings is a failure, so a
  // stray request would show on stderr as well as in the request count.
  auto never = [](const Oid&) { return std::vector<Binding>{}; };
  // The count is 1 when the ending binding is already in the first answer and 2 when that answer
  // stops inside the subtree. Bindings placed after an ending one carry the value 1 for
  // 7.1.3.1.7.0, which must not reach the record.
  const Case cases[] = {
      {"endOfMibView repeating the asked name", {stored}, repeat(SNMP_ENDOFMIBVIEW), true, 2},
      {"noSuchObject repeating the asked name", {stored}, repeat(SNMP_NOSUCHOBJECT), true, 2},
      {"noSuchInstance repeating the asked name", {stored}, repeat(SNMP_NOSUCHINSTANCE), true, 2},
      {"a binding past the subtree", {stored}, past, true, 2},
      {"an exception after values in one response",
       {stored, Binding::exception(under_root("7.1.3.1.7.0"), SNMP_ENDOFMIBVIEW),
        binding_for(row_named("7.1.3.1.7.0"), 1)},
       never, true, 1},
      {"past the subtree after values in one response",
       {stored, Binding::integer(kPastSubtree, 1), binding_for(row_named("7.1.3.1.7.0"), 1)},
       never, true, 1},
      {"an empty subtree", {Binding::exception(under_root(""), SNMP_ENDOFMIBVIEW)}, never, false, 1},
      {"nothing under the root", {Binding::integer(kPastSubtree, 1)}, never, false, 1},
      {"only values nothing stores",
       {Binding::octets(under_root("7.1.3.1.1.0"), "42.5 V"),
        Binding::counter64(under_root("7.1.3.1.2.0"), 7),
        Binding::octets(under_root("7.1.3.2.55.0"), "unmapped")},
       repeat(SNMP_ENDOFMIBVIEW), false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.set_script([&c](const Request& r, int) {
      if (r.names.at(0) == under_root("")) return Reply::with(c.first);
      return Reply::with(c.next(r.names[0]));
    });
    agent_.clear_requests();
    standin::clear_calls();
    // Restoring the previous record re-stamps it, so "unchanged" is
    // measured against the record as this round found it.
    const std::vector<unsigned char> found = bytes_of(device_->data_);
    StderrCapture err;
    device_->do_sample();
    EXPECT_EQ(err.take(), "");
    expect_idle(*device_);
    EXPECT_EQ(agent_.request_count(), c.requests);
    if (c.commits) {
      EXPECT_EQ(count_calls(*device_, CallKind::SendSP), 1u);
      // Exactly one field may differ from the previous record, which also rules out the bindings
      // that followed the ending one.
      EXPECT_TRUE(same_up_to_stamp(bytes_of(device_->data_),
                                   record_with(previous, rowIndex, field_for(row, 777))));
      // The next case starts from the same previous record.
      preload(*device_, previous);
    } else {
      EXPECT_TRUE(standin::calls(device_.get()).empty()) << "no commit, no round completion";
      EXPECT_EQ(bytes_of(device_->data_), found);
      EXPECT_TRUE(same_up_to_stamp(found, previous));
    }
  }
}

TEST_F(AgentWalk, ALastBindingInsideTheSubtreeAsksOnceMore) {
  device_ = make_device(kId, agent_.address(), app_setting("public", 500));
  const FieldRow& a = row_named("1.1.1.0");
  const FieldRow& b = row_named("11.2.0");  // the last mapped name in the subtree
  struct Case {
    const char* name;
    Binding ending;
  };
  const Case cases[] = {
      {"a name past the subtree", Binding::integer(kPastSubtree, 3)},
      {"endOfMibView", Binding::exception(under_root(b.suffix), SNMP_ENDOFMIBVIEW)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.set_script([&](const Request& r, int) {
      if (r.names.at(0) == under_root("")) return Reply::with({binding_for(a, 1), binding_for(b, 2)});
      // 7.1.3.1.1.0 sorts before 11.2.0, so a walk that read on past the ending binding would meet
      // a name that goes back, besides storing a 9.
      return Reply::with({c.ending, binding_for(row_named("7.1.3.1.1.0"), 9)});
    });
    agent_.clear_requests();
    standin::clear_calls();
    device_->do_sample();
    const auto requests = agent_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Having reached the last mapped name does not end the walk: it asks on from there, since only
    // an answer can show that the subtree is over.
    EXPECT_EQ(requests[1].names, std::vector<Oid>{under_root(b.suffix)});
    EXPECT_EQ(count_calls(*device_, CallKind::SendSP), 1u);
    const auto record = bytes_of(device_->data_);
    // Compares just this field's own bytes, 48 here and 4 for the next one, because the rest of
    // the record is not at issue.
    EXPECT_TRUE(std::equal(record.begin() + a.offset, record.begin() + a.offset + 48,
                           field_for(a, 1).begin()));
    EXPECT_TRUE(std::equal(record.begin() + b.offset, record.begin() + b.offset + 4,
                           field_for(b, 2).begin()));
    // The binding after the ending one was not decoded.
    const FieldRow& after = row_named("7.1.3.1.1.0");
    EXPECT_FALSE(std::equal(record.begin() + after.offset, record.begin() + after.offset + 4,
                            field_for(after, 9).begin()));
    expect_idle(*device_);
  }
}

TEST_F(AgentWalk, FieldsAbsentFromARoundKeepTheirValues) {
  const std::vector<unsigned char> first = committed_device();
  std::vector<unsigned char> expected = first;
  // Round two: even rows get new values; two odd rows are answered with
  // values the conversions refuse; the other odd rows are not served.
  std::vector<Binding> table;
  // The starting record was built from base 1000, so row 0 goes from 1000 to 5000, row 1 keeps
  // 1001 and row 2 goes from 1002 to 5002.
  for (std::size_t i = 0; i < kRecordFields.size(); i += 2) {
    table.push_back(binding_for(kRecordFields[i], 5000 + static_cast<std::uint32_t>(i)));
    expected = record_with(expected, i, field_for(kRecordFields[i], 5000 + static_cast<std::uint32_t>(i)));
  }
  table.push_back(Binding::octets(under_root(kRecordFields[1].suffix), "abc"));
  table.push_back(Binding::integer(under_root(row_named("1.1.2.0").suffix), 12));
  agent_.set_script(tavrel_test::serve_table(table));
  const unsigned newId = 0x0A0B0C0Du;
  // Changes the id between the rounds, to show that a commit writes the device's current id into
  // the first four bytes and does not carry over the one from the previous record.
  StandInHostAccess::set_data_id(*device_, newId);
  std::memcpy(expected.data(), &newId, 4);

  device_->do_sample();
  EXPECT_EQ(count_calls(*device_, CallKind::SendSP), 1u);
  EXPECT_TRUE(same_up_to_stamp(bytes_of(device_->data_), expected));
  expect_idle(*device_);
}

TEST_F(AgentWalk, AnAgentThatNeverAnswersTimesOutAfterTheRetries) {
  const std::vector<unsigned char> previous = committed_device();
  struct Case {
    const char* name;
    int retries;
  };
  const Case cases[] = {{"one retry", 1}, {"no retry", 0}, {"three retries", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app = app_setting("public", 200);
    app["retries"] = c.retries;
    // InitSetting takes the whole settings object, so the application part has to be wrapped under
    // appSetting first.
    Json::Value setting;
    setting["appSetting"] = app;
    device_->InitSetting(setting);
    // Comes after InitSetting, so that only calls made during the round are counted.
    standin::clear_calls();
    agent_.set_script([](const Request&, int) { return Reply::none(); });
    agent_.clear_requests();
    StderrCapture err;
    device_->do_sample();
    // No answer arrived, so there is no error status to report and -1 takes its place beside
    // STAT_TIMEOUT.
    EXPECT_EQ(err.take(), walk_failed(agent_.address(), STAT_TIMEOUT, -1));
    // The first send and each retry reached the agent with the same request.
    const auto requests = agent_.requests();
    // Retries come on top of the first send: three retries make four requests, and none still
    // makes one.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.retries + 1));
    for (const Request& r : requests) EXPECT_EQ(r.names, std::vector<Oid>{under_root("")});
    EXPECT_EQ(bytes_of(device_->data_), previous);
    EXPECT_TRUE(standin::calls(device_.get()).empty());
    expect_idle(*device_);
  }
}

TEST_F(AgentWalk, SlowDefaultTimeoutWaitsTenSecondsAndRetriesOnce) {
  device_ = make_device(kId, agent_.address(), app_setting("public"));
  // The library counts timeouts in microseconds, so this is ten seconds. An ASSERT stops the test
  // before the long wait if the default is different.
  ASSERT_EQ(device_->snmpSession_.timeout, 10000000L);
  ASSERT_EQ(device_->snmpSession_.retries, 1);
  standin::clear_calls();
  StderrCapture err;
  const auto start = Clock::now();
  device_->do_sample();
  const double elapsed = seconds_since(start);
  EXPECT_EQ(err.take(), walk_failed(agent_.address(), STAT_TIMEOUT, -1));
  const auto requests = agent_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const double gap = std::chrono::duration<double>(requests[1].received - requests[0].received).count();
  // The gap between send and resend is one full timeout of 10 s, with half a second of slack below
  // and more above for a busy machine.
  EXPECT_GE(gap, 9.5);
  EXPECT_LT(gap, 15.0);
  // Two waits of 10 s, one after the send and one after the resend, make about 20 s.
  EXPECT_GE(elapsed, 19.5);
  EXPECT_LT(elapsed, 40.0);
  // This device never had a committed round, so its whole record, stamp included, must still be
  // zero after the id.
  std::vector<unsigned char> untouched(1111, 0);
  std::memcpy(untouched.data(), &kId, 4);
  EXPECT_EQ(bytes_of(device_->data_), untouched) << "only the settings' data id";
  EXPECT_TRUE(standin::calls(device_.get()).empty());
  expect_idle(*device_);
}

TEST_F(AgentWalk, AnUnopenableSessionIsReportedByTheLibrary) {
  const std::vector<unsigned char> previous = committed_device();
  // A TCP peer on loopback that refuses the connection: the session cannot
  // be opened, without any name lookup or traffic beyond the host.
  StandInHostAccess::set_address(*device_, "tcp:127.0.0.1:1");
  StderrCapture err;
  device_->do_sample();
  const std::string text = err.take();

  // The library's own report for the same failure, made here on a session
  // of our own: "<label>: <library error text>\n".
  netsnmp_session mine;
  // Has to come before the assignments below, because it fills the whole structure with defaults
  // and would overwrite them.
  snmp_sess_init(&mine);
  mine.version = SNMP_VERSION_2c;
  mine.peername = const_cast<char*>("tcp:127.0.0.1:1");
  void* handle = snmp_sess_open(&mine);
  ASSERT_EQ(handle, nullptr);
  char* reason = nullptr;
  // With the open refused there is no handle to ask, so the error is read from the session
  // structure. The two null pointers skip the numeric codes, and the text comes back as an
  // allocated string that the caller must free.
  snmp_error(&mine, nullptr, nullptr, &reason);
  ASSERT_NE(reason, nullptr);
  const std::string expected = std::string("snmpbulkwalk: ") + reason + "\n";
  free(reason);
  EXPECT_EQ(text, expected);
  // Makes sure that the two equal texts describe the refused connection and not some other failure
  // that both sessions ran into.
  EXPECT_NE(expected.find("Connection refused"), std::string::npos) << expected;
  EXPECT_EQ(bytes_of(device_->data_), previous);
  EXPECT_TRUE(standin::calls(device_.get()).empty());
  EXPECT_EQ(agent_.request_count(), 0u);
  expect_idle(*device_);
}

TEST_F(AgentWalk, AnEmptyAddressRunsNoRound) {
  const std::vector<unsigned char> previous = committed_device();
  StandInHostAccess::set_address(*device_, "");
  StderrCapture err;
  device_->do_sample();
  // Both ways to start a round have to do nothing here, and RefreshStatus still returns 0, the
  // same value it gives after a round that commits.
  EXPECT_EQ(device_->RefreshStatus(), 0);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(agent_.request_count(), 0u);
  EXPECT_EQ(bytes_of(device_->data_), previous);
  EXPECT_TRUE(standin::calls(device_.get()).empty());
  expect_idle(*device_);
}

TEST_F(AgentWalk, RefreshStatusRunsOneRoundWithoutASampler) {
  agent_.set_script(tavrel_test::serve_table(full_table(10)));
  device_ = make_device(kId, agent_.address(), app_setting("public", 500));
  // No sampler thread exists, so the round runs inside RefreshStatus and its commit can be counted
  // as soon as the call returns.
  EXPECT_EQ(device_->samplerThread_, nullptr);
  EXPECT_EQ(device_->RefreshStatus(), 0);
  EXPECT_EQ(count_calls(*device_, CallKind::SendSP), 1u);
  EXPECT_EQ(device_->RefreshStatus(), 0);
  // The calls are not cleared in between, so 2 means one commit from each call.
  EXPECT_EQ(count_calls(*device_, CallKind::SendSP), 2u);
  expect_idle(*device_);
}

TEST_F(AgentWalk, EveryRoundThatCommitsNothingShowsTheControllerDown) {
  (void)committed_device();
  const std::string address = agent_.address();
  const Oid first = under_root(kRecordFields[0].suffix);
  // An invalid binding name leaves the walk the same way as a name that does
  // not advance; net-snmp refuses to parse one, so it is a constructed-PDU case.
  struct Case {
    const char* name;
    std::string address;  // "" keeps the agent's address
    Reply answer;         // to the request for the root
  };
  const Case cases[] = {
      {"no answer (timeout)", "", Reply::none()},
      {"error status 5", "", Reply::error(5, 1)},
      {"a name that does not advance", "", Reply::with({Binding::null(under_root(""))})},
      {"a clean end that stored nothing", "",
       Reply::with({Binding::exception(under_root(""), SNMP_ENDOFMIBVIEW)})},
      {"a session that cannot be opened", "tcp:127.0.0.1:1", Reply::none()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good round first: the state is up again before each failure.
    agent_.set_script(tavrel_test::serve_table(full_table(2000)));
    // A case may have pointed the device elsewhere, so the agent's address is put back before the
    // good round.
    StandInHostAccess::set_address(*device_, address);
    device_->do_sample();
    // The check for 0 after the failure only means something if the state was 1 before it.
    ASSERT_EQ(StandInHostAccess::comm_status(*device_), 1);
    const std::vector<unsigned char> found = bytes_of(device_->data_);
    const bool ready = StandInHostAccess::data_ready(*device_);

    const Reply answer = c.answer;
    agent_.set_script([answer, first](const Request& r, int) {
      if (r.names.at(0) == under_root("")) return answer;
      return Reply::with({Binding::exception(r.names[0], SNMP_ENDOFMIBVIEW)});
    });
    if (!c.address.empty()) StandInHostAccess::set_address(*device_, c.address);
    standin::clear_calls();
    StderrCapture err;
    device_->do_sample();
    (void)err.take();
    EXPECT_EQ(StandInHostAccess::comm_status(*device_), 0);
    // Only the controller state changes: the ready flag and the record stay as the good round left
    // them, so the last good data remain in place while the controller shows as down.
    EXPECT_EQ(StandInHostAccess::data_ready(*device_), ready);
    EXPECT_EQ(bytes_of(device_->data_), found);
    EXPECT_TRUE(standin::calls(device_.get()).empty()) << "nothing published or saved";
    expect_idle(*device_);
  }
  // A cache restore is a committed round too.
  const std::vector<unsigned char> record = bytes_of(device_->data_);
  // The last case left the state at 0. Restoring the very bytes the device already holds must
  // still bring it back to 1.
  EXPECT_TRUE(device_->LoadFromCache(record.data(), static_cast<int>(record.size())));
  EXPECT_EQ(StandInHostAccess::comm_status(*device_), 1);
}

}  // namespace
