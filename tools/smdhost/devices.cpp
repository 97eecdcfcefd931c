// The run's devices: creation through the provider and the host-owned state.
#include "devices.h"

#include "json_text.h"
#include "settings_table.h"
#include "stand_in_host.h"

namespace smdhost {
namespace {

// Whether the plug-in will run the device's rounds on a sampler thread of
// its own, read the way the plug-in reads appSetting.use_thread.
bool thread_mode_of(const Json::Value& settings) {
  const Json::Value& app = json_text::member(settings, "appSetting");
  if (!app.isObject()) return false;
  const auto value = settings_table::given_integer(app, settings_table::app_row::use_thread);
  return value ? value->value != 0 : settings_table::app_row::use_thread.fallback != 0;
}

// How long a round of an agent that never answers takes: each request's
// wait times (retries + 1), read the way the plug-in reads its settings.
std::chrono::milliseconds silent_round_time(const Json::Value& settings) {
  const Json::Value& app = json_text::member(settings, "appSetting");
  const auto read = [&](const settings_table::Setting& row) {
    if (!app.isObject()) return row.fallback;
    const auto value = settings_table::given_integer(app, row);
    return value ? value->value : row.fallback;
  };
  return std::chrono::milliseconds(read(settings_table::app_row::timeout_ms) *
                                   (read(settings_table::app_row::retries) + 1));
}

}  // namespace

std::vector<std::unique_ptr<Device>> create_devices(const Provider& provider, const Config& config,
                                                    WallTime start) {
  std::vector<std::unique_ptr<Device>> devices;
  devices.reserve(config.devices.size());
  for (const DeviceConfig& d : config.devices) {
    PluginDevice plugin(provider.create());
    StandInHostAccess::set_data_id(*plugin, d.data_id);
    StandInHostAccess::set_address(*plugin, d.address);
    devices.push_back(
        std::make_unique<Device>(d, std::move(plugin), thread_mode_of(d.settings), start));
    devices.back()->first_round_time = silent_round_time(d.settings);
  }
  return devices;
}

}  // namespace smdhost
