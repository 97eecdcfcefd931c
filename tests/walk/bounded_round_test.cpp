// Rounds that end: a stop cuts short the wait for an answer (thread mode),
// and the exchange count and the round deadline end a round that an agent
// would otherwise keep going, against our scripted agent on loopback; a
// sound subtree of thousands of objects, from snmpsimd, stays inside both.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profile.h"
#include "record_layout.h"
#include "scripted_agent.h"
#include "snmprec.h"
#include "snmpsim.h"
#include "temp_dir.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using namespace std::chrono_literals;
using standin::CallKind;
using tavrel_test::kRecordFields;
using tavrel_test::Reply;
using tavrel_test::Request;
using tavrel_test::ScriptedAgent;

constexpr unsigned kId = 0x00B0B0B0u;
constexpr long kDefaultMaxExchanges = 10000000;

// Every mapped field, one per answer, then the end of the subtree.
tavrel_test::Script whole_table(std::chrono::milliseconds delay) {
  std::vector<Binding> table;
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    table.push_back(binding_for(kRecordFields[i], 700 + static_cast<std::uint32_t>(i)));
  }
  tavrel_test::Script serve = chunked_table(std::move(table), 1);
  return [serve, delay](const Request& r, int n) {
    Reply reply = serve(r, n);
    reply.delay = delay;
    return reply;
  };
}

// A subtree without end: a stored value first, then ever larger names
// inside the subtree, each answer `delay` after its request.
tavrel_test::Script endless(std::chrono::milliseconds delay = 0ms) {
  return [delay](const Request& r, int) {
    const Oid& asked = r.names.at(0);
    Reply reply;
    if (asked == under_root("")) {
      reply.bindings = {binding_for(kRecordFields[0], 4242)};
    } else {
      Oid next = asked;
      if (next.size() == under_root("99.1").size() && next[next.size() - 2] == 99) {
        ++next.back();
      } else {
        next = under_root("99.1");
      }
      reply.bindings = {Binding::unsigned32(next, ASN_GAUGE, 1)};
    }
    reply.delay = delay;
    return reply;
  };
}

Reply silence(const Request&, int) { return Reply::none(); }

// Answers a request only when it comes again: the library's resend, one
// timeout after the request.
tavrel_test::Script on_resend_only(tavrel_test::Script serve) {
  auto seen = std::make_shared<std::set<long>>();
  return [serve, seen](const Request& r, int n) {
    if (seen->insert(r.request_id).second) return Reply::none();
    return serve(r, n);
  };
}

// Requests of the round, resends not counted.
std::size_t distinct_requests(const ScriptedAgent& agent) {
  std::set<long> ids;
  for (const Request& r : agent.requests()) ids.insert(r.request_id);
  return ids.size();
}

bool completed_a_round(const WalkProbe& device) {
  const auto kinds = standin::call_kinds(&device);
  return std::any_of(kinds.begin(), kinds.end(), [](CallKind k) {
    return k == CallKind::SendSP || k == CallKind::SaveDeviceHistory || k == CallKind::Reset;
  });
}

class BoundedRound : public ::testing::Test {
 protected:
  void SetUp() override { standin::clear_calls(); }
  void TearDown() override { EXPECT_TRUE(agent_.errors().empty()); }

  // A tick-mode device whose controller was seen up (a restored record),
  // with `app` as its settings.
  void up_device(Json::Value app) {
    device_ = make_device(kId, agent_.address(), app);
    preload(*device_, pattern_record(3));
    ASSERT_EQ(StandInHostAccess::comm_status(*device_), 1);
    before_ = bytes_of(device_->data_);
  }

  // The round committed nothing, changed no record and left nothing open.
  void expect_nothing_committed() {
    EXPECT_FALSE(completed_a_round(*device_));
    EXPECT_EQ(bytes_of(device_->data_), before_);
    expect_idle(*device_);
  }

  ScriptedAgent agent_{silence};
  std::unique_ptr<WalkProbe> device_;
  std::vector<unsigned char> before_;
};

