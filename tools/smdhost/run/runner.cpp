#include "runner.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "call_translator.h"
#include "control_socket.h"
#include "descriptors.h"
#include "devices.h"
#include "event_format.h"
#include "field_filter.h"
#include "history_sink.h"
#include "ledger.h"
#include "metrics_feed.h"
#include "plugin_output.h"
#include "run_loop.h"
#include "run_output.h"
#include "runner_log.h"
#include "stop_signals.h"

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

std::vector<std::shared_ptr<Provider>> plugin_providers(const Config& config,
                                                        const LoadedPlugin& plugin) {
  std::vector<std::shared_ptr<Provider>> providers =
      reinterpret_cast<get_providers_fn>(plugin.get_providers)();
  if (providers.empty() || !providers.front()) {
    throw ConfigError(config.path + ": plugin " + config.plugin +
                      ": get_providers returned no provider");
  }
  return providers;
}

namespace {

// POST /-/reload: asks the loop for a reload and waits for its outcome, for
// at most a while (a tick-mode round in progress may hold it).
metrics::ReloadReply reload_over_http() {
  const std::uint64_t request = request_reload();
  const auto outcome =
      wait_reload(request, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!outcome) {
    if (stop_requested() || reloads_closed()) return {503, "the run is ending: no reload"};
    return {202, "reload asked for: it runs after the round in progress"};
  }
  return {outcome->done ? 200 : 500, outcome->line};
}

// The runner's outputs besides the events: the exporter and the history,
// each when asked for. False (the reason printed) when one cannot start.
bool open_sinks(const RunOptions& options, double tick_seconds,
                std::unique_ptr<MetricsFeed>& metrics, std::unique_ptr<HistorySink>& history) {
  try {
    if (!options.metrics.empty()) {
      metrics = std::make_unique<MetricsFeed>(options.metrics, tick_seconds, options.web_config);
      // From the first scrape on; a request before the loop runs waits for it.
      if (options.web_lifecycle) metrics->enable_reload(reload_over_http);
      log_info("metrics on " + metrics->url());
    }
    if (!options.history.empty()) {
      history = std::make_unique<HistorySink>(options.history, options.retention);
      if (metrics) {
        metrics->keep_history();
        history->on_not_stored([feed = metrics.get()](std::uint32_t id, std::uint64_t records) {
          feed->not_stored(id, records);
        });
      }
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
  try {
    providers = plugin_providers(config, plugin);
  } catch (const ConfigError& e) {
    log_error(e.what());
    return nullptr;
  }
  return providers.front();
}

// InitSetting for every device, then, from a history, each device's newest
// saved record. False (the reason printed) when a device threw.
bool set_up(std::vector<std::unique_ptr<Device>>& devices, Ledger& ledger, HistorySink* restore) {
  std::optional<std::uint32_t> at;  // the device being set up
  try {
    for (auto& d : devices) {
      at = d->config.data_id;
      // The plug-in's refusal line names no device: the one it follows is
      // the device whose InitSetting ran between the two marks.
      PluginErrors* errors = PluginErrors::active();
      const std::uint64_t before = errors != nullptr ? errors->mark() : 0;
      d->plugin->InitSetting(d->config.settings);
      if (errors != nullptr) {
        (void)errors->mark();
        d->settings_refused = errors->refused_after(before);
      }
      // A sampler starts its first round here; a refused device has none to
      // wait for.
      if (d->thread_mode) {
        d->first_round_due = std::chrono::system_clock::now() +
                             (d->settings_refused ? std::chrono::milliseconds(0)
                                                  : d->first_round_time + std::chrono::seconds(1));
      }
    }
    if (restore == nullptr) return true;
    for (auto& d : devices) {
      const std::uint32_t id = d->config.data_id;
      at = id;
      const auto row = restore->last_record(id);
      if (!row) {
        log_line(LogLevel::Warning, id,
                 "device " + std::to_string(id) + ": no saved record to restore");
        continue;
      }
      const std::vector<unsigned char>* saved = &row->record;
      bool taken = false;
      {
        const CallTranslator::Restoring restoring(*row);
        taken = d->plugin->LoadFromCache(
            std::string(reinterpret_cast<const char*>(saved->data()), saved->size()));
      }
      if (!taken) {
        log_line(LogLevel::Warning, id,
                 "device " + std::to_string(id) + ": saved record of " +
                     std::to_string(saved->size()) + " bytes refused");
      }
      ledger.observe(*d);
    }
  } catch (const std::exception& e) {
    log_line(LogLevel::Error, at, std::string("device set-up failed: ") + e.what());
    return false;
  }
  return true;
}

// Destroys the devices (stopping their samplers, all at once) and forgets
// them. The state lines before and after come in device order.
void retire_devices(std::vector<std::unique_ptr<Device>>& going, Ledger& ledger) {
  std::vector<std::uint64_t> before;
  before.reserve(going.size());
  for (auto& d : going) {
    ledger.observe(*d);
    before.push_back(d->comm.committed());
  }
  destroy_devices(going);
  for (std::size_t i = 0; i < going.size(); ++i) {
    // A round that was under way and committed is the device's last.
    if (going[i]->comm.committed() != before[i]) ledger.note_state(*going[i], true);
    ledger.remove(*going[i]);
  }
}

// Whether two plug-in paths name one file (a reload may spell it otherwise).
bool same_plugin(const std::string& a, const std::string& b) {
  std::error_code error;
  const bool same = std::filesystem::equivalent(a, b, error);
  return error ? a == b : same;
}

// Serves the run's reloads on the loop's thread, between ticks: the devices
// a reload removes or changes are destroyed (their last round ends first),
// the new ones made and set up, the kept ones left running untouched.
class Reloader {
 public:
  Reloader(Config running, const Provider& provider, std::vector<std::unique_ptr<Device>>& devices,
           Ledger& ledger, MetricsFeed* metrics, HistorySink* restore, DescriptorReserve& reserve,
           const DescriptorBudget& budget)
      : reserve_(reserve),
        budget_(budget),
        running_(std::move(running)),
        provider_(provider),
        devices_(devices),
        ledger_(ledger),
        metrics_(metrics),
        restore_(restore) {
    for (const auto& d : devices_) note_ran(d->config.data_id);
  }

  // Returns the tick in force afterwards; tells the outcome to the waiters.
  double reload() {
    Config next;
    try {
      next = reserve_.load(running_.path);
    } catch (const ConfigError& e) {
      return refuse(e.what());
    }
    if (!same_plugin(next.plugin, running_.plugin)) {
      return refuse(next.path + ": names plugin " + next.plugin + ", the runner has " +
                    running_.plugin + " loaded (a new plug-in needs a restart)");
    }
    const ReloadPlan plan = plan_reload(running_.devices, next.devices);
    retire(plan);
    std::unordered_map<std::uint32_t, std::unique_ptr<Device>> ready;
    for (auto& d : devices_) ready[d->config.data_id] = std::move(d);
    std::size_t failed = 0;
    for (const DeviceConfig& wanted : next.devices) {
      if (ready.count(wanted.data_id) != 0) continue;
      std::unique_ptr<Device> made = make(wanted);
      if (made) {
        ready[wanted.data_id] = std::move(made);
      } else {
        ++failed;
      }
    }
    devices_.clear();
    std::vector<const void*> order;
    for (const DeviceConfig& wanted : next.devices) {
      auto found = ready.find(wanted.data_id);
      if (found == ready.end()) continue;
      order.push_back(found->second->plugin.get());
      devices_.push_back(std::move(found->second));
    }
    if (metrics_ != nullptr) metrics_->arrange(order, next.tick_seconds);
    running_ = std::move(next);
    std::string line = "reloaded: " + std::to_string(plan.added.size()) + " added, " +
                       std::to_string(plan.removed.size()) + " removed, " +
                       std::to_string(plan.changed.size()) + " changed, " +
                       std::to_string(plan.kept.size()) + " kept";
    if (failed != 0) line += ", " + std::to_string(failed) + " failed to set up (not running)";
    log_line(failed != 0 ? LogLevel::Warning : LogLevel::Info, std::nullopt, line);
    if (metrics_ != nullptr) metrics_->reload_outcome(true);
    warn_of_descriptors(budget_.for_devices(devices_));
    reload_done({true, line});
    return running_.tick_seconds;
  }

  // Every data id that ran, in the order first run: the history's report.
  [[nodiscard]] const std::vector<std::uint32_t>& ran() const { return ran_; }

 private:
  double refuse(const std::string& reason) {
    const std::string line = "reload refused: " + reason + "; the running configuration stays";
    log_error(line);
    if (metrics_ != nullptr) metrics_->reload_outcome(false);
    reload_done({false, line});
    return running_.tick_seconds;
  }

  void note_ran(std::uint32_t id) {
    if (std::find(ran_.begin(), ran_.end(), id) == ran_.end()) ran_.push_back(id);
  }

  // Destroys the removed and changed devices, all at once, and forgets them.
  void retire(const ReloadPlan& plan) {
    std::unordered_set<std::uint32_t> going(plan.removed.begin(), plan.removed.end());
    going.insert(plan.changed.begin(), plan.changed.end());
    std::vector<std::unique_ptr<Device>> retired;
    std::vector<std::unique_ptr<Device>> staying;
    for (auto& d : devices_) {
      (going.count(d->config.data_id) != 0 ? retired : staying).push_back(std::move(d));
    }
    devices_ = std::move(staying);
    retire_devices(retired, ledger_);
  }

  // A new device, shown and set up; null (the reason printed) when its
  // set-up threw.
  std::unique_ptr<Device> make(const DeviceConfig& wanted) {
    Config one;
    one.path = running_.path;
    one.devices.push_back(wanted);
    std::vector<std::unique_ptr<Device>> made =
        create_devices(provider_, one, std::chrono::system_clock::now());
    Device& d = *made.front();
    ledger_.add(d);
    if (metrics_ != nullptr) {
      metrics_->add(d.plugin.get(), d.config.data_id, d.config.address, !d.thread_mode);
    }
    note_ran(d.config.data_id);
    if (set_up(made, ledger_, restore_)) return std::move(made.front());
    destroy_devices(made);
    ledger_.remove(d);
    return nullptr;
  }

  DescriptorReserve& reserve_;
  const DescriptorBudget budget_;  // at start
  Config running_;
  const Provider& provider_;
  std::vector<std::unique_ptr<Device>>& devices_;
  Ledger& ledger_;
  MetricsFeed* metrics_;
  HistorySink* restore_;
  std::vector<std::uint32_t> ran_;
};

}  // namespace

int run(const Config& config, const LoadedPlugin& plugin, const RunOptions& options,
        std::FILE* out) {
  // Taken first, while the process has descriptors to spare.
  DescriptorReserve reserve;
  std::unique_ptr<MetricsFeed> metrics;
  std::unique_ptr<HistorySink> history;
  if (!open_sinks(options, config.tick_seconds, metrics, history)) return 2;
  // Made after the sinks, so it goes first: a reload asked for at the end
  // is told the run is ending.
  std::unique_ptr<ControlServer> control;
  if (!options.control_socket.empty()) {
    try {
      control = std::make_unique<ControlServer>(options.control_socket);
    } catch (const ControlError& e) {
      log_error(e.what());
      return 2;
    }
  }
  std::vector<std::shared_ptr<Provider>> providers;  // held until the devices are gone
  const std::shared_ptr<Provider> provider = first_provider(config, plugin, providers);
  if (!provider) return 2;

  const std::unique_ptr<EventFormat> format = make_event_format(options.json);
  RunOutput output(out, *format, FieldFilter(options.fields), options.alarms, options.records);
  Ledger ledger(output);
  ledger.set_metrics(metrics.get());
  CallTranslator translator(ledger, history.get(), metrics.get());
  std::vector<std::unique_ptr<Device>> devices = create_devices(*provider, config, ledger.start());
  for (auto& d : devices) {
    ledger.add(*d);
    if (metrics) {
      metrics->add(d->plugin.get(), d->config.data_id, d->config.address, !d->thread_mode);
    }
  }
  translator.listen();
  // Before the first round: what the runner holds now is its own.
  const DescriptorBudget budget = descriptor_budget(
      devices, metrics ? metrics::Exporter::most_connections() : 0, options.tick_workers);
  warn_of_descriptors(budget);

  if (!set_up(devices, ledger, options.restore ? history.get() : nullptr)) {
    close_reloads();
    retire_devices(devices, ledger);
    CallTranslator::stop_listening();
    return 1;
  }
  const std::optional<std::uint64_t> ticks = options.ticks ? options.ticks : config.ticks;
  Reloader reloader(config, *provider, devices, ledger, metrics.get(),
                    options.restore ? history.get() : nullptr, reserve, budget);
  const bool stopped =
      run_ticks(devices, ledger, metrics.get(),
                {ticks, config.tick_seconds, [&reloader] { return reloader.reload(); },
                 options.progress, options.tick_workers});
  close_reloads();
  if (metrics) metrics->enable_reload({});
  retire_devices(devices, ledger);
  CallTranslator::stop_listening();

  bool all_up = true;
  for (const auto& d : devices) all_up = ledger.summary(*d) && all_up;
  // A run of a fixed length answers whether every device ended up; a run
  // that was stopped was ended on purpose.
  int status = ticks && !stopped && !all_up ? 1 : 0;
  // Devices a reload removed have their rows in the history too.
  if (history && !history->finish(reloader.ran())) status = 1;
  return status;
}

}  // namespace smdhost
