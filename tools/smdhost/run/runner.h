// Runs a plug-in the way a host does and makes what its devices hand to
// the host visible: records and events on the output, saves in the history.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "history.h"
#include "options.h"

class Provider;  // the host framework's (smd_device.h)

namespace smdhost {

struct RunOptions {
  bool json = false;                   // one JSON object per line instead of tables
  std::string history;                 // empty: no history kept
  bool restore = false;                // hand each device its last saved record first
  std::optional<std::uint64_t> ticks;  // overrides the configuration's count
  std::vector<std::string> fields;     // fields shown of each record; empty: all
  AlarmFilter alarms = AlarmFilter::All;
  std::string metrics;         // --metrics ADDRESS:PORT; empty: no exporter
  HistoryRetention retention;  // what each save prunes of the history
  bool web_lifecycle = false;  // POST /-/reload on the metrics address reloads
  std::string control_socket;  // smdhost reload's socket; empty: none
  RecordFilter records = RecordFilter::All;
  bool progress = true;          // a progress line on stderr after every tick
  std::string web_config;        // --web.config.file: TLS and basic auth; empty: neither
  std::size_t tick_workers = 1;  // tick-mode rounds that run at once
};

// The plug-in's entry point, looked up in a loaded shared object. Throws
// ConfigError naming the configuration file and the problem.
struct LoadedPlugin {
  void* handle = nullptr;
  void* get_providers = nullptr;
};
[[nodiscard]] LoadedPlugin load_plugin(const Config& config);

// The plug-in's providers from its get_providers, held by the caller while
// any device of theirs lives. Throws ConfigError naming the configuration
// and the plug-in when the first is missing.
[[nodiscard]] std::vector<std::shared_ptr<Provider>> plugin_providers(const Config& config,
                                                                      const LoadedPlugin& plugin);

// Creates the configured devices, initialises them, ticks until the count
// is reached or a stop is asked for (stop_signals.h), then destroys the
// devices and closes the history. A reload (SIGHUP, or POST /-/reload with
// web_lifecycle) rereads config.path between ticks and changes the devices
// as plan_reload says; a file that does not load or names another plug-in
// is refused with one line and the running configuration stays. out receives records and events
// (comm events when a device's communication state changes); progress and
// the end summary, one line per device, go to stderr. Returns the exit
// status: 1 when a run of a fixed number of ticks ends with a device down.
int run(const Config& config, const LoadedPlugin& plugin, const RunOptions& options,
        std::FILE* out);

}  // namespace smdhost
