// The system calls a round makes besides its sends, waits and receives:
// the socket's address is asked once, at the open, never per answer, and
// request ids are read from the random source in blocks that serve many
// rounds. This binary's own getsockname, getrandom and recvmsg stand in
// front of the C library's (net-snmp's calls and the plug-in's reach them
// first) and count the calls of the thread that runs the rounds.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cstddef>
#include <vector>

#include "record_layout.h"
#include "scripted_agent.h"
#include "walk_support.h"

namespace {

struct Counts {
  std::size_t getsockname = 0;
  std::size_t getrandom = 0;
  std::size_t recvmsg = 0;
};

// Only the rounds' thread counts: the agent's thread makes calls of its own.
thread_local bool t_counting = false;
thread_local Counts t_counts;

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int getsockname(int fd, sockaddr* address, socklen_t* length) {
  static const auto real = next_definition<int (*)(int, sockaddr*, socklen_t*)>("getsockname");
  if (t_counting) ++t_counts.getsockname;
  return real(fd, address, length);
}

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  static const auto real = next_definition<ssize_t (*)(void*, size_t, unsigned int)>("getrandom");
  if (t_counting) ++t_counts.getrandom;
  return real(buffer, length, flags);
}

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  static const auto real = next_definition<ssize_t (*)(int, msghdr*, int)>("recvmsg");
  if (t_counting) ++t_counts.recvmsg;
  return real(fd, message, flags);
}

namespace {

using namespace walk_test;
using standin::CallKind;
using tavrel_test::kRecordFields;
using tavrel_test::ScriptedAgent;

// Counts the calls of this thread while it lives.
class Counting {
 public:
  Counting() {
    t_counts = {};
    t_counting = true;
  }
  ~Counting() { t_counting = false; }
  [[nodiscard]] Counts counts() const { return t_counts; }
};

class RoundCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_calls();
    std::vector<Binding> table;
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
      table.push_back(binding_for(kRecordFields[i], 500 + static_cast<std::uint32_t>(i)));
    }
    agent_.set_script(tavrel_test::serve_table(table));
  }
  void TearDown() override { EXPECT_TRUE(agent_.errors().empty()); }

  ScriptedAgent agent_{tavrel_test::serve_table({})};
};

// The default request shape asks one binding per exchange: a round is a
// hundred answers, each received once, and the socket's address is known
// from the open on.
TEST_F(RoundCalls, TheSocketsAddressIsAskedAtTheOpenNotPerAnswer) {
  constexpr int kRounds = 3;
  auto device = make_device(0x0B0C0D0Eu, agent_.address(), app_setting("public", 500));
  const std::size_t first = agent_.request_count();
  Counts counts;
  {
    const Counting counting;
    for (int round = 0; round < kRounds; ++round) device->do_sample();
    counts = counting.counts();
  }
  ASSERT_EQ(count_calls(*device, CallKind::SendSP), static_cast<std::size_t>(kRounds));
  const std::size_t exchanges = agent_.settled_request_count(std::chrono::seconds(5)) - first;
  ASSERT_GE(exchanges, kRounds * kRecordFields.size());
  EXPECT_EQ(counts.recvmsg, exchanges);
  // One at each round's open (the library notes the bound address there).
  EXPECT_LE(counts.getsockname, static_cast<std::size_t>(kRounds));
}

// 1024 ids a read: ten rounds of a hundred exchanges read at most twice
// (once more should the block run out in between), where a read per
// sixty-four requests made sixteen.
TEST_F(RoundCalls, RequestIdsAreReadInBlocksThatServeManyRounds) {
  constexpr int kRounds = 10;
  auto device = make_device(0x0B0C0D0Fu, agent_.address(), app_setting("public", 500));
  Counts counts;
  {
    const Counting counting;
    for (int round = 0; round < kRounds; ++round) device->do_sample();
    counts = counting.counts();
  }
  ASSERT_EQ(count_calls(*device, CallKind::SendSP), static_cast<std::size_t>(kRounds));
  EXPECT_LE(counts.getrandom, 2u);
}

}  // namespace
