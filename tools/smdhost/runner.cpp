#include "runner.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "devices.h"
#include "event_format.h"
#include "field_filter.h"
#include "history_sink.h"
#include "host_view.h"
#include "metrics_feed.h"
#include "run_loop.h"
#include "runner_log.h"
#include "stand_in_host.h"

namespace smdhost {

LoadedPlugin load_plugin(const Config& config) {
  struct stat st {};
  if (stat(config.plugin.c_str(), &st) != 0) {
    throw ConfigError(config.path + ": plugin " + config.plugin + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw ConfigError(config.path + ": plugin " + config.plugin + ": not a regular file");
  }
  // Like a host: symbols of the host framework resolve from this process.
  void* handle = dlopen(config.plugin.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw ConfigError(config.path + ": plugin " + config.plugin +
                      ": cannot load: " + (why != nullptr ? why : "unknown error"));
  }
  dlerror();
  void* entry = dlsym(handle, "get_providers");
  if (entry == nullptr) {
    dlclose(handle);
    throw ConfigError(config.path + ": plugin " + config.plugin +
                      ": exports no get_providers function");
  }
  return {handle, entry};
}

namespace {

// The runner's outputs besides the events: the exporter and the history,
// each when asked for. False (the reason printed) when one cannot start.
bool open_sinks(const RunOptions& options, double tick_seconds,
                std::unique_ptr<MetricsFeed>& metrics, std::unique_ptr<HistorySink>& history) {
  try {
    if (!options.metrics.empty()) {
      metrics = std::make_unique<MetricsFeed>(options.metrics, tick_seconds);
      log_info("metrics on " + metrics->url());
    }
    if (!options.history.empty()) {
      history = std::make_unique<HistorySink>(options.history, options.retention);
    }
  } catch (const metrics::MetricsError& e) {
    log_error(e.what());
    return false;
  } catch (const HistoryError& e) {
    log_error(e.what());
    return false;
  }
  return true;
}

// The plug-in's first provider, or null (the reason printed).
std::shared_ptr<Provider> first_provider(const Config& config, const LoadedPlugin& plugin,
                                         std::vector<std::shared_ptr<Provider>>& providers) {
  providers = reinterpret_cast<get_providers_fn>(plugin.get_providers)();
  if (providers.empty() || !providers.front()) {
    log_error(config.path + ": plugin " + config.plugin + ": get_providers returned no provider");
    return nullptr;
  }
  return providers.front();
}

// InitSetting for every device, then, from a history, each device's newest
// saved record. False (the reason printed) when a device threw.
bool set_up(std::vector<std::unique_ptr<Device>>& devices, HostView& view, HistorySink* restore) {
  std::optional<std::uint32_t> at;  // the device being set up
  try {
    for (auto& d : devices) {
      at = d->config.data_id;
      d->plugin->InitSetting(d->config.settings);
      // A sampler starts its first round here.
      if (d->thread_mode) {
        d->first_round_due =
            std::chrono::system_clock::now() + d->first_round_time + std::chrono::seconds(1);
      }
    }
    if (restore == nullptr) return true;
    for (auto& d : devices) {
      const std::uint32_t id = d->config.data_id;
      at = id;
      const auto saved = restore->last_record(id);
      if (!saved) {
        log_line(LogLevel::Warning, id,
                 "device " + std::to_string(id) + ": no saved record to restore");
        continue;
      }
      bool taken = false;
      {
        const HostView::Restoring restoring(*saved);
        taken = d->plugin->LoadFromCache(
            std::string(reinterpret_cast<const char*>(saved->data()), saved->size()));
      }
      if (!taken) {
        log_line(LogLevel::Warning, id,
                 "device " + std::to_string(id) + ": saved record of " +
                     std::to_string(saved->size()) + " bytes refused");
      }
      view.observe(*d);
    }
  } catch (const std::exception& e) {
    log_line(LogLevel::Error, at, std::string("device set-up failed: ") + e.what());
    return false;
  }
  return true;
}

// Destroys the devices (stopping their samplers, all at once) and removes
// the listener. The state lines before and after come in device order.
void shut_down(std::vector<std::unique_ptr<Device>>& devices, HostView& view) {
  std::vector<std::uint64_t> before;
  before.reserve(devices.size());
  for (auto& d : devices) {
    view.observe(*d);
    before.push_back(d->comm.committed());
  }
  destroy_devices(devices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // A round that was under way and committed is the device's last.
    if (devices[i]->comm.committed() != before[i]) view.note_state(*devices[i], true);
  }
  standin::set_listener({});
}

}  // namespace

int run(const Config& config, const LoadedPlugin& plugin, const RunOptions& options,
        std::FILE* out) {
  std::unique_ptr<MetricsFeed> metrics;
  std::unique_ptr<HistorySink> history;
  if (!open_sinks(options, config.tick_seconds, metrics, history)) return 2;
  std::vector<std::shared_ptr<Provider>> providers;  // held until the devices are gone
  const std::shared_ptr<Provider> provider = first_provider(config, plugin, providers);
  if (!provider) return 2;

  const std::unique_ptr<EventFormat> format = make_event_format(options.json);
  HostView view(out, *format, FieldFilter(options.fields), options.alarms, history.get(),
                metrics.get());
  std::vector<std::unique_ptr<Device>> devices = create_devices(*provider, config, view.start());
  for (auto& d : devices) {
    view.add(*d);
    if (metrics) {
      metrics->add(d->plugin.get(), d->config.data_id, d->config.address, !d->thread_mode);
    }
  }
  standin::set_recording(false);
  standin::set_listener([&view](const standin::HostCall& call) { view.on_call(call); });

  if (!set_up(devices, view, options.restore ? history.get() : nullptr)) {
    shut_down(devices, view);
    return 1;
  }
  const std::optional<std::uint64_t> ticks = options.ticks ? options.ticks : config.ticks;
  const bool stopped = run_ticks(devices, view, metrics.get(), {ticks, config.tick_seconds});
  shut_down(devices, view);

  bool all_up = true;
  for (const auto& d : devices) all_up = view.summary(*d) && all_up;
  // A run of a fixed length answers whether every device ended up; a run
  // that was stopped was ended on purpose.
  int status = ticks && !stopped && !all_up ? 1 : 0;
  if (history) {
    std::vector<std::uint32_t> ids;
    ids.reserve(devices.size());
    for (const auto& d : devices) ids.push_back(d->config.data_id);
    if (!history->finish(ids)) status = 1;
  }
  return status;
}

}  // namespace smdhost
