// The run's devices: creation through the provider and the host-owned state.
#include "devices.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "json_text.h"
#include "settings_table.h"
#include "stand_in_host.h"
#include "v3_settings.h"

namespace smdhost {
namespace {

// Whether the plug-in will run the device's rounds on a sampler thread of
// its own, read the way the plug-in reads appSetting.use_thread.
bool thread_mode_of(const Json::Value& settings) {
  const Json::Value& app = json_text::member(settings, "appSetting");
  // Settings without an appSetting object mean tick mode, whatever fallback the use_thread row
  // has.
  if (!app.isObject()) return false;
  return settings_table::read_integer(app, settings_table::app_row::use_thread).value != 0;
}

// The value the plug-in holds for an integer appSetting key.
long long app_integer(const Json::Value& app, const settings_table::Setting& row) {
  if (!app.isObject()) return row.fallback;
  return settings_table::read_integer(app, row).value;
}

// How long a round of an agent that never answers takes: each request's
// wait times (retries + 1), read the way the plug-in reads its settings.
std::chrono::milliseconds silent_round_time(const Json::Value& settings) {
  namespace rows = settings_table::app_row;
  const Json::Value& app = json_text::member(settings, "appSetting");
  // A timeout of 2000 ms with 2 retries gives 2000 x 3 = 6000 ms: the first try counts beside the
  // retries.
  return std::chrono::milliseconds(app_integer(app, rows::timeout_ms) *
                                   (app_integer(app, rows::retries) + 1));
}

}  // namespace

bool samples_v3(const DeviceConfig& config) {
  return v3_settings::selects_v3(json_text::member(config.settings, "appSetting"));
}

bool communicating(const SMDVDevice& device) { return StandInHostAccess::comm_status(device) == 1; }

std::chrono::milliseconds longest_round(const Json::Value& settings) {
  namespace rows = settings_table::app_row;
  const Json::Value& app = json_text::member(settings, "appSetting");
  // Checks the largest by_count product the rows' upper bounds allow; dividing on the right keeps
  // the check itself from overflowing.
  static_assert(rows::timeout_ms.high * (rows::retries.high + 1) <=
                    std::numeric_limits<long long>::max() / rows::max_exchanges.high,
                "the longest round of any settings fits in a long long");
  // With a 1000 ms timeout and 1 retry a wait is 2000 ms. A round timeout of 30000 ms then gives
  // by_time 32000; 10 exchanges give by_count 20000, which is the result, while 50 exchanges give
  // 100000 and by_time wins.
  const long long wait = app_integer(app, rows::timeout_ms) * (app_integer(app, rows::retries) + 1);
  const long long by_time = app_integer(app, rows::round_timeout_ms) + wait;
  const long long by_count = app_integer(app, rows::max_exchanges) * wait;
  return std::chrono::milliseconds(std::min(by_time, by_count));
}

std::vector<std::unique_ptr<Device>> create_devices(const Provider& provider, const Config& config,
                                                    WallTime start) {
  std::vector<std::unique_ptr<Device>> devices;
  devices.reserve(config.devices.size());
  for (const DeviceConfig& d : config.devices) {
    PluginDevice plugin(provider.create());
    StandInHostAccess::set_data_id(*plugin, d.data_id);
    StandInHostAccess::set_address(*plugin, d.address);
    // The move leaves plugin empty, so the id and address are set through it before this line.
    devices.push_back(
        std::make_unique<Device>(d, std::move(plugin), thread_mode_of(d.settings), start));
    devices.back()->first_round_time = silent_round_time(d.settings);
  }
  return devices;
}

void destroy_devices(std::vector<std::unique_ptr<Device>>& devices) {
  std::atomic<std::size_t> next{0};
  auto destroy = [&devices, &next] {
    // The atomic counter hands each index to one thread, so no plug-in object is reset twice and a
    // slow destructor holds up only its own thread. The vector keeps its size; just the plugin
    // pointers become null.
    for (std::size_t i = next++; i < devices.size(); i = next++) devices[i]->plugin.reset();
  };
  std::vector<std::thread> helpers;
  // The calling thread counts as one destroyer: 1 device needs no helper, 10 devices want 9, and
  // 1000 want 255.
  const std::size_t wanted = devices.size() > 1 ? std::min(kDestroyers, devices.size()) - 1 : 0;
  // Room is made before the first thread starts, so that no reallocation can throw while helpers
  // are unjoined, which would end the process.
  helpers.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back(destroy);
    } catch (const std::system_error&) {
      break;  // out of threads: fewer helpers, the calling thread does the rest
    }
  }
  destroy();
  // The helpers use next and devices by reference, so they must all have ended before this
  // function returns.
  for (std::thread& t : helpers) t.join();
}

}  // namespace smdhost

namespace smdhost {

// Running 1, 2, 3 against wanted 2 (new address), 3, 4 gives added 4, changed 2, kept 3 and
// removed 1.
ReloadPlan plan_reload(const std::vector<DeviceConfig>& running,
                       const std::vector<DeviceConfig>& wanted) {
  std::unordered_map<std::uint32_t, const DeviceConfig*> now;
  // Holds pointers into running, valid for this call; if an id came twice, the last entry would be
  // the one compared.
  for (const DeviceConfig& d : running) now[d.data_id] = &d;
  std::unordered_map<std::uint32_t, bool> still;
  ReloadPlan plan;
  for (const DeviceConfig& d : wanted) {
    still[d.data_id] = true;
    const auto found = now.find(d.data_id);
    if (found == now.end()) {
      plan.added.push_back(d.data_id);
    } else if (found->second->address != d.address || found->second->settings != d.settings ||
               found->second->passphrase_files != d.passphrase_files) {
      plan.changed.push_back(d.data_id);
    } else {
      plan.kept.push_back(d.data_id);
    }
  }
  for (const DeviceConfig& d : running) {
    // Only the presence of a key in still matters, so this pass must follow the one over wanted
    // that fills it.
    if (still.count(d.data_id) == 0) plan.removed.push_back(d.data_id);
  }
  return plan;
}

}  // namespace smdhost
