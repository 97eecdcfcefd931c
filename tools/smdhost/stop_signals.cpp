#include "stop_signals.h"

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

// Process-lifetime state: the watcher thread outlives run() and main().
std::atomic<bool> g_stop{false};
std::mutex g_mutex;
std::condition_variable g_changed;
std::once_flag g_started;

void watch() {
  const sigset_t stops = stop_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) continue;
    if (g_stop.exchange(true)) {
      static const char kText[] = "smdhost: second stop signal, exiting at once\n";
      (void)!write(STDERR_FILENO, kText, sizeof(kText) - 1);
      _exit(128 + sig);
    }
    { std::lock_guard<std::mutex> lock(g_mutex); }
    g_changed.notify_all();
  }
}

}  // namespace

void block_stop_signals() {
  const sigset_t stops = stop_set();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void watch_stop_signals() {
  std::call_once(g_started, [] { std::thread(watch).detach(); });
}

bool stop_requested() { return g_stop.load(); }

bool wait_for_stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_until(lock, deadline, [] { return g_stop.load(); });
}

}  // namespace smdhost
