/*
 * Turns the runner's events into per-device state and hands out snapshots of it. An event finds
 * its entry, by key through index_ or by data_id from the back of the list, changes the entry's
 * working state and calls freeze, which makes a finished copy with its lines. snapshot() then
 * gathers the pointers to those copies together with the run-wide values in base_. Later events
 * replace a copy and never alter it, so a snapshot already handed out stays as it was. Events for
 * an unknown device are dropped.
 */
#include "metrics_snapshot.h"

#include "exposition.h"
#include "times.h"

#include <chrono>
#include <cstring>

namespace smdhost::metrics {

// Wall-clock time, as exported timestamps need; it can step when the system clock is set, so do
// not measure durations with it.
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

// The key must not be in use already: index_ would then point to the new entry and the old one
// could no longer be found by key.
std::size_t SnapshotKeeper::add(const void* key, std::uint32_t data_id, const std::string& address,
                                bool tick_mode) {
  Entry entry;
  entry.key = key;
  entry.state.data_id = data_id;
  entry.state.address = address;
  // Having a value at all is what marks tick mode: round_ended counts failures in a row only where
  // one is set.
  if (tick_mode) entry.state.failed_in_a_row = 0;
  entry.state.alarms = std::make_shared<const std::vector<AlarmState>>();
  entry.state.records_published = 0;
  // Frozen at once so that snapshot() has a copy to point to even before the device's first event.
  freeze(entry);
  entries_.push_back(std::move(entry));
  index_[key] = entries_.size() - 1;
  return entries_.size() - 1;
}

// Each key may stand in order only once, as its entry is moved out when met. With entries A, B, C
// and order C, X, A the result is C, A at indexes 0 and 1: B is dropped and the unknown X skipped.
void SnapshotKeeper::arrange(const std::vector<const void*>& order) {
  std::vector<Entry> arranged;
  arranged.reserve(order.size());
  for (const void* key : order) {
    if (Entry* e = find(key)) arranged.push_back(std::move(*e));
  }
  // Replaced only after the loop, because find() still reads the old entries_ and index_ there.
  entries_ = std::move(arranged);
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].key] = i;
}

// The copy shares the record and the alarm list by pointer but duplicates strings and counters. A
// state change without a call to this stays invisible to snapshots.
void SnapshotKeeper::freeze(Entry& e) {
  auto shown = std::make_shared<DeviceSnapshot>(e.state);
  shown->lines = std::make_shared<const DeviceLines>(device_lines(*shown));
  e.shown = std::move(shown);
}

// The pointer leads into entries_, so it holds only until the next add or arrange, which may move
// the entries.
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
  record_series(e->state.data_id, *published.view, record->value_series, record->text_series);
  record->value_series_gzip = gzip_->member(record->value_series);
  record->text_series_gzip = gzip_->member(record->text_series);
  // A new object replaces the old record instead of overwriting it, as earlier snapshots may still
  // point to that one.
  e->state.record = std::move(record);
  e->state.rounds_committed = published.rounds_committed;
  e->state.records_published = e->state.records_published.value_or(0) + 1;
  freeze(*e);
}

void SnapshotKeeper::round_ended(const void* key, const RoundEnded& end) {
  Entry* e = find(key);
  if (e == nullptr) return;
  e->state.up = end.up;
  e->state.rounds_committed = end.rounds_committed;
  // Coming up clears the reason. While down, only an uncommitted round reported by the loop sets a
  // new one; any other end keeps the reason already known.
  if (end.up) {
    e->state.down_reason.clear();
  } else if (end.by_loop && !end.committed) {
    e->state.down_reason = end.reason;
  }
  if (end.by_loop) {
    // Counts from 2 to 3 on a failed round and back to 0 on a committed one.
    if (e->state.failed_in_a_row)
      e->state.failed_in_a_row = end.committed ? 0 : *e->state.failed_in_a_row + 1;
    if (!end.committed && !end.restored) ++e->state.rounds_failed[end.reason];
    freeze(*e);
    // The loop's report ends here, so it does not replace the alarm list, which is taken from the
    // device's own end of the round.
    return;
  }
  std::vector<AlarmState> alarms;
  alarms.reserve(end.alarms.size());
  for (const AlarmStates::Alarm& a : end.alarms) {
    alarms.push_back({a.alarm_id, a.signal, a.active, a.level});
    // From 0 once heard: a raise shorter than a scrape is then an increase.
    (void)e->state.alarms_raised[{a.alarm_id, a.signal, a.level}];
  }
  e->state.alarms = std::make_shared<const std::vector<AlarmState>>(std::move(alarms));
  freeze(*e);
}

// Each call with up false adds to downs, even if the device was down before. tick_ended also
// changes up and the reason but leaves that counter alone.
void SnapshotKeeper::comm(const void* key, bool up, const std::string& reason) {
  Entry* e = find(key);
  if (e == nullptr) return;
  e->state.up = up;
  e->state.down_reason = up ? std::string() : reason;
  if (!up) ++e->state.downs[reason];
  freeze(*e);
}

void SnapshotKeeper::alarm_raised(const void* key, const std::string& alarm_id,
                                  const std::string& signal, int level) {
  Entry* e = find(key);
  if (e == nullptr) return;
  ++e->state.alarms_raised[{alarm_id, signal, level}];
  freeze(*e);
}

void SnapshotKeeper::not_stored(std::uint32_t data_id, std::uint64_t records) {
  // A reload that changes a device adds its new entry before the old goes.
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (e->state.data_id != data_id) continue;
    e->state.records_not_stored += records;
    freeze(*e);
    return;
  }
}

void SnapshotKeeper::tick_ended(double seconds, const std::vector<DeviceState>& states) {
  base_.last_tick_seconds = seconds;
  for (const DeviceState& state : states) {
    Entry* e = find(state.key);
    if (e == nullptr) continue;
    // A device that is up has an empty reason, as comm and round_ended leave it, so that the
    // comparison below finds no false change.
    const std::string reason = state.up ? std::string() : state.down_reason;
    // A tick tells every device: only those it changes are written anew.
    if (e->state.up == state.up && e->state.down_reason == reason) continue;
    e->state.up = state.up;
    e->state.down_reason = reason;
    freeze(*e);
  }
}

void SnapshotKeeper::reload_outcome(bool done, double at) {
  base_.last_reload_ok = done;
  if (done) base_.last_reload_success = at;
}

// The fields of base_ are copied one by one: a field added to Snapshot must be copied here too, or
// scrapes see its default.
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
  for (const Entry& e : entries_) out->devices.push_back(e.shown);  // shared, not copied
  return out;
}

}  // namespace smdhost::metrics
