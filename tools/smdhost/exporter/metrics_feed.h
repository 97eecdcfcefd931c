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
  // A tick ended after seconds; states: every device's up.
  void tick_ended(double seconds, const std::vector<DeviceState>& states);

 private:
  void publish() { exporter_->publish(keeper_.snapshot()); }

  std::mutex mutex_;
  metrics::SnapshotKeeper keeper_;
  std::unique_ptr<metrics::Exporter> exporter_;
};

}  // namespace smdhost