TEST_F(BoundedRound, AStopCutsShortTheWaitAndTheRoundLeavesNoTrace) {
  struct Case {
    const char* name;
    Json::Value app;  // settings of the threaded device, before use_thread
    tavrel_test::Script script;
    std::size_t requests;             // stop once the agent saw this many
    std::chrono::milliseconds after;  // and this long after that
  };
  auto with = [](std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value app = app_setting("public");
    for (const auto& m : members) app[m.first] = m.second;
    return app;
  };
  const Case cases[] = {
      {"waiting for the first answer, default timeout", with({}), silence, 1, 100ms},
      {"waiting after a retry", with({{"timeout_ms", 1500}, {"retries", 3}}), silence, 2, 100ms},
      {"while answers arrive", with({}), whole_table(20ms), 4, 10ms},
      {"an answer under way at the stop", with({}), whole_table(150ms), 2, 140ms},
      {"an endless subtree", with({{"max_exchanges", 1000000}}), endless(), 300, 0ms},
      {"answers just inside the timeout", with({{"timeout_ms", 1000}}), endless(900ms), 2, 300ms},
      // The deadline leaves the wait alone; the stop still cuts it.
      {"waiting past the round deadline", with({{"round_timeout_ms", 200}}), silence, 1, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    agent_.set_script(c.script);
    agent_.clear_requests();
    up_device(c.app);
    StderrCapture err;
    Json::Value threaded(Json::objectValue);
    threaded["appSetting"] = c.app;
    threaded["appSetting"]["use_thread"] = "1";
    standin::clear_calls();
    device_->InitSetting(threaded);
    before_ = bytes_of(device_->data_);  // the settings set the data id again
    ASSERT_NE(device_->samplerThread_, nullptr);
    ASSERT_TRUE(agent_.wait_for_requests(c.requests, 10s));
    std::this_thread::sleep_for(c.after);

    const auto start = Clock::now();
    device_->stop_sampler();
    EXPECT_LT(seconds_since(start), 1.0) << "the wait ends on the stop, not on a timeout";
    EXPECT_EQ(err.take(), "") << "an interrupted round prints nothing";
    EXPECT_EQ(StandInHostAccess::comm_status(*device_), 1) << "and says nothing of the controller";
    expect_nothing_committed();
    // What the device sent before the stop returned, however late the
    // agent's thread reads it.
    const std::size_t asked = agent_.settled_request_count(10s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(agent_.request_count(), asked) << "no request after the stop";
    device_.reset();
  }
}

TEST_F(BoundedRound, DestroyingDevicesThatWaitOnASilentAgentReturnsPromptly) {
  // Default timeout (10 s) and retry: without a wake each destructor would
  // wait up to 20 s.
  Json::Value app = app_setting("public");
  app["use_thread"] = "1";
  std::vector<std::unique_ptr<WalkProbe>> devices;
  for (unsigned i = 0; i < 8; ++i) devices.push_back(make_device(kId + i, agent_.address(), app));
  ASSERT_TRUE(agent_.wait_for_requests(devices.size(), 10s));
  std::vector<const WalkProbe*> keys;
  for (const auto& d : devices) keys.push_back(d.get());
  StderrCapture err;
  const auto start = Clock::now();
  devices.clear();
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(err.take(), "");
  for (const WalkProbe* key : keys) EXPECT_FALSE(completed_a_round(*key));
}

TEST_F(BoundedRound, AnEndlessSubtreeEndsAtTheExchangeBound) {
  struct Case {
    const char* name;
    Json::Value max_exchanges;
    long bound;
  };
  const Case cases[] = {
      {"max_exchanges 50", 50, 50},
      {"max_exchanges 1", "1", 1},
      {"max_exchanges 3000, more than a small profile's walk", "3000", 3000},
  };
  agent_.set_script(endless());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app = app_setting("public", 2000);
    app["max_exchanges"] = c.max_exchanges;
    up_device(app);
    agent_.clear_requests();
    standin::clear_calls();
    StderrCapture err;
    device_->do_sample();
    EXPECT_EQ(err.take(), walk_bound(agent_.address(), "max_exchanges", c.bound));
    EXPECT_EQ(agent_.request_count(), static_cast<std::size_t>(c.bound));
    EXPECT_EQ(StandInHostAccess::comm_status(*device_), 0);
    expect_nothing_committed();
  }
}

TEST_F(BoundedRound, TheRoundDeadlineEndsAnEndlessSlowAgentAtMostOneWaitAfterIt) {
  struct Case {
    const char* name;
    tavrel_test::Script script;
    long timeout_ms;
    int retries;
    long round_timeout_ms;
    double least_exchange_s;     // no exchange of this agent is quicker
    std::size_t most_exchanges;  // requests that can start before the deadline
  };
  const Case cases[] = {
      // Requests at 0, 0.7 and 1.4 s; the third answer comes after the
      // deadline, and no fourth request goes out.
      {"answers 0.7 s after each request", endless(700ms), 3000, 0, 1500, 0.7, 3},
      // The wait of an exchange includes its resend: 0.8 s each.
      {"answers only to resends", on_resend_only(endless()), 800, 1, 1000, 0.8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app = app_setting("public", c.timeout_ms);
    app["retries"] = c.retries;
    app["round_timeout_ms"] = static_cast<Json::Int64>(c.round_timeout_ms);
    // Without the deadline the round would go on for over a minute.
    app["max_exchanges"] = 100;
    agent_.set_script(c.script);
    up_device(app);
    agent_.clear_requests();
    standin::clear_calls();
    StderrCapture err;
    const auto start = Clock::now();
    device_->do_sample();
    const double took = seconds_since(start);
    EXPECT_EQ(err.take(), walk_bound(agent_.address(), "round_timeout_ms", c.round_timeout_ms));
    const std::size_t exchanges = distinct_requests(agent_);
    EXPECT_GE(exchanges, 1u);
    EXPECT_LE(exchanges, c.most_exchanges) << "no request starts after the deadline";
    EXPECT_GE(took, c.round_timeout_ms / 1000.0 - 0.05);
    // A wait cut at the deadline would end the round before its last
    // exchange had its answer.
    EXPECT_GE(took, exchanges * c.least_exchange_s - 0.05) << "every wait ran to its answer";
    const double one_wait = c.timeout_ms * (c.retries + 1) / 1000.0;
    EXPECT_LT(took, c.round_timeout_ms / 1000.0 + one_wait + 10.0)
        << "ends within one wait (and a loaded machine's margin) of the deadline";
    EXPECT_EQ(StandInHostAccess::comm_status(*device_), 0);
    expect_nothing_committed();
    device_.reset();
  }
}

TEST_F(BoundedRound, ASilentAgentEndsWithTheTimeoutLineWhateverTheDeadline) {
  struct Case {
    const char* name;
    long timeout_ms;
    int retries;
  };
  // Both waits are far longer than the round's 300 ms.
  const Case cases[] = {
      {"one try", 2000, 0},
      {"a try and a resend", 1000, 1},
  };
  agent_.set_script(silence);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app = app_setting("public", c.timeout_ms);
    app["retries"] = c.retries;
    app["round_timeout_ms"] = 300;
    up_device(app);
    agent_.clear_requests();
    standin::clear_calls();
    StderrCapture err;
    const auto start = Clock::now();
    device_->do_sample();
    const double took = seconds_since(start);
    EXPECT_EQ(err.take(), walk_failed(agent_.address(), STAT_TIMEOUT, -1));
    EXPECT_EQ(agent_.request_count(), static_cast<std::size_t>(c.retries + 1))
        << "every try was sent, the deadline past or not";
    const double wait = c.timeout_ms * (c.retries + 1) / 1000.0;
    EXPECT_GE(took, wait - 0.05) << "the whole wait, not the 0.3 s deadline";
    EXPECT_LT(took, wait + 10.0);
    EXPECT_EQ(StandInHostAccess::comm_status(*device_), 0);
    expect_nothing_committed();
  }
}

TEST_F(BoundedRound, ASoundRoundAtOneRepetitionStaysFarInsideBothBounds) {
  const auto entries = tavrel_test::read_snmprec(tavrel_test::profile_file("controller"));
  agent_.set_script(tavrel_test::serve_table(tavrel_test::bindings_from_snmprec(entries)));
  const std::size_t objects = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const tavrel_test::SnmprecEntry& e) {
        return e.oid.size() > 11 &&
               tavrel_test::oid_has_prefix(e.oid, tavrel_test::parse_oid(kRoot));
      }));
  struct Case {
    const char* name;
    int non_repeaters;
  };
  const Case cases[] = {{"non_repeaters 1", 1}, {"non_repeaters 0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app = app_setting("public");
    app["max_repetitions"] = 1;
    app["non_repeaters"] = c.non_repeaters;
    up_device(app);
    agent_.clear_requests();
    standin::clear_calls();
    StderrCapture err;
    const auto start = Clock::now();
    device_->do_sample();
    const double took = seconds_since(start);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(count_calls(*device_, CallKind::SendSP), 1u);
    // One object per answer and one answer past the end.
    EXPECT_EQ(agent_.request_count(), objects + 1);
    EXPECT_LT(agent_.request_count() * 10, static_cast<std::size_t>(kDefaultMaxExchanges));
    EXPECT_LT(took, 30.0) << "a small profile's round takes seconds";
  }
}

