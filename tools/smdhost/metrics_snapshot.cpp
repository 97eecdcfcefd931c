/*
 * Keeps one entry per device, fed by host calls and the run loop, and copies the entries into
 * snapshots that later updates leave alone. A sent record is stored and rendered at once, alarm
 * states gather in a private list, and SaveDeviceHistory ends the round by reading the
 * communication state and showing that list. Records and alarm lists sit behind shared pointers
 * that updates replace instead of writing through.
 */
#include "metrics_snapshot.h"

#include "exposition.h"
#include "times.h"

#include <chrono>
#include <cstring>

namespace smdhost::metrics {

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Recorder::Recorder(double start_time, std::optional<double> tick_seconds)
    : gzip_(std::make_unique<GzipWriter>()) {
  base_.start_time = start_time;
  base_.tick_seconds = tick_seconds;
}

// Defined here because the header only declares GzipWriter, and unique_ptr needs the full type to
// delete it.
Recorder::~Recorder() = default;

std::size_t Recorder::add(const SMDVDevice* device, std::uint32_t data_id,
                          const std::string& address, bool tick_mode) {
  Entry entry;
  entry.device = device;
  entry.shown.data_id = data_id;
  entry.shown.address = address;
  // A set counter marks tick mode; round_ended leaves an unset one alone.
  if (tick_mode) entry.shown.failed_in_a_row = 0;
  // An empty list instead of null, so a snapshot taken before the first round has one to read.
  entry.shown.alarms = std::make_shared<const std::vector<AlarmState>>();
  entries_.push_back(std::move(entry));
  index_[device] = entries_.size() - 1;
  return entries_.size() - 1;
}

void Recorder::arrange(const std::vector<const SMDVDevice*>& order) {
  std::vector<Entry> arranged;
  arranged.reserve(order.size());
  for (const SMDVDevice* device : order) {
    // Entries are moved out, so order must name a device only once.
    if (Entry* e = find(device)) arranged.push_back(std::move(*e));
  }
  entries_ = std::move(arranged);
  // Positions have changed, so the index is rebuilt; calls for dropped devices then find nothing.
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].device] = i;
}

// The pointer holds only until add or arrange changes entries_.
Recorder::Entry* Recorder::find(const SMDVDevice* device) {
  const auto found = index_.find(device);
  return found == index_.end() ? nullptr : &entries_[found->second];
}

void Recorder::read_comm(Entry& entry) {
  // A restore sets the base's state as well: up needs a round of its own.
  entry.shown.up =
      StandInHostAccess::comm_status(*entry.device) == 1 && entry.shown.rounds_committed != 0;
}

bool Recorder::on_call(const standin::HostCall& call, const std::optional<std::string>& restored) {
  Entry* e = find(call.device);
  if (e == nullptr) return false;
  switch (call.kind) {
    case standin::CallKind::SendSP: {
      // A send of another size is ignored and the former record stays.
      if (call.bytes.size() != kRecordSize) return false;
      auto record = std::make_shared<PublishedRecord>();
      std::memcpy(record->bytes.data(), call.bytes.data(), kRecordSize);
      if (!restored) {
        record->published_at = unix_now();
      } else if (const auto ms = parse_iso_time(*restored)) {
        // Milliseconds to seconds: 1500 becomes 1.5. A time that does not parse leaves
        // published_at unset.
        record->published_at = static_cast<double>(*ms) / 1000.0;
      }
      record_series(e->shown.data_id, record->bytes.data(), record->value_series,
                    record->text_series);
      record->value_series_gzip = gzip_->member(record->value_series);
      record->text_series_gzip = gzip_->member(record->text_series);
      e->shown.record = std::move(record);
      if (!restored) ++e->shown.rounds_committed;
      return false;  // shown with the round's end, with its alarm states
    }
    case standin::CallKind::CheckThresholdBool: {
      bool known = false;
      for (AlarmState& a : e->alarms) {
        // Both id and signal must match; otherwise the state is appended, which keeps first-heard
        // order.
        if (a.alarm_id == call.id && a.signal == call.name) {
          a.active = call.active;
          a.level = call.level;
          known = true;
        }
      }
      if (!known) e->alarms.push_back({call.id, call.name, call.active, call.level});
      return false;
    }
    case standin::CallKind::SaveDeviceHistory:
      // The last call of a round or a restore: the commit has set the
      // communication state by now.
      read_comm(*e);
      e->shown.alarms = std::make_shared<const std::vector<AlarmState>>(e->alarms);
      return true;
    default:
      return false;
  }
}

void Recorder::round_ended(const SMDVDevice* device, bool committed) {
  Entry* found = find(device);
  if (found == nullptr) return;
  Entry& e = *found;
  read_comm(e);
  // After two failures a third gives 3, and a commit gives 0.
  if (e.shown.failed_in_a_row)
    e.shown.failed_in_a_row = committed ? 0 : *e.shown.failed_in_a_row + 1;
}

void Recorder::tick_ended(double seconds) {
  base_.last_tick_seconds = seconds;
  for (Entry& e : entries_) read_comm(e);
}

std::shared_ptr<const Snapshot> Recorder::snapshot() const {
  auto out = std::make_shared<Snapshot>();
  out->start_time = base_.start_time;
  out->tick_seconds = base_.tick_seconds;
  out->last_tick_seconds = base_.last_tick_seconds;
  out->devices.reserve(entries_.size());
  for (const Entry& e : entries_) out->devices.push_back(e.shown);
  return out;
}

}  // namespace smdhost::metrics
