#include "runner.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "c_number.h"
#include "history.h"
#include "json_line.h"
#include "json_text.h"
#include "metrics.h"
#include "record_view.h"
#include "stand_in_host.h"
#include "stop_signals.h"
#include "times.h"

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

using Clock = std::chrono::steady_clock;

double seconds_between(WallTime from, WallTime to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<double>(ms < 0 ? 0 : ms) / 1000.0;
}

// lastUpdateTime_ (the host's local time of the record) as ISO 8601 text.
std::string ptime_text(const boost::posix_time::ptime& time) {
  if (time.is_special()) return {};
  const std::tm tm = boost::posix_time::to_tm(time);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
  return iso_record_time(text);
}

struct Slot {
  DeviceConfig config;
  SMDSocketDevice* device = nullptr;
  bool thread_mode = false;
  std::atomic<std::uint64_t> committed{0};  // records published
  std::uint64_t failed_rounds = 0;          // tick mode: rounds that committed nothing

  // Communication state as the host shows it; guarded by the host's lock.
  bool up = false;         // the state last shown; a new device is down
  std::uint64_t lost = 0;  // times it went from up to down
  std::optional<WallTime> last_record;
  std::string last_record_text;  // lastUpdateTime_ of the last record
  WallTime down_since{};         // the last record before going down, or the start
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
  Host(std::FILE* out, const RunOptions& options, History* history)
      : out_(out), options_(options), history_(history), start_(std::chrono::system_clock::now()) {}

