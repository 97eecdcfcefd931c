#include "runner.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "history.h"
#include "json_text.h"
#include "metrics.h"
#include "record_view.h"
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
    throw ConfigError(config.path + ": plugin " + config.plugin + ": cannot load: " +
                      (why != nullptr ? why : "unknown error"));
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

struct Slot {
  DeviceConfig config;
  SMDSocketDevice* device = nullptr;
  bool thread_mode = false;
  std::atomic<std::uint64_t> committed{0};  // records published
};

// --metrics: the exporter and the view it renders from. Changed only under
// the host lock.
struct MetricsHook {
  metrics::Recorder recorder{metrics::unix_now()};
  std::unique_ptr<metrics::Exporter> exporter;
  void publish() { exporter->publish(recorder.snapshot()); }
};

// What the host shows and keeps of the devices' calls. Called on the
// devices' threads; one lock orders output and history writes.
class Host {
 public:
  Host(std::FILE* out, bool json, History* history, std::vector<std::string> fields)
      : out_(out), json_(json), history_(history), fields_(std::move(fields)) {}

  void add(const SMDVDevice* device, Slot* slot) { slots_[device] = slot; }

  void set_metrics(MetricsHook* metrics) { metrics_ = metrics; }
  // Runs f under the host lock (for the exporter's view).
  template <typename F>
  void locked(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f();
  }

  void on_call(const standin::HostCall& call) {
    const auto found = slots_.find(call.device);
    if (found == slots_.end()) return;
    Slot& slot = *found->second;
    std::lock_guard<std::mutex> lock(mutex_);
    if (metrics_ != nullptr && metrics_->recorder.on_call(call, restoring)) metrics_->publish();
    switch (call.kind) {
      case standin::CallKind::SendSP: show_record(slot, call); break;
      case standin::CallKind::SaveDeviceHistory: save(slot, call); break;
      case standin::CallKind::CheckThresholdBool: show_alarm(slot, call); break;
      case standin::CallKind::CheckThreshold: show_threshold(slot, call); break;
      case standin::CallKind::CheckAOReport: show_report(slot, call); break;
      default: break;
    }
  }

  std::uint64_t save_failures() const { return save_failures_.load(); }

  // Set on the thread that hands a device its saved record.
  static thread_local bool restoring;

 private:
  void line(const std::string& text) {
    std::fputs(text.c_str(), out_);
    if (text.empty() || text.back() != '\n') std::fputc('\n', out_);
    std::fflush(out_);
  }

  void show_record(Slot& slot, const standin::HostCall& call) {
    slot.committed.fetch_add(1);
    if (call.bytes.size() != kRecordSize) {
      std::fprintf(stderr, "smdhost: device %u published %zu bytes, not a record\n",
                   slot.config.data_id, call.bytes.size());
      return;
    }
    RecordView view = decode_record(call.bytes.data(), call.bytes.size());
    if (!fields_.empty()) {
      std::vector<FieldValue> shown;
      for (FieldValue& f : view.fields) {
        for (const std::string& name : fields_) {
          if (name == f.row->name) shown.push_back(std::move(f));
        }
      }
      view.fields = std::move(shown);
    }
    const char* source = restoring ? "restore" : "round";
    if (json_) {
      line(record_json(view, call.bytes.data(),
                       {"\"device\":" + std::to_string(slot.config.data_id),
                        "\"source\":\"" + std::string(source) + "\""}));
    } else {
      line(record_table(view, std::string("record (") + source + ") device " +
                                  std::to_string(slot.config.data_id)));
    }
  }

  void save(Slot& slot, const standin::HostCall& call) {
    if (history_ == nullptr) return;
    try {
      history_->save(slot.config.data_id, now_text(), call.bytes.data(), call.bytes.size());
    } catch (const HistoryError& e) {
      save_failures_.fetch_add(1);
      std::fprintf(stderr, "smdhost: %s\n", e.what());
    }
  }

  void show_alarm(Slot& slot, const standin::HostCall& call) {
    // The host hears every bound's state every round; it names changes.
    const std::string key = call.name + "\x1f" + call.id;
    bool& was = alarmStates_[call.device][key];
    const char* state = call.active ? (was ? "active" : "raised") : (was ? "cleared" : "normal");
    was = call.active;
    if (json_) {
      line("{\"event\":\"alarm\",\"device\":" + std::to_string(slot.config.data_id) +
           ",\"signal\":" + json_string(call.name) + ",\"alarm_id\":" + json_string(call.id) +
           ",\"level\":" + std::to_string(call.level) + ",\"value\":" +
           json_string(call.valueText) + ",\"active\":" + (call.active ? "true" : "false") +
           ",\"state\":\"" + state + "\",\"message\":" + json_string(call.message) +
           ",\"flag\":" + std::to_string(call.flag) + "}");
    } else {
      line("alarm   device " + std::to_string(slot.config.data_id) + "  " + state + "  " +
           call.name + "  id " + call.id + "  level " + std::to_string(call.level) + "  value " +
           call.valueText + (call.message.empty() ? "" : "  " + call.message));
    }
  }

