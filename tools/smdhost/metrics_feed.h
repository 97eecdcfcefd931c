// The exporter's side of a run (--metrics): the recorder kept current from
// the host calls and the run loop, and a snapshot published after each
// change it shows. Safe from any thread: one lock orders the updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics.h"
#include "metrics_snapshot.h"
#include "stand_in_host.h"

namespace smdhost {

class MetricsFeed {
 public:
  // Starts the exporter on address ("IPV4:PORT" or "[IPV6]:PORT"); throws
  // metrics::MetricsError naming the address and the problem. tick_seconds
  // is the configured tick, exported as a gauge.
  MetricsFeed(const std::string& address, double tick_seconds);

  // "http://HOST:PORT/metrics" with the port actually bound.
  [[nodiscard]] std::string url() const { return exporter_->url(); }

  // Adds a device before it runs, after those added before.
  void add(const SMDVDevice* device, std::uint32_t data_id, const std::string& address,
           bool tick_mode);
  // A reload: only the devices of order stay, in its order, and the tick is
  // the new configuration's.
  void arrange(const std::vector<const SMDVDevice*>& order, double tick_seconds);
  // POST /-/reload answers with handler from now on.
  void enable_reload(std::function<metrics::ReloadReply()> handler) {
    exporter_->enable_reload(std::move(handler));
  }

  // A host call of a device; restored: it comes from a LoadFromCache of a
  // record measured at that time (ISO 8601, empty when unknown).
  void on_call(const standin::HostCall& call, const std::optional<std::string>& restored);
  // Tick mode: the device's round ended, committed or not. The device must
  // be alive.
  void round_ended(const SMDVDevice* device, bool committed);
  // A tick ended after seconds; every device must be alive.
  void tick_ended(double seconds);

 private:
  void publish() { exporter_->publish(recorder_.snapshot()); }

  std::mutex mutex_;
  metrics::Recorder recorder_;
  std::unique_ptr<metrics::Exporter> exporter_;
};

}  // namespace smdhost
