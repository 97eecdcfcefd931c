// The host's view of its devices: routes each host call and state change.
#include "host_view.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "plugin_output.h"
#include "runner_log.h"

namespace smdhost {
namespace {

// lastUpdateTime_ (the host's local time of the record, taken at about
// near) as ISO 8601 text.
std::string ptime_text(const boost::posix_time::ptime& time, WallTime near) {
  if (time.is_special()) return {};
  const std::tm tm = boost::posix_time::to_tm(time);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
  const std::optional<long> offset = stamp_offset(text, near);
  return offset ? iso_record_time(text, *offset) : iso_record_time(text);
}

// A saved record's own time, when it was measured: its stamp as the history
// holds it, before the restore restamps the record, with the offset it was
// written with (the runner's zone now may differ); older rows have none.
std::string measured_text(const HistoryRow& saved) {
  if (saved.record.size() != kRecordSize) return {};
  const std::string stamp = time_text(saved.record.data() + record_schema::kUpdateTimeOffset);
  return saved.update_offset ? iso_record_time(stamp, *saved.update_offset)
                             : iso_record_time(stamp);
}

}  // namespace

thread_local const HistoryRow* HostView::restoring_ = nullptr;

HostView::HostView(std::FILE* out, const EventFormat& format, FieldFilter fields,
                   AlarmFilter alarms, HistorySink* history, MetricsFeed* metrics)
    : out_(out),
      format_(format),
      fields_(std::move(fields)),
      alarms_(alarms),
      history_(history),
      metrics_(metrics),
      start_(std::chrono::system_clock::now()) {}

void HostView::add(Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[device.plugin.get()] = &device;
}

void HostView::remove(Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second == &device) {
      lost_of_removed_ += device.comm.lost();
      devices_.erase(it);
      return;
    }
  }
}

void HostView::on_call(const standin::HostCall& call) {
  // Devices come and go with a reload while others run: look up under the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = devices_.find(call.device);
  if (found == devices_.end()) return;
  Device& device = *found->second;
  if (metrics_ != nullptr) {
    std::optional<std::string> restored;
    if (restoring_ != nullptr) restored = measured_text(*restoring_);
    metrics_->on_call(call, restored);
  }
  switch (call.kind) {
    case standin::CallKind::SendSP:
      show_record(device, call);
      break;
    case standin::CallKind::SaveDeviceHistory:
      // A restored record is in the history already, under its own time.
      if (history_ != nullptr && restoring_ == nullptr)
        history_->save(device.config.data_id, call.bytes);
      break;
    case standin::CallKind::CheckThresholdBool:
      show_alarm(device, call);
      break;
    case standin::CallKind::CheckThreshold:
      write_line(out_, format_.check(device.config.data_id, call));
      break;
    case standin::CallKind::CheckAOReport:
      write_line(out_, format_.report(device.config.data_id, call));
      break;
    default:
      break;
  }
}

void HostView::show_record(Device& device, const standin::HostCall& call) {
  // On the round's own thread, right after the round set lastUpdateTime_;
  // through the call's device, which is alive also while a destruction
  // ends its last round (device.plugin is cleared first).
  // The round stamped the record just now, so now tells which offset its
  // local stamp had (in the hour repeated when daylight saving ends, too).
  const WallTime now = std::chrono::system_clock::now();
  std::string measured;
  if (restoring_ != nullptr) {
    measured = measured_text(*restoring_);
    device.comm.restored(measured);
  } else {
    device.comm.published(now, ptime_text(StandInHostAccess::last_update_time(*call.device), now));
  }
  if (call.bytes.size() != kRecordSize) {
    log_line(LogLevel::Warning, device.config.data_id,
             "device " + std::to_string(device.config.data_id) + " published " +
                 std::to_string(call.bytes.size()) + " bytes, not a record");
    return;
  }
  RecordView view = decode_record(call.bytes.data(), call.bytes.size(),
                                  record_stamp_offset(call.bytes.data(), now));
  fields_.apply(view);
  // The bytes as the restore restamped them; the time shown is the one the
  // record was measured at.
  if (restoring_ != nullptr) view.update_time = measured;
  write_line(out_,
             format_.record(device.config.data_id, restoring_ != nullptr, view, call.bytes.data()));
}

void HostView::show_alarm(Device& device, const standin::HostCall& call) {
  if (restoring_ != nullptr) {
    const AlarmStates::Heard heard = device.alarms.restore(call.name, call.id, call.active);
    // Among the changes: a restored alarm that is active.
    if (!call.active && alarms_ == AlarmFilter::Changes) return;
    write_line(out_, format_.alarm(device.config.data_id, heard.state, call));
    return;
  }
  const AlarmStates::Heard heard = device.alarms.hear(call.name, call.id, call.active);
  if (!heard.changed && alarms_ == AlarmFilter::Changes) return;
  write_line(out_, format_.alarm(device.config.data_id, heard.state, call));
}

void HostView::observe(Device& device) {
  if (!device.plugin) return;
  // A restore sets the base's state too; the device is up only once a round
  // of its own has committed.
  note_state(device,
             StandInHostAccess::comm_status(*device.plugin) != 0 && device.comm.committed() != 0);
}

void HostView::note_state(Device& device, bool up) {
  std::lock_guard<std::mutex> lock(mutex_);
  const WallTime now = std::chrono::system_clock::now();
  // A device that has not answered yet is told down once its first round
  // has had its time.
  if (!up && !device.comm.told() &&
      !(device.thread_mode ? now >= device.first_round_due : device.first_round_over)) {
    return;
  }
  auto change = device.comm.note(up, now);
  if (!change) return;
  PluginErrors* errors = PluginErrors::active();
  if (!change->up) {
    const std::uint64_t read = errors != nullptr ? errors->mark() : 0;
    change->reason = device.settings_refused ? "settings refused"
                     : errors != nullptr
                         ? errors->reason(device.config.address, device.error_lines_told)
                         : "other";
    device.error_lines_told = read;
  } else if (errors != nullptr) {
    device.error_lines_told = errors->lines();
  }
  write_line(out_, format_.comm(device.config.data_id, *change));
}

std::pair<std::size_t, std::size_t> HostView::up_down() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t up = 0;
  for (const auto& entry : devices_) up += entry.second->comm.up() ? 1 : 0;
  return {up, devices_.size() - up};
}

std::uint64_t HostView::lost() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t n = lost_of_removed_;
  for (const auto& entry : devices_) n += entry.second->comm.lost();
  return n;
}

bool HostView::summary(const Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& last = device.comm.last_record_text();
  log_line(LogLevel::Info, device.config.data_id,
           "device " + std::to_string(device.config.data_id) + ": " + device.comm.summary_state() +
               ", rounds committed " + std::to_string(device.comm.committed()) + ", last record " +
               (last.empty() ? "-" : last) +
               (device.comm.last_record_restored() ? " (restored)" : ""));
  return device.comm.up();
}

}  // namespace smdhost
