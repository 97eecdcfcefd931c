// The exporter's side of a run: recorder updates and snapshot publication.
#include "metrics_feed.h"

namespace smdhost {
namespace {

// Turns the parser's empty result into an exception, so the constructor hands Exporter only an
// address that parsed.
metrics::ListenAddress listen_address(const std::string& address) {
  const auto parsed = metrics::parse_listen_address(address);
  if (!parsed) {
    throw metrics::MetricsError("--metrics needs IPV4:PORT or [IPV6]:PORT, not \"" + address +
                                "\"");
  }
  return *parsed;
}

}  // namespace

// The recorder is built first, by member order; an exception from the address or the exporter
// leaves no feed behind.
MetricsFeed::MetricsFeed(const std::string& address, double tick_seconds)
    : recorder_(metrics::unix_now(), tick_seconds),
      exporter_(std::make_unique<metrics::Exporter>(listen_address(address))) {}

void MetricsFeed::add(const SMDVDevice* device, std::uint32_t data_id, const std::string& address,
                      bool tick_mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding publishes nothing by itself: the device shows with the next publish.
  recorder_.add(device, data_id, address, tick_mode);
}

void MetricsFeed::on_call(const standin::HostCall& call,
                          const std::optional<std::string>& restored) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Most updates only collect; the recorder answers true at the end of a round or restore, so one
  // is published whole.
  if (recorder_.on_call(call, restored)) publish();
}

void MetricsFeed::arrange(const std::vector<const SMDVDevice*>& order, double tick_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Order and tick change under one lock with one publish, so no scrape sees the new order with
  // the old tick.
  recorder_.arrange(order);
  recorder_.set_tick_seconds(tick_seconds);
  publish();
}

void MetricsFeed::round_ended(const SMDVDevice* device, bool committed) {
  std::lock_guard<std::mutex> lock(mutex_);
  recorder_.round_ended(device, committed);
  publish();
}

void MetricsFeed::tick_ended(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  recorder_.tick_ended(seconds);
  publish();
}

}  // namespace smdhost
