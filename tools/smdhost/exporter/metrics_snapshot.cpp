#include "metrics_snapshot.h"

#include "exposition.h"
#include "times.h"

#include <chrono>
#include <cstring>

namespace smdhost::metrics {

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SnapshotKeeper::SnapshotKeeper(double start_time, std::optional<double> tick_seconds)
    : gzip_(std::make_unique<GzipWriter>()) {
  base_.start_time = start_time;
  base_.tick_seconds = tick_seconds;
  base_.last_reload_success = start_time;
}

SnapshotKeeper::~SnapshotKeeper() = default;

std::size_t SnapshotKeeper::add(const void* key, std::uint32_t data_id, const std::string& address,
                                bool tick_mode) {
  Entry entry;
  entry.key = key;
  entry.shown.data_id = data_id;
  entry.shown.address = address;
  if (tick_mode) entry.shown.failed_in_a_row = 0;
  entry.shown.alarms = std::make_shared<const std::vector<AlarmState>>();
  entry.shown.records_published = 0;
  entries_.push_back(std::move(entry));
  index_[key] = entries_.size() - 1;
  return entries_.size() - 1;
}

void SnapshotKeeper::arrange(const std::vector<const void*>& order) {
  std::vector<Entry> arranged;
  arranged.reserve(order.size());
  for (const void* key : order) {
    if (Entry* e = find(key)) arranged.push_back(std::move(*e));
  }
  entries_ = std::move(arranged);
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].key] = i;
}

SnapshotKeeper::Entry* SnapshotKeeper::find(const void* key) {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &entries_[found->second];
}

void SnapshotKeeper::record(const void* key, const RecordPublished& published) {
  Entry* e = find(key);
  if (e == nullptr || published.view == nullptr) return;
  auto record = std::make_shared<PublishedRecord>();
  std::memcpy(record->bytes.data(), published.bytes->data(), kRecordSize);
  if (!published.restored) {
    record->published_at = unix_now();
  } else if (const auto ms = parse_iso_time(published.measured)) {
    record->published_at = static_cast<double>(*ms) / 1000.0;
  }
  record_series(e->shown.data_id, *published.view, record->value_series, record->text_series);
  record->value_series_gzip = gzip_->member(record->value_series);
  record->text_series_gzip = gzip_->member(record->text_series);
  e->shown.record = std::move(record);
  e->shown.rounds_committed = published.rounds_committed;
  e->shown.records_published = e->shown.records_published.value_or(0) + 1;
}

void SnapshotKeeper::round_ended(const void* key, const RoundEnded& end) {
  Entry* e = find(key);
  if (e == nullptr) return;
  e->shown.up = end.up;
  e->shown.rounds_committed = end.rounds_committed;
  if (end.up) {
    e->shown.down_reason.clear();
  } else if (end.by_loop && !end.committed) {
    e->shown.down_reason = end.reason;
  }
  if (end.by_loop) {
    if (e->shown.failed_in_a_row)
      e->shown.failed_in_a_row = end.committed ? 0 : *e->shown.failed_in_a_row + 1;
    if (!end.committed && !end.restored) ++e->shown.rounds_failed[end.reason];
    return;
  }
  std::vector<AlarmState> alarms;
  alarms.reserve(end.alarms.size());
  for (const AlarmStates::Alarm& a : end.alarms) {
    alarms.push_back({a.alarm_id, a.signal, a.active, a.level});
    // From 0 once heard: a raise shorter than a scrape is then an increase.
    (void)e->shown.alarms_raised[{a.alarm_id, a.signal, a.level}];
  }
  e->shown.alarms = std::make_shared<const std::vector<AlarmState>>(std::move(alarms));
}

void SnapshotKeeper::comm(const void* key, bool up, const std::string& reason) {
  Entry* e = find(key);
  if (e == nullptr) return;
  e->shown.up = up;
  e->shown.down_reason = up ? std::string() : reason;
  if (!up) ++e->shown.downs[reason];
}

void SnapshotKeeper::alarm_raised(const void* key, const std::string& alarm_id,
                                  const std::string& signal, int level) {
  if (Entry* e = find(key)) ++e->shown.alarms_raised[{alarm_id, signal, level}];
}

void SnapshotKeeper::not_stored(std::uint32_t data_id, std::uint64_t records) {
  // A reload that changes a device adds its new entry before the old goes.
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (e->shown.data_id != data_id) continue;
    e->shown.records_not_stored += records;
    return;
  }
}

void SnapshotKeeper::tick_ended(double seconds, const std::vector<DeviceState>& states) {
  base_.last_tick_seconds = seconds;
  for (const DeviceState& state : states) {
    Entry* e = find(state.key);
    if (e == nullptr) continue;
    e->shown.up = state.up;
    e->shown.down_reason = state.up ? std::string() : state.down_reason;
  }
}

void SnapshotKeeper::reload_outcome(bool done, double at) {
  base_.last_reload_ok = done;
  if (done) base_.last_reload_success = at;
}

std::shared_ptr<const Snapshot> SnapshotKeeper::snapshot() const {
  auto out = std::make_shared<Snapshot>();
  out->start_time = base_.start_time;
  out->tick_seconds = base_.tick_seconds;
  out->last_tick_seconds = base_.last_tick_seconds;
  out->ticks_late = base_.ticks_late;
  out->history_kept = base_.history_kept;
  out->last_reload_ok = base_.last_reload_ok;
  out->last_reload_success = base_.last_reload_success;
  out->process = true;
  out->devices.reserve(entries_.size());
  for (const Entry& e : entries_) out->devices.push_back(e.shown);
  return out;
}

}  // namespace smdhost::metrics
