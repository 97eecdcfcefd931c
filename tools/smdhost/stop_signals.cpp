#include "stop_signals.h"

#include "plugin_output.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace smdhost {
namespace {

sigset_t stop_set() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  return stops;
}

// The watcher thread outlives main(), so its state is never destroyed: a
// static object's destructor at exit would race with a late signal.
struct State {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::once_flag started;
};
State& state() {
  static State* const s = new State;
  return *s;
}

void watch() {
  const sigset_t stops = stop_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) continue;
    if (state().stop.exchange(true)) {
      static const char kText[] = "smdhost: second stop signal, exiting at once\n";
      // Past the error reader, which _exit would cut off.
      (void)!write(PluginErrors::final_fd(), kText, sizeof(kText) - 1);
      _exit(128 + sig);
    }
    { std::lock_guard<std::mutex> lock(state().mutex); }
    state().changed.notify_all();
  }
}

}  // namespace

void block_stop_signals() {
  const sigset_t stops = stop_set();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void watch_stop_signals() {
  std::call_once(state().started, [] { std::thread(watch).detach(); });
}

bool stop_requested() { return state().stop.load(); }

bool wait_for_stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state().mutex);
  return state().changed.wait_until(lock, deadline, [] { return state().stop.load(); });
}

}  // namespace smdhost
