// SIGINT and SIGTERM for the runner: the first asks for a stop, which the
// run loop sees between rounds; a second one exits the process at once
// with 128 + its number (130, 143), whatever the runner is waiting on.
// While a round the loop must wait for is marked, the first signal says at
// once how long that round may still take. SIGHUP is no stop: it asks for
// a reload of the configuration, which the run loop makes between ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace smdhost {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that every
// thread started later inherits them blocked. The runner calls it from a
// .preinit_array entry, before any library's initializer, and again in main.
void block_stop_signals();

// Starts the thread that takes the signals (once; later calls do nothing).
void watch_stop_signals();

// True once a stop was asked for.
[[nodiscard]] bool stop_requested();

// Waits until deadline, a stop request or a reload request; true when a
// stop was asked for.
[[nodiscard]] bool wait_for_stop(std::chrono::steady_clock::time_point deadline);

// Reloads: SIGHUP and request_reload() ask for one; the run loop takes the
// requests with take_reload() and tells the outcome with reload_done().
// Requests that come while one waits are served by the same reload.
struct ReloadOutcome {
  bool done = false;  // false: refused, the running configuration stays
  std::string line;   // the runner's line about it ("reloaded: ...")
};
// Asks for a reload; returns the request's number for wait_reload().
std::uint64_t request_reload();
// True when a reload was asked for since the last call (the loop's own).
[[nodiscard]] bool take_reload();
// The outcome of the reload that the last take_reload() started.
void reload_done(const ReloadOutcome& outcome);
// Waits until the request numbered request was served; none when deadline
// passed first, a stop was asked for or reloads were closed.
[[nodiscard]] std::optional<ReloadOutcome> wait_reload(
    std::uint64_t request, std::chrono::steady_clock::time_point deadline);
// The run loop is over: no request is served any more, and waiters return.
void close_reloads();
[[nodiscard]] bool reloads_closed();

// Marks a round that a stop waits for, ending at the latest at latest_end;
// round_ended() clears the mark. Mark before looking at stop_requested():
// then a stop either is seen before the round or is told of the round.
// silent_wait is how long one request waits for an answer, retries
// included: a silent agent ends the round within it, which the stop says
// instead of a latest end too far off to help (the default round bounds
// are a week).
void round_started(std::chrono::steady_clock::time_point latest_end,
                   std::chrono::milliseconds silent_wait);
void round_ended();

}  // namespace smdhost