TEST_F(BoundedRound, BoundsOutOfRangeKeepTheirDefaultAndSaySo) {
  struct Case {
    const char* key;
    Json::Value value;
    const char* line;
  };
  const Case cases[] = {
      {"max_exchanges", 0,
       "tavrel: appSetting.max_exchanges 0 is out of range 1..1000000000, using 10000000\n"},
      {"max_exchanges", "1000000001",
       "tavrel: appSetting.max_exchanges 1000000001 is out of range 1..1000000000, using "
       "10000000\n"},
      {"round_timeout_ms", "-5",
       "tavrel: appSetting.round_timeout_ms -5 is out of range 1..2000000000, using 604800000\n"},
      {"round_timeout_ms", 2000000001,
       "tavrel: appSetting.round_timeout_ms 2000000001 is out of range 1..2000000000, using "
       "604800000\n"},
  };
  agent_.set_script(endless());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.asString());
    Json::Value app = app_setting("public", 2000);
    app["max_exchanges"] = 5;  // a bound in range first, then the bad value
    Json::Value setting(Json::objectValue);
    setting["appSetting"] = app;
    device_ = make_device(kId, agent_.address(), app);
    setting["appSetting"][c.key] = c.value;
    testing::internal::CaptureStdout();
    device_->InitSetting(setting);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find(std::string("appSetting.") + c.key),
              out.rfind(std::string("appSetting.") + c.key))
        << "one line";
  }
  // The default, not the earlier 5, is what the round then uses: the
  // endless subtree runs past 5 exchanges and a short deadline ends it.
  Json::Value app = app_setting("public", 2000);
  app["max_exchanges"] = 5;
  device_ = make_device(kId, agent_.address(), app);
  Json::Value setting(Json::objectValue);
  setting["appSetting"] = app;
  setting["appSetting"]["max_exchanges"] = 0;
  setting["appSetting"]["round_timeout_ms"] = 1000;
  testing::internal::CaptureStdout();
  device_->InitSetting(setting);
  (void)testing::internal::GetCapturedStdout();
  agent_.clear_requests();
  StderrCapture err;
  device_->do_sample();
  EXPECT_EQ(err.take(), walk_bound(agent_.address(), "round_timeout_ms", 1000));
  EXPECT_GT(agent_.request_count(), 5u);
}

