// The exporter's side of a run (--metrics): the snapshot keeper kept current
// from the runner's events, and a snapshot published after each change it
// shows. Safe from any thread: one lock orders the updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics.h"
#include "metrics_snapshot.h"
#include "run_events.h"

namespace smdhost {

class MetricsFeed {
 public:
  // Starts the exporter on address ("IPV4:PORT" or "[IPV6]:PORT"); throws
  // metrics::MetricsError naming the address (or the web configuration
  // file, when one is given: TLS and basic authentication) and the
  // problem. tick_seconds is the configured tick, exported as a gauge.
  MetricsFeed(const std::string& address, double tick_seconds,
              const std::string& web_config_file = "");

  // "http://HOST:PORT/metrics" (https with TLS) with the port actually bound.
  [[nodiscard]] std::string url() const { return exporter_->url(); }

  // Adds a device (known by key) before it runs, after those added before.
  void add(const void* key, std::uint32_t data_id, const std::string& address, bool tick_mode);
  // A reload: only the devices of order stay, in its order, and the tick is
  // the new configuration's.
  void arrange(const std::vector<const void*>& order, double tick_seconds);
  // POST /-/reload answers with handler from now on.
  void enable_reload(std::function<metrics::ReloadReply()> handler) {
    exporter_->enable_reload(std::move(handler));
  }

  // A reload was applied (done) or refused.
  void reload_outcome(bool done);

  // A record the device published; shown with the end of its round.
  void record(const void* key, const RecordPublished& record);
  // A round or a restore of the device ended (see RoundEnded).
  void round_ended(const void* key, const RoundEnded& end);
  // The run keeps a history: every device's records not stored are
  // exported, from 0.
  void keep_history();
  // Records of the device data_id that the history gave up.
  void not_stored(std::uint32_t data_id, std::uint64_t records);
  // The runner told the device up or down: shown at once, whatever the
  // tick is doing.
  void comm(const void* key, bool up, const std::string& reason);
  // A threshold alarm of the device was raised.
  void alarm_raised(const void* key, const std::string& alarm_id, const std::string& signal,
                    int level);
  // A tick ended after seconds, late when it overran its period; states:
  // every device's up.
  void tick_ended(double seconds, bool late, const std::vector<DeviceState>& states);

 private:
  // Under mutex_: the next scrape takes a new snapshot. A snapshot is made
  // when a scrape asks for one, not for every event: with many devices a
  // tick's events would otherwise copy every device once each.
  void publish() { changed_ = true; }
  // The snapshot a scrape renders (on a server thread).
  std::shared_ptr<const metrics::Snapshot> current();

  std::mutex mutex_;
  bool changed_ = true;  // under mutex_
  // Under mutex_: the last snapshot, while a scrape still renders it. Not
  // held beyond: it would keep every device's replaced record alive until
  // the next scrape (some 26 MB at 2000 devices).
  std::weak_ptr<const metrics::Snapshot> shown_;
  metrics::SnapshotKeeper keeper_;
  std::unique_ptr<metrics::Exporter> exporter_;
};

}  // namespace smdhost
