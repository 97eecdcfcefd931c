// A fast local agent for the scale benchmark: our scripted agent serving the
// static entries of the controller profile the way snmpsimd does (GETBULK by
// RFC 3416, at most 64 bindings per response), without its ~1.5 ms per
// request. Prints its address, then serves until SIGINT/SIGTERM or until
// --seconds have passed (default 600), whichever comes first. SIGUSR1
// prints the requests served so far, as the last line does at the end.
// --port listens on that port of 127.0.0.1 (default: a free one), so that a
// run can be repeated on the same addresses.
//
//   bench_agent [--seconds N] [--profile FILE] [--port N]
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "profile.h"
#include "scripted_agent.h"
#include "snmprec.h"

int main(int argc, char** argv) {
  long seconds = 600;
  std::string profile = tavrel_test::profile_file("controller");
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::strtol(argv[++i], nullptr, 10);
      if (port < 1 || port > 65535) {
        std::fprintf(stderr, "bench_agent: --port takes 1 to 65535, got %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: bench_agent [--seconds N] [--profile FILE] [--port N]\n");
      return 2;
    }
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // before the agent's thread starts

  tavrel_test::TableOptions options;
  options.max_bindings = 64;
  tavrel_test::ScriptedAgent agent(
      tavrel_test::serve_table(
          tavrel_test::bindings_from_snmprec(tavrel_test::read_snmprec(profile)), options),
      static_cast<std::uint16_t>(port));
  std::printf("%s\n", agent.address().c_str());
  std::fflush(stdout);

  const std::time_t end = std::time(nullptr) + seconds;
  std::size_t served = 0;
  while (std::time(nullptr) < end) {
    const timespec second{1, 0};
    const int sig = sigtimedwait(&stops, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) break;
    // The agent keeps every request for tests; a long run must not.
    served += agent.request_count();
    agent.clear_requests();
    if (sig == SIGUSR1) {
      std::fprintf(stderr, "bench_agent %s: %zu requests served\n", agent.address().c_str(),
                   served);
      std::fflush(stderr);
    }
  }
  served += agent.request_count();
  std::fprintf(stderr, "bench_agent %s: %zu requests served\n", agent.address().c_str(), served);
  return agent.errors().empty() ? 0 : 1;
}
