// SIGINT and SIGTERM for the runner: the first asks for a stop, which the
// run loop sees between rounds; a second one exits the process at once
// with 128 + its number (130, 143), whatever the runner is waiting on.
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

}  // namespace smdhost
