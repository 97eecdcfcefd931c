// Stop latency: how long destroying a thread-mode device takes while its
// round waits on an agent that never answers (our scripted agent, dropping
// every request), with the default 10 s timeout and 1 retry. Without a wake
// the destructor would wait up to 20 s. Prints Markdown.
//
//   stop_bench [--reps N] [--devices K]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "scripted_agent.h"
#include "stand_in_host.h"
#include "tavrel.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrel_test::Reply;
using tavrel_test::Request;

std::unique_ptr<tavrel> threaded_device(const std::string& address, unsigned id, long timeout_ms,
                                        int retries) {
  auto device = std::make_unique<tavrel>();
  StandInHostAccess::set_data_id(*device, id);
  StandInHostAccess::set_address(*device, address);
  Json::Value settings;
  settings["appSetting"]["use_thread"] = "1";
  settings["appSetting"]["community"] = "controller";
  settings["appSetting"]["timeout_ms"] = static_cast<Json::Int64>(timeout_ms);
  settings["appSetting"]["retries"] = retries;
  device->InitSetting(settings);
  return device;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Stats {
  double median = 0;
  double max = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 20;
  int devices = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--devices" && i + 1 < argc) {
      devices = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: stop_bench [--reps N] [--devices K]\n");
      return 2;
    }
  }
  // Results own standard output; the data-device layer's lines go away.
  std::fflush(stdout);
  std::FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  standin::set_recording(false);

  tavrel_test::ScriptedAgent agent([](const Request&, int) { return Reply::none(); });
  bool ok = true;

  struct Phase {
    const char* name;
    long timeout_ms;
    int retries;
    std::size_t requests;  // destroy once the agent saw this many of the round
  };
  const Phase phases[] = {
      {"waiting for the first answer (timeout 10 s, 1 retry)", 10000, 1, 1},
      {"waiting after a retry (timeout 1 s, 3 retries)", 1000, 3, 2},
  };
  std::fprintf(out, "| destroyed while | devices | runs | median ms | max ms |\n");
  std::fprintf(out, "|---|---|---|---|---|\n");
  for (const Phase& p : phases) {
    std::vector<double> took;
    for (int r = 0; r < reps; ++r) {
      agent.clear_requests();
      auto device = threaded_device(agent.address(), 100 + r, p.timeout_ms, p.retries);
      if (!agent.wait_for_requests(p.requests, std::chrono::seconds(10))) ok = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto start = Clock::now();
      device.reset();
      took.push_back(ms_since(start));
    }
    const Stats s = stats(took);
    std::fprintf(out, "| %s | 1 | %d | %.2f | %.2f |\n", p.name, reps, s.median, s.max);
  }

  // A host shutdown: every device waits on the silent agent, then all are
  // destroyed one after the other.
  agent.clear_requests();
  std::vector<std::unique_ptr<tavrel>> all;
  for (int i = 0; i < devices; ++i)
    all.push_back(threaded_device(agent.address(), 1000 + i, 10000, 1));
  if (!agent.wait_for_requests(static_cast<std::size_t>(devices), std::chrono::seconds(10)))
    ok = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> each;
  const auto start = Clock::now();
  for (auto& d : all) {
    const auto t = Clock::now();
    d.reset();
    each.push_back(ms_since(t));
  }
  const double total = ms_since(start);
  const Stats s = stats(each);
  std::fprintf(out,
               "| waiting for the first answer, all at once (timeout 10 s, 1 retry) | %d | 1 | "
               "%.2f | %.2f |\n",
               devices, s.median, s.max);
  std::fprintf(out, "\nAll %d devices destroyed in %.1f ms.\n", devices, total);
  std::fflush(out);
  if (!ok) std::fprintf(stderr, "stop_bench: the agent did not see the expected requests\n");
  return ok ? 0 : 1;
}