  void show_threshold(Slot& slot, const standin::HostCall& call) {
    if (json_) {
      line("{\"event\":\"threshold\",\"device\":" + std::to_string(slot.config.data_id) +
           ",\"id\":" + json_string(call.id) + ",\"name\":" + json_string(call.name) +
           ",\"value\":" + json_number(call.value) + ",\"flag\":" + std::to_string(call.level) +
           "}");
    } else {
      line("check   device " + std::to_string(slot.config.data_id) + "  " + call.id + "  " +
           call.name + "  value " + float_text(call.value));
    }
  }

  void show_report(Slot& slot, const standin::HostCall& call) {
    if (json_) {
      line("{\"event\":\"report\",\"device\":" + std::to_string(slot.config.data_id) +
           ",\"signal_id\":" + json_string(call.id) + ",\"value\":" + json_number(call.value) +
           "}");
    } else {
      line("report  device " + std::to_string(slot.config.data_id) + "  " + call.id +
           "  value " + float_text(call.value));
    }
  }

  std::FILE* out_;
  bool json_;
  History* history_;
  std::vector<std::string> fields_;
  std::unordered_map<const SMDVDevice*, Slot*> slots_;  // fixed before devices run
  std::mutex mutex_;
  std::map<const SMDVDevice*, std::map<std::string, bool>> alarmStates_;
  std::atomic<std::uint64_t> save_failures_{0};
  MetricsHook* metrics_ = nullptr;
};

thread_local bool Host::restoring = false;

bool thread_mode_of(const Json::Value& settings) {
  const Json::Value& app = json_text::member(settings, "appSetting");
  if (!app.isObject()) return false;
  const auto text = json_text::given_text(app, "use_thread");
  return text && std::strtol(text->c_str(), nullptr, 10) != 0;
}

sigset_t stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  return stops;
}

// True when a stop signal is pending (it is taken).
bool stop_pending() {
  const sigset_t stops = stop_signals();
  const timespec none{0, 0};
  const int sig = sigtimedwait(&stops, nullptr, &none);
  return sig == SIGINT || sig == SIGTERM;
}

// Waits until deadline or a stop signal; true when a signal came.
bool wait_for_stop(std::chrono::steady_clock::time_point deadline) {
  const sigset_t stops = stop_signals();
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    timespec wait{0, 0};
    if (left > std::chrono::steady_clock::duration::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    const int sig = sigtimedwait(&stops, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) return true;
    if (sig < 0 && errno == EINTR) continue;
    return false;  // timed out (or nothing pending with a zero wait)
  }
}

}  // namespace

