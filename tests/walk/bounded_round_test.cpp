// Rounds that end: a stop cuts short the wait for an answer (thread mode),
// and the exchange count and the round deadline end a round that an agent
// would otherwise keep going, against our scripted agent on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "profile.h"
#include "record_layout.h"
#include "scripted_agent.h"
#include "snmprec.h"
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
constexpr long kDefaultMaxExchanges = 2000;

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
    Json::Value max_exchanges;  // null: not given
    long bound;
  };
  const Case cases[] = {
      {"max_exchanges 50", 50, 50},
      {"max_exchanges 1", "1", 1},
      {"the default", Json::Value(), kDefaultMaxExchanges},
  };
  agent_.set_script(endless());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app = app_setting("public", 2000);
    if (!c.max_exchanges.isNull()) app["max_exchanges"] = c.max_exchanges;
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

TEST_F(BoundedRound, TheRoundDeadlineEndsSlowRoundsAndCutsTheWaitInProgress) {
  struct Case {
    const char* name;
    tavrel_test::Script script;
    long timeout_ms;
    long round_timeout_ms;
    std::size_t most_requests;
  };
  const Case cases[] = {
      // Each answer comes 300 ms after its request, inside the 400 ms wait.
      {"answers just inside the timeout", endless(300ms), 400, 1500, 6},
      // The deadline comes long before the 10 s wait would end.
      {"a silent agent and the default timeout", silence, 10000, 600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app = app_setting("public", c.timeout_ms);
    app["round_timeout_ms"] = static_cast<Json::Int64>(c.round_timeout_ms);
    agent_.set_script(c.script);
    up_device(app);
    agent_.clear_requests();
    standin::clear_calls();
    StderrCapture err;
    const auto start = Clock::now();
    device_->do_sample();
    const double took = seconds_since(start);
    EXPECT_EQ(err.take(), walk_bound(agent_.address(), "round_timeout_ms", c.round_timeout_ms));
    EXPECT_GE(took, c.round_timeout_ms / 1000.0 - 0.05);
    EXPECT_LT(took, c.round_timeout_ms / 1000.0 + 1.0) << "the deadline cuts the wait in progress";
    EXPECT_GE(agent_.request_count(), 1u);
    EXPECT_LE(agent_.request_count(), c.most_requests);
    EXPECT_EQ(StandInHostAccess::comm_status(*device_), 0);
    expect_nothing_committed();
    device_.reset();  // the agent may still sit in a delay; nothing waits for it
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
    EXPECT_LT(took, 30.0) << "a hundredth of the default round deadline";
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
       "tavrel: appSetting.max_exchanges 0 is out of range 1..1000000, using 2000\n"},
      {"max_exchanges", "1000001",
       "tavrel: appSetting.max_exchanges 1000001 is out of range 1..1000000, using 2000\n"},
      {"round_timeout_ms", "-5",
       "tavrel: appSetting.round_timeout_ms -5 is out of range 1..86400000, using 300000\n"},
      {"round_timeout_ms", 86400001,
       "tavrel: appSetting.round_timeout_ms 86400001 is out of range 1..86400000, using 300000\n"},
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
  // The default is what the round then uses: the endless subtree ends at it.
  agent_.clear_requests();
  Json::Value app = app_setting("public", 2000);
  app["max_exchanges"] = 0;
  device_ = make_device(kId, agent_.address(), app);
  StderrCapture err;
  device_->do_sample();
  EXPECT_EQ(err.take(), walk_bound(agent_.address(), "max_exchanges", kDefaultMaxExchanges));
  EXPECT_EQ(agent_.request_count(), static_cast<std::size_t>(kDefaultMaxExchanges));
}

}  // namespace
