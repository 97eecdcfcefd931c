// What the exporter shows of a run: a value snapshot that the runner takes
// under the feed's lock and a scrape renders without touching any device.
// A snapshot holds its devices by pointers to states that never change
// once made: a device unchanged since the last snapshot is shared with it,
// so taking one copies pointers, not devices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "record_view.h"
#include "run_events.h"

namespace smdhost::metrics {

class GzipWriter;

struct PublishedRecord {
  std::array<unsigned char, kRecordSize> bytes{};
  // Unix seconds when the device handed it over; for a restored record when
  // it was measured (none when that is unknown).
  std::optional<double> published_at;
  // Its exposition lines (see record_series), and each as a gzip member of
  // its own, made once when it is published: a plain scrape copies the
  // text, a compressed one (what Prometheus asks for) the members, so no
  // scrape compresses a record again (at 2000 devices that is 23 MB).
  std::string value_series;
  std::string text_series;
  std::string value_series_gzip;
  std::string text_series_gzip;
};

struct AlarmState {
  std::string alarm_id;
  std::string signal;
  bool active = false;
  int level = 0;  // the level the check gave the bound (a routing label)
};

// The families that carry a device's own few series, in the exposition's
// order (after the record's fields).
enum DeviceFamily : std::size_t {
  kUpFamily,
  kInfoFamily,
  kLastRecordFamily,
  kRoundsCommittedFamily,
  kFailedInARowFamily,
  kNotStoredFamily,
  kRecordsPublishedFamily,
  kDownsFamily,
  kRoundsFailedFamily,
  kAlarmsRaisedFamily,
  kAlarmActiveFamily,
  kDeviceFamilies
};
// A device's lines of each of those families ("" where it has none).
using DeviceLines = std::array<std::string, kDeviceFamilies>;

struct DeviceSnapshot {
  std::uint32_t data_id = 0;
  std::string address;  // as configured: where the device's agent is
  bool up = false;      // the host base's communication state, once a round committed
  std::shared_ptr<const PublishedRecord> record;  // null until the first publication
  std::uint64_t rounds_committed = 0;             // restored records not counted
  std::optional<std::uint64_t> failed_in_a_row;   // tick mode only: the runner sees each round
  std::shared_ptr<const std::vector<AlarmState>> alarms;  // in the order first heard
  std::uint64_t records_not_stored = 0;                   // by the history (see Snapshot)
  std::string down_reason;  // while down after a failed round: why ("no answer", ...)
  // Counters the keeper starts at 0 (none in a snapshot made by hand): the
  // records the device published, restores included.
  std::optional<std::uint64_t> records_published;
  // Alarms raised (normal to active), by alarm id, signal and level; an
  // alarm heard counts from 0 before its first raise.
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> alarms_raised;
  std::map<std::string, std::uint64_t> downs;          // times told down, by reason
  std::map<std::string, std::uint64_t> rounds_failed;  // tick mode: failed rounds, by reason
  // Its lines of the device families (device_lines in exposition.h),
  // written by the keeper when the device changed; null in a snapshot made
  // by hand, whose scrape writes them.
  std::shared_ptr<const DeviceLines> lines;
};

struct Snapshot {
  double start_time = 0;                    // Unix seconds
  std::optional<double> tick_seconds;       // the configured tick, when known
  std::optional<double> last_tick_seconds;  // none before the first tick ends
  std::uint64_t ticks_late = 0;             // ticks that overran their period
  bool history_kept = false;                // the devices' records not stored are shown
  bool last_reload_ok = true;               // false from a refused reload to a good one
  double last_reload_success = 0;           // Unix seconds: start_time until a reload
  std::vector<std::shared_ptr<const DeviceSnapshot>> devices;  // in configuration order
  // The runner's own snapshots: a scrape adds this process's process_*
  // series, read at the time of the scrape.
  bool process = false;
};

// Keeps the exporter's view of every device up to date from the runner's
// events, and hands out snapshots. A device is known by a key of the
// runner's (its plug-in object), never read here. Not thread-safe: the feed
// calls it under its lock only.
class SnapshotKeeper {
 public:
  // tick_seconds: the configured tick, exported so that alert rules can
  // scale their ages with it (none: not exported).
  explicit SnapshotKeeper(double start_time, std::optional<double> tick_seconds = std::nullopt);
  ~SnapshotKeeper();

  // Adds a device (at the end) before it runs; returns its index.
  std::size_t add(const void* key, std::uint32_t data_id, const std::string& address,
                  bool tick_mode);
  // A reload: drops the devices not in order (their series go) and puts
  // the others in its order (devices of order not known are skipped).
  void arrange(const std::vector<const void*>& order);
  // A reload changed the configured tick.
  void set_tick_seconds(std::optional<double> tick_seconds) { base_.tick_seconds = tick_seconds; }
  // A reload's outcome at Unix time at: a refusal clears the success gauge,
  // a reload that applied sets it and its time.
  void reload_outcome(bool done, double at);

  // A record the device published; shown with the end of its round.
  void record(const void* key, const RecordPublished& record);
  // A round or a restore ended: the device's state, and with the device's
  // own end of it the alarm states; with the loop's, its failed rounds.
  void round_ended(const void* key, const RoundEnded& end);
  // The run keeps a history: each device's records not stored are shown.
  void keep_history() { base_.history_kept = true; }
  // Records of the device data_id (its newest entry) that the history gave up.
  void not_stored(std::uint32_t data_id, std::uint64_t records);
  // The runner told the device up or down (down: with its reason), as it
  // learnt it.
  void comm(const void* key, bool up, const std::string& reason);
  // A threshold alarm of the device went from normal to active.
  void alarm_raised(const void* key, const std::string& alarm_id, const std::string& signal,
                    int level);
  // A tick ended after `seconds`; states: every device's up as the ledger
  // holds it.
  void tick_ended(double seconds, const std::vector<DeviceState>& states);
  // A tick overran its period.
  void tick_late() { ++base_.ticks_late; }

  [[nodiscard]] std::shared_ptr<const Snapshot> snapshot() const;

 private:
  struct Entry {
    const void* key = nullptr;
    DeviceSnapshot state;                         // changed by the events
    std::shared_ptr<const DeviceSnapshot> shown;  // state as last frozen, with its lines
  };
  Entry* find(const void* key);
  // Makes the entry's state the one snapshots show from now on: a copy of
  // it with its lines written. Called after each change of the state.
  static void freeze(Entry& e);

  Snapshot base_;
  std::vector<Entry> entries_;
  std::unordered_map<const void*, std::size_t> index_;
  std::unique_ptr<GzipWriter> gzip_;  // used under the feed's lock, like all of this
};

// Unix time now, in seconds.
[[nodiscard]] double unix_now();

}  // namespace smdhost::metrics