int run(const Config& config, const LoadedPlugin& plugin, const RunOptions& options,
        std::FILE* out) {
  std::unique_ptr<MetricsHook> metrics_hook;
  if (!options.metrics.empty()) {
    try {
      metrics_hook = std::make_unique<MetricsHook>();
      metrics_hook->exporter = std::make_unique<metrics::Exporter>(
          metrics::parse_listen_address(options.metrics).value());
      std::fprintf(stderr, "smdhost: metrics on %s\n", metrics_hook->exporter->url().c_str());
    } catch (const metrics::MetricsError& e) {
      std::fprintf(stderr, "smdhost: %s\n", e.what());
      return 2;
    }
  }

  std::optional<History> history;
  if (!options.history.empty()) {
    try {
      history.emplace(History::open_for_writing(options.history));
    } catch (const HistoryError& e) {
      std::fprintf(stderr, "smdhost: %s\n", e.what());
      return 2;
    }
  }

  const auto get_providers = reinterpret_cast<get_providers_fn>(plugin.get_providers);
  std::vector<std::shared_ptr<Provider>> providers = get_providers();
  if (providers.empty() || !providers.front()) {
    std::fprintf(stderr, "smdhost: %s: plugin %s: get_providers returned no provider\n",
                 config.path.c_str(), config.plugin.c_str());
    return 2;
  }

  Host host(out, options.json, history ? &*history : nullptr, options.fields);
  std::vector<std::unique_ptr<Slot>> slots;
  for (const DeviceConfig& d : config.devices) {
    auto slot = std::make_unique<Slot>();
    slot->config = d;
    slot->thread_mode = thread_mode_of(d.settings);
    slot->device = providers.front()->create();
    StandInHostAccess::set_data_id(*slot->device, d.data_id);
    StandInHostAccess::set_address(*slot->device, d.address);
    host.add(slot->device, slot.get());
    if (metrics_hook) metrics_hook->recorder.add(slot->device, d.data_id, !slot->thread_mode);
    slots.push_back(std::move(slot));
  }
  host.set_metrics(metrics_hook.get());
  standin::set_recording(false);
  standin::set_listener([&host](const standin::HostCall& call) { host.on_call(call); });

  int status = 0;
  const auto destroy = [&] {
    for (auto& slot : slots) {
      delete slot->device;  // joins a sampler thread; a round in progress ends first
      slot->device = nullptr;
    }
    standin::set_listener({});
  };

  try {
    for (auto& slot : slots) slot->device->InitSetting(slot->config.settings);
    if (options.restore && history) {
      for (auto& slot : slots) {
        auto saved = history->last_record(slot->config.data_id);
        if (!saved) {
          std::fprintf(stderr, "smdhost: device %u: no saved record to restore\n",
                       slot->config.data_id);
          continue;
        }
        Host::restoring = true;
        const bool taken = slot->device->LoadFromCache(
            std::string(reinterpret_cast<const char*>(saved->data()), saved->size()));
        Host::restoring = false;
        if (!taken) {
          std::fprintf(stderr, "smdhost: device %u: saved record of %zu bytes refused\n",
                       slot->config.data_id, saved->size());
        }
      }
    }
  } catch (const std::exception& e) {
    Host::restoring = false;
    std::fprintf(stderr, "smdhost: device set-up failed: %s\n", e.what());
    destroy();
    return 1;
  }

  const std::optional<std::uint64_t> ticks = options.ticks ? options.ticks : config.ticks;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(config.tick_seconds));
  const bool any_thread = [&] {
    for (auto& s : slots) {
      if (s->thread_mode) return true;
    }
    return false;
  }();
  std::uint64_t failures = 0;
  auto next = std::chrono::steady_clock::now();
  bool stop = false;
  for (std::uint64_t tick = 1; !stop && (!ticks || tick <= *ticks); ++tick) {
    const auto tick_start = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < slots.size(); ++index) {
      auto& slot = slots[index];
      const std::uint64_t before = slot->committed.load();
      try {
        slot->device->RefreshStatus();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "smdhost: device %u: round failed: %s\n", slot->config.data_id,
                     e.what());
      }
      if (!slot->thread_mode && slot->committed.load() == before) ++failures;
      if (metrics_hook && !slot->thread_mode) {
        const bool committed = slot->committed.load() != before;
        host.locked([&] {
          metrics_hook->recorder.round_ended(index, committed);
          metrics_hook->publish();
        });
      }
      // A signal during a long round stops before the next device.
      if (stop_pending()) {
        stop = true;
        break;
      }
    }
    if (metrics_hook) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - tick_start;
      host.locked([&] {
        metrics_hook->recorder.tick_ended(took.count());
        metrics_hook->publish();
      });
    }
    std::uint64_t committed = 0;
    for (auto& s : slots) committed += s->committed.load();
    std::fprintf(stderr, "smdhost: tick %llu%s: devices %zu, rounds committed %llu, failures %llu\n",
                 static_cast<unsigned long long>(tick),
                 ticks ? ("/" + std::to_string(*ticks)).c_str() : "", slots.size(),
                 static_cast<unsigned long long>(committed),
                 static_cast<unsigned long long>(failures));
    if (stop) break;
    const bool last = ticks && tick == *ticks;
    if (last && !any_thread) break;
    next += period;
    stop = wait_for_stop(next);
  }
  if (stop) std::fprintf(stderr, "smdhost: stop requested, shutting down\n");

  destroy();
  if (history) {
    try {
      for (auto& s : slots) {
        std::fprintf(stderr, "smdhost: history %s holds %lld records of device %u\n",
                     history->path().c_str(),
                     static_cast<long long>(history->count(s->config.data_id)),
                     s->config.data_id);
      }
    } catch (const HistoryError& e) {
      std::fprintf(stderr, "smdhost: %s\n", e.what());
      status = 1;
    }
    history->close();
    if (host.save_failures() != 0) status = 1;
  }
  return status;
}

}  // namespace smdhost
