// Thread mode: the sampler's rounds and pause, stopping it, the settings
// that start it, and one round at a time beside the host's own calls.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "record_layout.h"
#include "scripted_agent.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using namespace std::chrono_literals;
using standin::CallKind;
using tavrel_test::kRecordFields;
using tavrel_test::Reply;
using tavrel_test::Request;
using tavrel_test::ScriptedAgent;

constexpr std::size_t kStampAt = 1104;
constexpr unsigned kId = 0x00C0FFEEu;

std::vector<Binding> small_table() {
  return {binding_for(kRecordFields[0], 11), binding_for(kRecordFields[1], 12),
          binding_for(kRecordFields[90], 13)};
}

std::vector<Binding> full_table() {
  std::vector<Binding> table;
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    table.push_back(binding_for(kRecordFields[i], 300 + static_cast<std::uint32_t>(i)));
  }
  return table;
}

// The first request of a round asks for the root.
std::vector<std::size_t> round_starts(const std::vector<Request>& requests) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].names.size() == 1 && requests[i].names[0] == under_root(""))
      starts.push_back(i);
  }
  return starts;
}

// Long enough for the late answers some tests script.
Json::Value threaded(const Json::Value& use_thread = "1") {
  Json::Value app = app_setting("public", 8000);
  app["use_thread"] = use_thread;
  return app;
}

bool commits_reach(const WalkProbe& device, std::size_t n, std::chrono::milliseconds timeout) {
  return wait_until([&] { return count_calls(device, CallKind::SendSP) >= n; }, timeout);
}

// The descriptors the process holds now.
std::size_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the listing's own
}

// Takes every descriptor the process may still open, under a soft limit
// lowered to a few above what it holds; gives them and the limit back.
class DescriptorHog {
 public:
  DescriptorHog() {
    (void)getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = open_descriptors() + 16;
    lowered_ = low.rlim_cur;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorHog() { give_back(); }
  void give_back() {
    for (const int fd : taken_) close(fd);
    taken_.clear();
    (void)setrlimit(RLIMIT_NOFILE, &saved_);
  }
  [[nodiscard]] rlim_t lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  rlim_t lowered_ = 0;
  std::vector<int> taken_;
};

class Sampler : public ::testing::Test {
 protected:
  void SetUp() override { standin::clear_calls(); }
  void TearDown() override { EXPECT_TRUE(agent_.errors().empty()); }

  ScriptedAgent agent_{tavrel_test::serve_table(small_table())};
};

TEST_F(Sampler, SlowRoundsRepeatAfterAFiveSecondPause) {
  auto device = make_device(kId, agent_.address(), threaded());
  ASSERT_NE(device->samplerThread_, nullptr);
  ASSERT_TRUE(commits_reach(*device, 2, 30s));
  const auto requests = agent_.requests();
  const auto starts = round_starts(requests);
  ASSERT_GE(starts.size(), 2u);
  // The pause runs from the end of one round (its last exchange) to the
  // first request of the next.
  const auto pause = requests[starts[1]].received - requests[starts[1] - 1].received;
  const double seconds = std::chrono::duration<double>(pause).count();
  EXPECT_GE(seconds, 4.9);
  EXPECT_LT(seconds, 9.0);
  // Each round walked the whole table: three values and the end.
  EXPECT_EQ(starts[1] - starts[0], small_table().size() + 1);
  device.reset();
}

TEST_F(Sampler, DestroyingDuringThePauseReturnsAtOnce) {
  auto device = make_device(kId, agent_.address(), threaded());
  ASSERT_TRUE(commits_reach(*device, 1, 10s));
  std::this_thread::sleep_for(200ms);
  const std::size_t asked = agent_.request_count();
  const auto start = Clock::now();
  device.reset();
  EXPECT_LT(seconds_since(start), 2.0) << "the 5 s pause ends on the stop request";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent_.request_count(), asked) << "no round after destruction";
}

