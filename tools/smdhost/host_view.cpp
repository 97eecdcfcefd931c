// The host's view of its devices: routes each host call and state change.
#include "host_view.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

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

}  // namespace

thread_local bool HostView::restoring_ = false;

HostView::HostView(std::FILE* out, const EventFormat& format, FieldFilter fields,
                   AlarmFilter alarms, HistorySink* history, MetricsFeed* metrics)
    : out_(out),
      format_(format),
      fields_(std::move(fields)),
      alarms_(alarms),
      history_(history),
      metrics_(metrics),
      start_(std::chrono::system_clock::now()) {}

void HostView::add(Device& device) { devices_[device.plugin.get()] = &device; }

void HostView::on_call(const standin::HostCall& call) {
  const auto found = devices_.find(call.device);
  if (found == devices_.end()) return;
  Device& device = *found->second;
  std::lock_guard<std::mutex> lock(mutex_);
  if (metrics_ != nullptr) metrics_->on_call(call, restoring_);
  switch (call.kind) {
    case standin::CallKind::SendSP:
      show_record(device, call);
      break;
    case standin::CallKind::SaveDeviceHistory:
      if (history_ != nullptr) history_->save(device.config.data_id, call.bytes);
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
  device.comm.published(now, ptime_text(StandInHostAccess::last_update_time(*call.device), now));
  if (call.bytes.size() != kRecordSize) {
    std::fprintf(stderr, "smdhost: device %u published %zu bytes, not a record\n",
                 device.config.data_id, call.bytes.size());
    return;
  }
  RecordView view = decode_record(call.bytes.data(), call.bytes.size(),
                                  record_stamp_offset(call.bytes.data(), now));
  fields_.apply(view);
  write_line(out_, format_.record(device.config.data_id, restoring_ ? "restore" : "round", view,
                                  call.bytes.data()));
}

void HostView::show_alarm(Device& device, const standin::HostCall& call) {
  const AlarmStates::Heard heard = device.alarms.hear(call.name, call.id, call.active);
  if (!heard.changed && alarms_ == AlarmFilter::Changes) return;
  write_line(out_, format_.alarm(device.config.data_id, heard.state, call));
}

void HostView::observe(Device& device) {
  if (!device.plugin) return;
  note_state(device, StandInHostAccess::comm_status(*device.plugin) != 0);
}

void HostView::note_state(Device& device, bool up) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto change = device.comm.note(up, std::chrono::system_clock::now());
  if (change) write_line(out_, format_.comm(device.config.data_id, *change));
}

std::pair<std::size_t, std::size_t> HostView::up_down() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t up = 0;
  for (const auto& entry : devices_) up += entry.second->comm.up() ? 1 : 0;
  return {up, devices_.size() - up};
}

std::uint64_t HostView::lost() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& entry : devices_) n += entry.second->comm.lost();
  return n;
}

bool HostView::summary(const Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& last = device.comm.last_record_text();
  std::fprintf(stderr, "smdhost: device %u: %s, rounds committed %llu, last record %s\n",
               device.config.data_id, device.comm.summary_state(),
               static_cast<unsigned long long>(device.comm.committed()),
               last.empty() ? "-" : last.c_str());
  return device.comm.up();
}

}  // namespace smdhost
