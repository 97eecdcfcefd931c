#include "stop_signals.h"

#include "plugin_output.h"
#include "runner_log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace smdhost {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::rep kNoRound = std::numeric_limits<Clock::rep>::min();

sigset_t stop_set() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  return stops;
}

// The watcher thread outlives main(), so its state is never destroyed: a
// static object's destructor at exit would race with a late signal.
struct State {
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> round_end{kNoRound};  // latest end of the marked round
  std::atomic<std::chrono::milliseconds::rep> round_silent_wait{0};
  std::mutex mutex;
  // Reload requests, under mutex: asked for up to `requested`, the ones up
  // to `taken` are being served, those up to `served` were, with `outcome`.
  std::uint64_t requested = 0;
  std::uint64_t taken = 0;
  std::uint64_t served = 0;
  ReloadOutcome outcome;
  bool closed = false;
  std::condition_variable changed;
  std::once_flag started;
};
State& state() {
  static State* const s = new State;
  return *s;
}

// A latest end further off than this is not told: it would only say that
// the settings let a round run very long.
constexpr std::chrono::minutes kToldBound{10};

// The first stop waits for the marked round, if any: say so, and for how
// long at most (whole seconds, rounded up), so that nobody presses again
// in doubt.
void tell_of_round() {
  const Clock::rep end = state().round_end.load();
  if (end == kNoRound) return;
  const auto left = Clock::time_point(Clock::duration(end)) - Clock::now();
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  std::string bound;
  if (left <= kToldBound) {
    bound = "up to " + std::to_string(seconds < 1 ? 1 : seconds) + " s";
  } else {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(
                          std::chrono::milliseconds(state().round_silent_wait.load()))
                          .count();
    bound = "a silent agent ends it within " + std::to_string(wait < 1 ? 1 : wait) + " s";
  }
  const std::string text =
      log_text(LogLevel::Info, std::nullopt,
               "stopping after the round in progress (" + bound + "); press Ctrl-C again to quit",
               std::chrono::system_clock::now());
  (void)!write(STDERR_FILENO, text.data(), text.size());
}

void watch() {
  const sigset_t stops = stop_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) continue;
    if (sig == SIGHUP) {
      (void)request_reload();
      continue;
    }
    if (state().stop.exchange(true)) {
      const std::string text =
          log_text(LogLevel::Warning, std::nullopt, "second stop signal, exiting at once",
                   std::chrono::system_clock::now());
      // Past the error reader, which _exit would cut off.
      (void)!write(PluginErrors::final_fd(), text.data(), text.size());
      _exit(128 + sig);
    }
    { std::lock_guard<std::mutex> lock(state().mutex); }
    state().changed.notify_all();
    tell_of_round();
  }
}

}  // namespace

void block_stop_signals() {
  const sigset_t stops = stop_set();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void watch_stop_signals() {
  std::call_once(state().started, [] {
    std::thread(watch).detach();
    // A signal that came before main is taken before the run goes on, so
    // that it acts before the first tick however slowly the thread starts.
    bool stop = false;
    bool reload = false;
    for (int waited = 0; waited < 1000; ++waited) {
      sigset_t pending;
      if (sigpending(&pending) != 0) break;
      const bool stop_pending =
          sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
      const bool reload_pending = sigismember(&pending, SIGHUP) == 1;
      stop = stop || stop_pending;
      reload = reload || reload_pending;
      bool taken = !stop_pending && !reload_pending;
      if (taken && stop) taken = state().stop.load();
      if (taken && reload) {
        std::lock_guard<std::mutex> lock(state().mutex);
        taken = state().requested != 0;
      }
      if (taken) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

bool stop_requested() { return state().stop.load(); }

bool wait_for_stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state().mutex);
  State& s = state();
  s.changed.wait_until(lock, deadline, [&s] { return s.stop.load() || s.requested != s.taken; });
  return s.stop.load();
}

std::uint64_t request_reload() {
  std::uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    number = ++state().requested;
  }
  state().changed.notify_all();
  return number;
}

bool take_reload() {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (state().requested == state().taken) return false;
  state().taken = state().requested;
  return true;
}

void reload_done(const ReloadOutcome& outcome) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().served = state().taken;
    state().outcome = outcome;
  }
  state().changed.notify_all();
}

std::optional<ReloadOutcome> wait_reload(std::uint64_t request,
                                         std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(state().mutex);
  State& s = state();
  if (!s.changed.wait_until(
          lock, deadline,
          [&s, request] { return s.served >= request || s.stop.load() || s.closed; }) ||
      s.served < request) {
    return std::nullopt;
  }
  return s.outcome;
}

void close_reloads() {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().closed = true;
  }
  state().changed.notify_all();
}

bool reloads_closed() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().closed;
}

void round_started(std::chrono::steady_clock::time_point latest_end,
                   std::chrono::milliseconds silent_wait) {
  state().round_silent_wait.store(silent_wait.count());
  state().round_end.store(latest_end.time_since_epoch().count());
}

void round_ended() { state().round_end.store(kNoRound); }

}  // namespace smdhost
