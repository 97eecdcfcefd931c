// The run's file descriptors: what its devices and outputs may hold at
// once against the open-file limit, and one kept in reserve so that a
// reload can read its configuration file when the devices hold every other.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "devices.h"

namespace smdhost {

// What a round holds while it runs: a sampler's its socket and its wake
// (every sampler may be in a round at once); a tick-mode round its socket,
// and as many of those run at once as there are tick workers.
inline constexpr std::size_t kThreadRoundDescriptors = 2;
inline constexpr std::size_t kTickRoundDescriptors = 1;

struct DescriptorBudget {
  std::size_t thread_devices = 0;
  std::size_t tick_devices = 0;
  // The runner's own, open when counted: standard streams, the output
  // pipes, the history database, the exporter's listener, the reserve.
  std::size_t own = 0;
  // The exporter's client connections at most (0 without an exporter).
  std::size_t exporter_connections = 0;
  // Tick-mode rounds that run at once at most.
  std::size_t tick_workers = 1;

  // The same runner with these devices (a reload's): its own as counted
  // at start, when no round ran.
  [[nodiscard]] DescriptorBudget for_devices(
      const std::vector<std::unique_ptr<Device>>& devices) const;

  [[nodiscard]] std::size_t worst_case() const {
    return thread_devices * kThreadRoundDescriptors + tick_rounds() * kTickRoundDescriptors + own +
           exporter_connections;
  }
  // The tick-mode rounds that may run at once.
  [[nodiscard]] std::size_t tick_rounds() const { return std::min(tick_devices, tick_workers); }
};

// The budget of these devices beside what the process holds now.
[[nodiscard]] DescriptorBudget descriptor_budget(
    const std::vector<std::unique_ptr<Device>>& devices, std::size_t exporter_connections,
    std::size_t tick_workers);

// The line (after "smdhost: ") that says the budget's worst case exceeds
// the hard open-file limit, naming the numbers; empty when it fits or the
// limit is unlimited.
[[nodiscard]] std::string descriptor_warning(const DescriptorBudget& budget, rlim_t hard_limit);

// Writes descriptor_warning as a warning line when there is one (the hard
// limit read now).
void warn_of_descriptors(const DescriptorBudget& budget);

// The number of descriptors the process holds (0 when /proc cannot tell).
[[nodiscard]] std::size_t open_descriptor_count();

// One descriptor (/dev/null) held for the run, so that a reload can read
// its configuration file however many the devices hold.
class DescriptorReserve {
 public:
  DescriptorReserve();
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // load_config(path), with the reserve free for it. It reads on a thread
  // of its own whose descriptor table is a copy of the process's (unshare
  // CLONE_FILES): the reserve closed there stays open in the process's, so
  // no device's round can take the number meanwhile. Where the table
  // cannot be copied, the reserve is closed just before the read and
  // opened again after it. Throws what load_config throws.
  [[nodiscard]] Config load(const std::string& path);

  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace smdhost
