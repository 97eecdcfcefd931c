// What the runner knows of its devices, in one place under one lock: their
// communication state, alarms and round counts (each Device holds its own,
// guarded here). The call translator and the run loop tell it what
// happened; it names the changes and writes the comm lines. Calls arrive on
// the devices' threads and the runner's; the lock also orders the output.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices.h"
#include "run_events.h"
#include "run_output.h"

namespace smdhost {

class Ledger {
 public:
  explicit Ledger(RunOutput& output);

  // When the ledger was made: a new device is down since then.
  [[nodiscard]] WallTime start() const { return start_; }

  // Adds a device before it runs.
  void add(Device& device);
  // Forgets a device whose plug-in object is destroyed (a reload removed it,
  // or the run ends): its calls are over, so it counts no more among those
  // up and down.
  void remove(Device& device);

  // Runs with(device, output) under the lock when plugin is a known device's
  // (devices come and go with a reload while others run); false otherwise.
  template <typename With>
  bool with_device(const SMDVDevice* plugin, With&& with) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = devices_.find(plugin);
    if (found == devices_.end()) return false;
    with(*found->second, output_);
    return true;
  }

  // Inside with_device only. The record is the device's last; a record of a
  // round is counted (record.rounds_committed is set).
  void published(Device& device, RecordPublished& record, WallTime now);
  [[nodiscard]] AlarmStates::Heard heard(Device& device, const AlarmHeard& alarm);
  // The end of a round or a restore, told by its last host call.
  [[nodiscard]] RoundEnded saved(const SMDVDevice& plugin, Device& device, bool restored);

  // Whether the device is up: the host base holds it as communicating and a
  // round of its own has committed (a restore sets the base's state too).
  // plugin is device's plug-in object, alive.
  [[nodiscard]] static bool up(const SMDVDevice& plugin, const Device& device);

  // Reads the device's communication state and shows a comm event when it
  // changed since the last look. Safe while the device's sampler runs; does
  // nothing once the device is destroyed.
  void observe(Device& device);
  // Shows a comm event when up differs from the state last shown.
  void note_state(Device& device, bool up);
  // Tick mode: the run loop saw the device's round return (the device
  // alive), committed or not; the plug-in had written lines_before lines
  // (PluginErrors::mark) when the round started. Counts a failed round and
  // takes its failure line, shows the state and returns the round's end.
  [[nodiscard]] RoundEnded round_returned(Device& device, bool committed,
                                          std::uint64_t lines_before);

  // Every known device's plug-in object with whether it is up and, when
  // down, why (all alive).
  [[nodiscard]] std::vector<DeviceState> states();

  // The known devices' counts, for a progress line.
  struct Tally {
    std::size_t up = 0;  // as last observed
    std::size_t down = 0;
    std::uint64_t lost = 0;  // times any device went from up to down, removed ones too
    std::uint64_t committed = 0;
    std::uint64_t failed = 0;  // tick mode: rounds that committed nothing
  };
  [[nodiscard]] Tally tally();
  // Prints the device's end summary line to stderr; true when it is up.
  bool summary(const Device& device);

 private:
  RunOutput& output_;
  const WallTime start_;
  std::unordered_map<const SMDVDevice*, Device*> devices_;  // under mutex_
  std::uint64_t lost_of_removed_ = 0;  // lost() of the devices removed, under mutex_
  std::mutex mutex_;
};

}  // namespace smdhost
