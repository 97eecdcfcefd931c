// What the exporter shows of a run: a value snapshot that the runner takes
// under its host lock and a scrape renders without touching any device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "record_view.h"
#include "stand_in_host.h"

namespace smdhost::metrics {

class GzipWriter;

struct PublishedRecord {
  std::array<unsigned char, kRecordSize> bytes{};
  // Unix seconds when the device handed it over; for a restored record when
  // it was measured (none when that is unknown).
  std::optional<double> published_at;
  std::string value_series;  // its exposition lines (see record_series)
  std::string text_series;
  std::string value_series_gzip;  // the same, each as one gzip member
  std::string text_series_gzip;
};

struct AlarmState {
  std::string alarm_id;
  std::string signal;
  bool active = false;
  int level = 0;  // the level the check gave the bound (a routing label)
};

struct DeviceSnapshot {
  std::uint32_t data_id = 0;
  std::string address;  // as configured: where the device's agent is
  bool up = false;  // the host base's communication state, once a round committed
  std::shared_ptr<const PublishedRecord> record;  // null until the first publication
  std::uint64_t rounds_committed = 0;             // restored records not counted
  std::optional<std::uint64_t> failed_in_a_row;   // tick mode only: the runner sees each round
  std::shared_ptr<const std::vector<AlarmState>> alarms;  // in the order first heard
};

struct Snapshot {
  double start_time = 0;                    // Unix seconds
  std::optional<double> tick_seconds;       // the configured tick, when known
  std::optional<double> last_tick_seconds;  // none before the first tick ends
  std::vector<DeviceSnapshot> devices;      // in configuration order
};

// Keeps the exporter's view of every device up to date from the host calls
// and the runner's loop, and hands out snapshots. Not thread-safe: the
// runner calls it under its host lock only.
class Recorder {
 public:
  // tick_seconds: the configured tick, exported so that alert rules can
  // scale their ages with it (none: not exported).
  explicit Recorder(double start_time, std::optional<double> tick_seconds = std::nullopt);
  ~Recorder();

  // Adds a device (at the end) before it runs; returns its index.
  std::size_t add(const SMDVDevice* device, std::uint32_t data_id, const std::string& address,
                  bool tick_mode);
  // A reload: drops the devices not in order (their series go) and puts
  // the others in its order (devices of order not known are skipped).
  void arrange(const std::vector<const SMDVDevice*>& order);
  // A reload changed the configured tick.
  void set_tick_seconds(std::optional<double> tick_seconds) { base_.tick_seconds = tick_seconds; }

  // A host call of a known device: records (SendSP), alarm states
  // (CheckThresholdBool), and the end of a round (SaveDeviceHistory, where
  // the device's communication state is read). True when the call changed
  // what a snapshot shows. restored: the call comes from a LoadFromCache of a
  // record measured at that time (ISO 8601).
  bool on_call(const standin::HostCall& call, const std::optional<std::string>& restored);

  // Tick mode: the round of the device ended, with or without a commit.
  // Reads the device's communication state (the device must be alive).
  void round_ended(const SMDVDevice* device, bool committed);
  // A tick ended after `seconds`; reads every device's communication state
  // (all devices must be alive).
  void tick_ended(double seconds);

  [[nodiscard]] std::shared_ptr<const Snapshot> snapshot() const;

 private:
  struct Entry {
    const SMDVDevice* device = nullptr;
    DeviceSnapshot shown;
    std::vector<AlarmState> alarms;
  };
  Entry* find(const SMDVDevice* device);
  static void read_comm(Entry& entry);

  Snapshot base_;
  std::vector<Entry> entries_;
  std::unique_ptr<GzipWriter> gzip_;  // used under the host lock, like all of this
  std::unordered_map<const SMDVDevice*, std::size_t> index_;
};

// Unix time now, in seconds.
[[nodiscard]] double unix_now();

}  // namespace smdhost::metrics