TEST_F(Sampler, DestroyingDuringARoundEndsItWithoutACommit) {
  // The answer to the root is late; the round waits for it when the
  // device is destroyed. The destructor does not wait for the answer, and
  // the round it cut short completes nothing.
  agent_.set_script([](const Request& r, int) {
    Reply reply = tavrel_test::answer_from_table(tavrel_test::sort_table(small_table()), r);
    if (r.names.at(0) == under_root("")) reply.delay = 1500ms;
    return reply;
  });
  auto device = make_device(kId, agent_.address(), threaded());
  const WalkProbe* key = device.get();
  ASSERT_TRUE(agent_.wait_for_requests(1, 5s));
  const auto start = Clock::now();
  device.reset();
  EXPECT_LT(seconds_since(start), 1.0) << "the destructor did not wait for the late answer";
  const auto kinds = standin::call_kinds(key);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), CallKind::SendSP), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), CallKind::SaveDeviceHistory), 0);
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(agent_.request_count(), 1u) << "the late answer started no further request";
}

// A sampler's round holds its socket and its wake only while it runs, so
// an idle device holds nothing; a round that finds no descriptor fails
// with the line that says so, and the next one, with descriptors back,
// commits as if nothing had happened.
TEST_F(Sampler, DescriptorsAreHeldOnlyDuringARoundAndARoundDeniedThemIsRetried) {
  const std::size_t before = open_descriptors();
  auto device = make_device(kId, agent_.address(), threaded());
  ASSERT_TRUE(commits_reach(*device, 1, 10s));
  // Its commit comes after the round let its descriptors go.
  EXPECT_EQ(open_descriptors(), before) << "an idle sampler holds no descriptor";

  StderrCapture err;
  const std::size_t capturing = open_descriptors();  // the capture holds one of its own
  rlim_t lowered = 0;
  {
    DescriptorHog hog;
    lowered = hog.lowered();
    // The next round, after the pause, gets neither a wake nor a socket.
    ASSERT_TRUE(wait_until([&] { return StandInHostAccess::comm_status(*device) == 0; }, 15s));
    EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
  }
  const std::size_t asked = agent_.request_count();
  ASSERT_TRUE(commits_reach(*device, 2, 15s)) << "the round after them commits";
  EXPECT_GT(agent_.request_count(), asked);
  EXPECT_EQ(StandInHostAccess::comm_status(*device), 1);
  EXPECT_EQ(open_descriptors(), capturing);
  device.reset();
  const std::string text = err.take();
  EXPECT_NE(text.find("tavrel: no file descriptor left for " + agent_.address() +
                      " (open-file limit " + std::to_string(lowered) + ")\n"),
            std::string::npos)
      << text;
}

TEST_F(Sampler, RefreshStatusReturnsAtOnceAndNeverSamples) {
  agent_.set_script([](const Request& r, int) {
    Reply reply = tavrel_test::answer_from_table(tavrel_test::sort_table(small_table()), r);
    if (r.names.at(0) == under_root("")) reply.delay = 3000ms;
    return reply;
  });
  auto device = make_device(kId, agent_.address(), threaded());
  ASSERT_TRUE(agent_.wait_for_requests(1, 5s));
  // A round is under way on the sampler; the host's tick does not wait
  // for it and starts none of its own.
  auto start = Clock::now();
  EXPECT_EQ(device->RefreshStatus(), 0);
  EXPECT_LT(seconds_since(start), 1.0);
  ASSERT_TRUE(commits_reach(*device, 1, 10s));
  const std::size_t asked = agent_.request_count();
  // During the pause.
  start = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(device->RefreshStatus(), 0);
  EXPECT_LT(seconds_since(start), 1.0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent_.request_count(), asked);
  EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
}

TEST_F(Sampler, UseThreadValuesThatStartTheSampler) {
  struct Case {
    const char* name;
    Json::Value value;
    int use_thread;
    bool thread;
  };
  const Case cases[] = {
      {"text 1", "1", 1, true},      {"number 1", 1, 1, true},         {"text 2", "2", 2, true},
      {"text -1", "-1", -1, true},   {"text 0", "0", 0, false},        {"number 0", 0, 0, false},
      {"text yes", "yes", 0, false}, {"boolean true", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    auto device = make_device(kId, agent_.address(), threaded(c.value));
    EXPECT_EQ(device->use_thread_.load(), c.use_thread);
    EXPECT_EQ(device->samplerThread_ != nullptr, c.thread);
    if (c.thread) {
      // The sampler runs the rounds; the host's tick adds none.
      EXPECT_TRUE(commits_reach(*device, 1, 5s));
      EXPECT_EQ(device->RefreshStatus(), 0);
      EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(count_calls(*device, CallKind::SendSP), 0u) << "nothing samples on its own";
      EXPECT_EQ(device->RefreshStatus(), 0);
      EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u) << "the tick ran one round";
    }
    device.reset();
  }
}