// The controller profile and, beside it, the same profile with `rows` more
// rows (index 3 up) of its second battery table, all four columns: a
// conforming subtree of 4 x `rows` more objects that the decoder ignores
// (it reads row 1), in the ascending order snmpsim requires.
void write_profiles(const tavrel_test::TempDir& dir, const std::string& large, unsigned rows) {
  std::ifstream in(tavrel_test::profile_file("controller"));
  ASSERT_TRUE(in) << tavrel_test::profile_file("controller");
  std::vector<std::pair<tavrel_test::OidComponents, std::string>> lines;
  std::ostringstream base;
  for (std::string line; std::getline(in, line);) {
    base << line << "\n";
    if (line.empty()) continue;
    lines.emplace_back(tavrel_test::parse_snmprec_line(line).oid, line);
  }
  std::ofstream(dir / "controller.snmprec") << base.str();

  const std::string table = std::string(kRoot) + ".1.4.2.1.";
  for (unsigned index = 3; index < 3 + rows; ++index) {
    const std::string i = std::to_string(index);
    const std::string column[] = {
        table + "1." + i + "|2|" + i,
        table + "2." + i + "|4|battery string " + i,
        table + "3." + i + "|65|" + std::to_string(1000 + index),
        table + "4." + i + "|66|" + std::to_string(2000 + index),
    };
    for (const std::string& line : column) {
      lines.emplace_back(tavrel_test::parse_snmprec_line(line).oid, line);
    }
  }
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return tavrel_test::compare_oids(a.first, b.first) < 0;
  });
  std::ofstream out(dir / (large + ".snmprec"));
  for (const auto& l : lines) out << l.second << "\n";
}

