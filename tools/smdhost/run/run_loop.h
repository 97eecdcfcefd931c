// The runner's tick loop: each tick refreshes every device in configuration
// order (tick-mode rounds on a pool of workers), watches their communication
// state and prints one progress line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "devices.h"
#include "ledger.h"
#include "metrics_feed.h"

namespace smdhost {

struct LoopSettings {
  std::optional<std::uint64_t> ticks;  // none: until a stop is asked for
  double tick_seconds = 1;
  // Rereads the configuration, changing devices as it says; returns the
  // tick in force after it. Empty: reload requests are not served.
  std::function<double()> reload;
  bool progress = true;          // a progress line after every tick
  std::size_t tick_workers = 1;  // threads that run tick-mode rounds at once
};

// Ticks until the count is reached (and, with thread-mode devices, one more
// period has passed for their samplers) or a stop is asked for. A reload
// asked for runs between ticks, never inside one, and the count goes on.
// metrics may be null. Returns true when a stop ended it.
bool run_ticks(std::vector<std::unique_ptr<Device>>& devices, Ledger& ledger, MetricsFeed* metrics,
               const LoopSettings& settings);

}  // namespace smdhost