  void add(const SMDVDevice* device, Slot* slot) {
    slots_[device] = slot;
    slot->down_since = start_;
  }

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
      case standin::CallKind::SendSP:
        show_record(slot, call);
        break;
      case standin::CallKind::SaveDeviceHistory:
        save(slot, call);
        break;
      case standin::CallKind::CheckThresholdBool:
        show_alarm(slot, call);
        break;
      case standin::CallKind::CheckThreshold:
        show_threshold(slot, call);
        break;
      case standin::CallKind::CheckAOReport:
        show_report(slot, call);
        break;
      default:
        break;
    }
  }

  // Reads the device's commStatus_ and shows a comm event when it changed
  // since the last look. Safe while the device's sampler runs.
  void observe(Slot& slot) {
    if (slot.device == nullptr) return;
    note_state(slot, StandInHostAccess::comm_status(*slot.device) != 0);
  }

  // Shows a comm event when up differs from the state last shown.
  void note_state(Slot& slot, bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (up == slot.up) return;
    const WallTime now = std::chrono::system_clock::now();
    const bool lost_before = slot.lost != 0;
    double down_seconds = 0;
    if (up) {
      down_seconds = seconds_between(slot.down_since, slot.last_record.value_or(now));
    } else {
      slot.down_since = slot.last_record.value_or(start_);
      down_seconds = seconds_between(slot.down_since, now);
      ++slot.lost;
    }
    slot.up = up;
    const char* state = up ? "up" : "down";
    if (options_.json) {
      JsonLine event;
      event.add("event", "comm")
          .add("data_id", slot.config.data_id)
          .add("state", state)
          .add("time", iso_time(now))
          .add("last_record",
               slot.last_record_text.empty() ? Json::Value() : Json::Value(slot.last_record_text))
          .add("down_seconds", down_seconds)
          .add("rounds_committed", Json::UInt64(slot.committed.load()));
      line(event.text());
    } else {
      // to_chars, not printf: the runner's own numbers stay in the C form
      // whatever locale the user runs it under.
      char seconds[32] = {};
      (void)std::to_chars(seconds, seconds + sizeof(seconds) - 1, down_seconds,
                          std::chars_format::fixed, 3);
      line("comm    device " + std::to_string(slot.config.data_id) + "  " + state + "  at " +
           iso_time(now) + "  last record " +
           (slot.last_record_text.empty() ? "-" : slot.last_record_text) + "  " +
           (!up           ? "down for "
            : lost_before ? "was down "
                          : "first record after ") +
           seconds + " s");
    }
  }

  // Counts of the devices' state as last observed.
  std::pair<std::size_t, std::size_t> up_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t up = 0;
    for (const auto& entry : slots_) up += entry.second->up ? 1 : 0;
    return {up, slots_.size() - up};
  }

  std::uint64_t lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& entry : slots_) n += entry.second->lost;
    return n;
  }

  // The end summary line of one device; true when it is up.
  bool summary(const Slot& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* state = slot.up            ? "up"
                        : slot.last_record ? "down (its last round failed)"
                                           : "down (it never committed a round)";
    std::fprintf(stderr, "smdhost: device %u: %s, rounds committed %llu, last record %s\n",
                 slot.config.data_id, state, static_cast<unsigned long long>(slot.committed.load()),
                 slot.last_record_text.empty() ? "-" : slot.last_record_text.c_str());
    return slot.up;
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
    // On the round's own thread, right after the round set it.
    slot.last_record = std::chrono::system_clock::now();
    slot.last_record_text = ptime_text(StandInHostAccess::last_update_time(*slot.device));
    if (call.bytes.size() != kRecordSize) {
      std::fprintf(stderr, "smdhost: device %u published %zu bytes, not a record\n",
                   slot.config.data_id, call.bytes.size());
      return;
    }
    RecordView view = decode_record(call.bytes.data(), call.bytes.size());
    if (!options_.fields.empty()) {
      std::vector<FieldValue> shown;
      for (FieldValue& f : view.fields) {
        for (const std::string& name : options_.fields) {
          if (name == f.row->name) shown.push_back(std::move(f));
        }
      }
      view.fields = std::move(shown);
    }
    const char* source = restoring ? "restore" : "round";
    if (options_.json) {
      line(record_json(view, call.bytes.data(),
                       {{"device", slot.config.data_id}, {"source", source}}));
    } else {
      line(record_table(view, std::string("record (") + source + ") device " +
                                  std::to_string(slot.config.data_id)));
    }
  }

  void save(Slot& slot, const standin::HostCall& call) {
    if (history_ == nullptr) return;
    try {
      history_->save(slot.config.data_id, iso_now(), call.bytes.data(), call.bytes.size());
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
    const bool change = call.active != was;
    was = call.active;
    if (!change && options_.alarms == AlarmFilter::Changes) return;
    if (options_.json) {
      JsonLine event;
      event.add("event", "alarm")
          .add("device", slot.config.data_id)
          .add("signal", json_text_value(call.name))
          .add("alarm_id", json_text_value(call.id))
          .add("level", call.level)
          .add("value", json_number_text(call.valueText))
          .add("active", call.active)
          .add("state", state)
          .add("message", json_text_value(call.message))
          .add("flag", call.flag);
      line(event.text());
    } else {
      line("alarm   device " + std::to_string(slot.config.data_id) + "  " + state + "  " +
           call.name + "  id " + call.id + "  level " + std::to_string(call.level) + "  value " +
           call.valueText + (call.message.empty() ? "" : "  " + call.message));
    }
  }

  void show_threshold(Slot& slot, const standin::HostCall& call) {
    if (options_.json) {
      JsonLine event;
      event.add("event", "threshold")
          .add("device", slot.config.data_id)
          .add("id", json_text_value(call.id))
          .add("name", json_text_value(call.name))
          .add("value", json_float(call.value))
          .add("flag", call.level);
      line(event.text());
    } else {
      line("check   device " + std::to_string(slot.config.data_id) + "  " + call.id + "  " +
           call.name + "  value " + float_text(call.value));
    }
  }

  void show_report(Slot& slot, const standin::HostCall& call) {
    if (options_.json) {
      JsonLine event;
      event.add("event", "report")
          .add("device", slot.config.data_id)
          .add("signal_id", json_text_value(call.id))
          .add("value", json_float(call.value));
      line(event.text());
    } else {
      line("report  device " + std::to_string(slot.config.data_id) + "  " + call.id + "  value " +
           float_text(call.value));
    }
  }

  std::FILE* out_;
  const RunOptions& options_;
  History* history_;
  const WallTime start_;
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
  return text && c_number::read_integer<int>(*text) != 0;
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

  Host host(out, options, history ? &*history : nullptr);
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
      host.observe(*slot);
      const std::uint64_t before = slot->committed.load();
      delete slot->device;  // stops a sampler thread
      slot->device = nullptr;
      // A round that was under way and committed is the device's last.
      if (slot->committed.load() != before) host.note_state(*slot, true);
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
        host.observe(*slot);
      }
    }
  } catch (const std::exception& e) {
    Host::restoring = false;
    std::fprintf(stderr, "smdhost: device set-up failed: %s\n", e.what());
    destroy();
    return 1;
  }

  const std::optional<std::uint64_t> ticks = options.ticks ? options.ticks : config.ticks;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(config.tick_seconds));
  bool any_thread = false;
  bool any_tick = false;
  for (auto& s : slots) (s->thread_mode ? any_thread : any_tick) = true;
  const auto observe_all = [&] {
    for (auto& s : slots) host.observe(*s);
  };
  // Waits for the deadline, looking at the devices' state now and then,
  // so that a sampler's change shows soon after it happens.
  const auto wait_observing = [&](Clock::time_point deadline) {
    for (;;) {
      const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      if (wait_for_stop(slice)) return true;
      observe_all();
      if (Clock::now() >= deadline) return false;
    }
  };

  auto next = Clock::now();
  bool stop = stop_requested();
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
      if (!slot->thread_mode) {
        const bool committed = slot->committed.load() != before;
        if (!committed) ++slot->failed_rounds;
        host.observe(*slot);
        if (metrics_hook) {
          host.locked([&] {
            metrics_hook->recorder.round_ended(index, committed);
            metrics_hook->publish();
          });
        }
      }
      // A signal during a long round stops before the next device.
      if (stop_requested()) {
        stop = true;
        break;
      }
    }
    observe_all();
    if (metrics_hook) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - tick_start;
      host.locked([&] {
        metrics_hook->recorder.tick_ended(took.count());
        metrics_hook->publish();
      });
    }
    std::uint64_t committed = 0;
    std::uint64_t failed = 0;
    for (auto& s : slots) {
      committed += s->committed.load();
      failed += s->failed_rounds;
    }
    const auto [up, down] = host.up_down();
    std::string failed_text;
    if (any_tick) failed_text = ", failed rounds " + std::to_string(failed);
    std::fprintf(stderr,
                 "smdhost: tick %llu%s: devices %zu, up %zu, down %zu, lost %llu, rounds "
                 "committed %llu%s\n",
                 static_cast<unsigned long long>(tick),
                 ticks ? ("/" + std::to_string(*ticks)).c_str() : "", slots.size(), up, down,
                 static_cast<unsigned long long>(host.lost()),
                 static_cast<unsigned long long>(committed), failed_text.c_str());
    if (stop) break;
    const bool last = ticks && tick == *ticks;
    if (last && !any_thread) break;
    next += period;
    stop = wait_observing(next);
  }
  if (stop) std::fprintf(stderr, "smdhost: stop requested, shutting down\n");

  destroy();
  bool all_up = true;
  for (auto& s : slots) all_up = host.summary(*s) && all_up;
  // A run of a fixed length answers whether every device ended up; a run
  // that was stopped was ended on purpose.
  if (ticks && !stop && !all_up) status = 1;
  if (history) {
    try {
      for (auto& s : slots) {
        std::fprintf(stderr, "smdhost: history %s holds %lld records of device %u\n",
                     history->path().c_str(),
                     static_cast<long long>(history->count(s->config.data_id)), s->config.data_id);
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
