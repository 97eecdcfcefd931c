// The run's devices: made by the plug-in's provider, owned by the runner
// and destroyed through their virtual destructor, with the state the host
// keeps of each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "alarm_state.h"
#include "comm_state.h"
#include "config.h"
#include "plugin_output.h"
#include "tavrel_host.h"

namespace smdhost {

// A device comes from the plug-in's create(); delete through the base runs
// the plug-in's own destructor (which stops its sampler) and its operator
// delete, as a host releases its devices.
struct PluginDeviceDelete {
  static_assert(std::has_virtual_destructor_v<SMDSocketDevice>,
                "plug-in devices are destroyed through the base");
  void operator()(SMDSocketDevice* device) const { delete device; }
};
using PluginDevice = std::unique_ptr<SMDSocketDevice, PluginDeviceDelete>;

// Whether a device's settings select SNMPv3, as the plug-in reads them.
[[nodiscard]] bool samples_v3(const DeviceConfig& config);

struct Device {
  Device(DeviceConfig config, PluginDevice plugin, bool thread_mode, WallTime start)
      : config(std::move(config)),
        plugin(std::move(plugin)),
        thread_mode(thread_mode),
        v3(samples_v3(this->config)),
        comm(start) {}

  const DeviceConfig config;
  PluginDevice plugin;  // null once destroyed
  const bool thread_mode;
  const bool v3;  // its settings select SNMPv3
  // Guarded by the ledger's lock (comm.committed() excepted).
  CommState comm;
  AlarmStates alarms;
  // The UTC offset of the stamp of the record it published last (none for
  // a restored one): its history save is of the same record.
  std::optional<long> last_stamp_offset;
  std::uint64_t failed_rounds = 0;  // tick mode: rounds that committed nothing
  // Whether its first round has had its time, for telling a device that never
  // answered down: tick mode once that round ended; thread mode from when
  // its sampler has had the round's timeout x (retries + 1), and a second
  // for the round's lines. Set on the runner's thread.
  bool first_round_over = false;
  std::chrono::milliseconds first_round_time{0};
  WallTime first_round_due = WallTime::max();
  // Ledger's lock: the plug-in's error lines up to here are told already.
  std::uint64_t error_lines_told = 0;
  // Ledger's lock: the failure line taken for it since it was last told,
  // told with its next down.
  std::optional<PluginErrors::Claim> failure;
  // Ledger's lock: the reason it was last told down with.
  std::string down_reason;
  // Its InitSetting refused its SNMPv3 settings: it runs no round, and is
  // told down for that. Set by set_up, read by the ledger.
  std::atomic<bool> settings_refused{false};
};

// Whether the host base holds the device as communicating: its commStatus_
// is 1 after a committed round (or a restore) and 0 after a round that
// committed nothing. Safe while the device's sampler runs.
[[nodiscard]] bool communicating(const SMDVDevice& device);

// The longest one tick-mode round of a device with these settings can take,
// read the way the plug-in reads them: each request waits at most
// timeout_ms × (retries + 1); requests go out while the round is younger
// than round_timeout_ms and fewer than max_exchanges were sent. So the
// least of round_timeout_ms + one wait and max_exchanges waits (a slow name
// lookup of the address excepted).
[[nodiscard]] std::chrono::milliseconds longest_round(const Json::Value& settings);

// One device per configured device, in configuration order, with its data
// id and address set as a host sets them; all down since start.
[[nodiscard]] std::vector<std::unique_ptr<Device>> create_devices(const Provider& provider,
                                                                  const Config& config,
                                                                  WallTime start);

// Destroys the plug-in object of every device (clearing Device::plugin) and
// returns once all are gone. A destructor waits for its sampler's round to
// end, so up to kDestroyers devices are destroyed at once on threads of
// their own and the calling thread, and those waits overlap; without spare
// threads the calling thread destroys them all.
inline constexpr std::size_t kDestroyers = 256;
void destroy_devices(std::vector<std::unique_ptr<Device>>& devices);

// What a reload does to the running devices, matched by data id: a device
// only in the new configuration is added, one only in the running one
// removed, one in both with another address or other settings changed (made
// anew), any other kept as it runs. Data ids in the order of their list.
struct ReloadPlan {
  std::vector<std::uint32_t> added;    // in the new configuration's order
  std::vector<std::uint32_t> removed;  // in the running order
  std::vector<std::uint32_t> changed;  // in the new configuration's order
  std::vector<std::uint32_t> kept;     // in the new configuration's order
};
[[nodiscard]] ReloadPlan plan_reload(const std::vector<DeviceConfig>& running,
                                     const std::vector<DeviceConfig>& wanted);

}  // namespace smdhost