// A controller whose subtree holds thousands of objects is walked to its
// end with the default bounds, one object per exchange, and commits the
// same record as the small profile; a bound of 2000 exchanges ends it.
TEST(BoundedRoundSubtree, SlowThousandsOfObjectsCommitUnderTheDefaultBounds) {
  constexpr unsigned kRows = 1250;  // 5000 objects
  tavrel_test::TempDir dir("tavrel-large");
  write_profiles(dir, "large", kRows);
  if (HasFatalFailure()) return;
  const auto entries = tavrel_test::read_snmprec(dir / "large.snmprec");  // throws if unordered
  const std::size_t objects = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const tavrel_test::SnmprecEntry& e) {
        return e.oid.size() > 11 &&
               tavrel_test::oid_has_prefix(e.oid, tavrel_test::parse_oid(kRoot));
      }));
  ASSERT_GT(objects, 4u * kRows);
  tavrel_test::SnmpSim sim(dir.path());

  // The record of each round, from the same previous record.
  const auto round = [&](const std::string& community, std::optional<long> max_exchanges) {
    standin::clear_calls();
    Json::Value app = app_setting(community);
    if (max_exchanges) app["max_exchanges"] = static_cast<Json::Int64>(*max_exchanges);
    auto device = make_device(kId, sim.address(), app);
    preload(*device, pattern_record(3));
    const std::vector<unsigned char> before = bytes_of(device->data_);
    StderrCapture err;
    device->do_sample();
    struct Seen {
      std::string err;
      std::size_t sent;
      int comm;
      bool unchanged;
      std::vector<unsigned char> record;
    };
    std::vector<unsigned char> record = bytes_of(device->data_);
    Seen seen{err.take(), count_calls(*device, CallKind::SendSP),
              StandInHostAccess::comm_status(*device), record == before,
              std::vector<unsigned char>(record.begin(), record.begin() + 1104)};
    expect_idle(*device);
    return seen;
  };

  const auto base = round("controller", std::nullopt);
  ASSERT_EQ(base.err, "");
  ASSERT_EQ(base.sent, 1u);
  ASSERT_FALSE(base.unchanged);

  const auto large = round("large", std::nullopt);
  EXPECT_EQ(large.err, "");
  EXPECT_EQ(large.sent, 1u);
  EXPECT_EQ(large.comm, 1);
  EXPECT_TRUE(large.record == base.record) << "the extra rows change nothing";

  // The walk does take one exchange per object: a bound below the count
  // ends it.
  const auto bounded = round("large", 2000);
  EXPECT_EQ(bounded.err, walk_bound(sim.address(), "max_exchanges", 2000));
  EXPECT_EQ(bounded.sent, 0u);
  EXPECT_EQ(bounded.comm, 0);
  EXPECT_TRUE(bounded.unchanged);
}

}  // namespace
