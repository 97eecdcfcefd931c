// SIGINT and SIGTERM for the runner: the first asks for a stop, which the
// run loop sees between rounds; a second one exits the process at once
// with 128 + its number (130, 143), whatever the runner is waiting on.
// While a round the loop must wait for is marked, the first signal says at
// once how long that round may still take.
#pragma once

#include <chrono>

namespace smdhost {

// Blocks SIGINT and SIGTERM in the calling thread; call it first in main,
// so that every thread started later inherits them blocked.
void block_stop_signals();

// Starts the thread that takes the signals (once; later calls do nothing).
void watch_stop_signals();

// True once a stop was asked for.
[[nodiscard]] bool stop_requested();

// Waits until deadline or a stop request; true when a stop was asked for.
[[nodiscard]] bool wait_for_stop(std::chrono::steady_clock::time_point deadline);

// Marks a round that a stop waits for, ending at the latest at latest_end;
// round_ended() clears the mark. Mark before looking at stop_requested():
// then a stop either is seen before the round or is told of the round.
void round_started(std::chrono::steady_clock::time_point latest_end);
void round_ended();

}  // namespace smdhost