TEST_F(Sampler, ASecondInitSettingStartsNoSecondSampler) {
  auto device = make_device(kId, agent_.address(), threaded());
  ASSERT_NE(device->samplerThread_, nullptr);
  const auto sampler = device->samplerThread_->get_id();
  ASSERT_TRUE(commits_reach(*device, 1, 10s));
  const std::size_t asked = agent_.request_count();

  struct Case {
    const char* name;
    Json::Value use_thread;
  };
  const Case cases[] = {{"thread mode again", "1"}, {"thread mode off", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value setting;
    setting["appSetting"] = threaded(c.use_thread);
    EXPECT_EQ(device->InitSetting(setting), 1);
    ASSERT_NE(device->samplerThread_, nullptr);
    EXPECT_EQ(device->samplerThread_->get_id(), sampler);
    // Neither a new sampler nor the host's tick starts a round beside the
    // sampler, which is in its pause.
    EXPECT_EQ(device->RefreshStatus(), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(agent_.request_count(), asked);
    EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
  }
}

TEST_F(Sampler, LoadFromCacheNeverOverlapsARound) {
  // Slow answers stretch the round so that restores land inside it.
  const std::vector<Binding> table = tavrel_test::sort_table(full_table());
  agent_.set_script([table](const Request& r, int) {
    Reply reply = tavrel_test::answer_from_table(table, r);
    reply.delay = 5ms;
    return reply;
  });
  std::vector<unsigned char> sampled(1111, 0);
  std::memcpy(sampled.data(), &kId, 4);
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    const auto field = field_for(kRecordFields[i], 300 + static_cast<std::uint32_t>(i));
    std::copy(field.begin(), field.end(), sampled.begin() + kRecordFields[i].offset);
  }
  const std::vector<unsigned char> cached = pattern_record(9);
  auto same = [](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.begin() + kStampAt, b.begin());
  };

  // A host that takes its time over publication widens every completion,
  // and counts completions under way at once.
  std::atomic<int> inCompletion{0};
  std::atomic<int> overlaps{0};
  standin::set_listener([&](const standin::HostCall& call) {
    if (call.kind == CallKind::SendSP) {
      if (inCompletion.fetch_add(1) != 0) ++overlaps;
      std::this_thread::sleep_for(2ms);
    } else if (call.kind == CallKind::SaveDeviceHistory) {
      inCompletion.fetch_sub(1);
    }
  });

  auto device = make_device(kId, agent_.address(), threaded());
  std::atomic<bool> stop{false};
  std::atomic<int> restores{0};
  std::thread host([&] {
    while (!stop) {
      if (device->LoadFromCache(cached.data(), static_cast<int>(cached.size()))) ++restores;
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool sampledCommit = wait_until(
      [&] {
        for (const auto& bytes : published(*device)) {
          if (same(bytes, sampled)) return true;
        }
        return false;
      },
      30s);
  std::this_thread::sleep_for(50ms);
  stop = true;
  host.join();
  std::vector<standin::HostCall> calls;
  for (auto& call : standin::calls(device.get())) {
    if (call.kind != CallKind::InitSetting) calls.push_back(std::move(call));
  }
  device.reset();
  standin::set_listener({});

  ASSERT_TRUE(sampledCommit);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(restores.load(), 10);
  // Every completion is whole: SendSP, Reset, DoBatchCheckThreshold,
  // SaveDeviceHistory, never interleaved with another, and what was saved
  // is what was published - either the restored or the sampled record.
  const std::vector<CallKind> round = {CallKind::SendSP, CallKind::Reset,
                                       CallKind::DoBatchCheckThreshold,
                                       CallKind::SaveDeviceHistory};
  ASSERT_EQ(calls.size() % round.size(), 0u);
  std::size_t sampledRounds = 0;
  for (std::size_t i = 0; i < calls.size(); i += round.size()) {
    SCOPED_TRACE("completion " + std::to_string(i / round.size()));
    for (std::size_t k = 0; k < round.size(); ++k) ASSERT_EQ(calls[i + k].kind, round[k]);
    const auto& sent = calls[i].bytes;
    EXPECT_EQ(calls[i + 3].bytes, sent);
    const bool isSampled = same(sent, sampled);
    EXPECT_TRUE(isSampled || same(sent, cached));
    if (isSampled) ++sampledRounds;
  }
  EXPECT_EQ(sampledRounds, 1u);
}

}  // namespace
