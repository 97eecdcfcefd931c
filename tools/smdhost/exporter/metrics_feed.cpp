// The exporter's side of a run: recorder updates and snapshot publication.
#include "metrics_feed.h"

namespace smdhost {
namespace {

// Turns an address that does not parse into a MetricsError quoting it. It runs in the
// constructor's initializer list, so a bad address ends construction before an Exporter exists.
metrics::ListenAddress listen_address(const std::string& address) {
  const auto parsed = metrics::parse_listen_address(address);
  if (!parsed) {
    throw metrics::MetricsError("--metrics needs IPV4:PORT or [IPV6]:PORT, not \"" + address +
                                "\"");
  }
  return *parsed;
}

// An empty path means that no file was given and yields a default WebConfig; otherwise errors of
// read_web_config pass through to the feed's creator.
metrics::WebConfig web_config(const std::string& path) {
  return path.empty() ? metrics::WebConfig{} : metrics::read_web_config(path);
}

}  // namespace

// exporter_ is declared last in the class, so it is built after the lock and the keeper that its
// source reads, and destroyed before them. Keep that order: the source captures this.
MetricsFeed::MetricsFeed(const std::string& address, double tick_seconds,
                         const std::string& web_config_file)
    : keeper_(metrics::unix_now(), tick_seconds),
      exporter_(std::make_unique<metrics::Exporter>(listen_address(address),
                                                    web_config(web_config_file))) {
  // The start time and the process series from the first scrape on, before
  // any device has ended a round.
  exporter_->set_source([this] { return current(); });
}

// Overlapping scrapes with no change between them share one snapshot through shown_. Once the last
// of them lets go, lock() gives null and a new one is made even if nothing changed.
std::shared_ptr<const metrics::Snapshot> MetricsFeed::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<const metrics::Snapshot> shown = shown_.lock();
  if (changed_ || !shown) {
    shown = keeper_.snapshot();
    shown_ = shown;
    changed_ = false;
  }
  return shown;
}

void MetricsFeed::comm(const void* key, bool up, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.comm(key, up, reason);
  publish();
}

void MetricsFeed::alarm_raised(const void* key, const std::string& alarm_id,
                               const std::string& signal, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.alarm_raised(key, alarm_id, signal, level);
  publish();
}

// Does not mark a change: the device appears in the next snapshot made, whichever event or scrape
// brings that about.
void MetricsFeed::add(const void* key, std::uint32_t data_id, const std::string& address,
                      bool tick_mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.add(key, data_id, address, tick_mode);
}

// Order and tick change under one lock, so no snapshot pairs the new devices with the old tick.
void MetricsFeed::arrange(const std::vector<const void*>& order, double tick_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.arrange(order);
  keeper_.set_tick_seconds(tick_seconds);
  publish();
}

void MetricsFeed::reload_outcome(bool done) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.reload_outcome(done, metrics::unix_now());
  publish();
}

// Leaves changed_ alone, since the round_ended that follows sets it.
void MetricsFeed::record(const void* key, const RecordPublished& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.record(key, record);
}

void MetricsFeed::round_ended(const void* key, const RoundEnded& end) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.round_ended(key, end);
  publish();
}

void MetricsFeed::keep_history() {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.keep_history();
  publish();
}

void MetricsFeed::not_stored(std::uint32_t data_id, std::uint64_t records) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.not_stored(data_id, records);
  publish();
}

void MetricsFeed::tick_ended(double seconds, bool late, const std::vector<DeviceState>& states) {
  std::lock_guard<std::mutex> lock(mutex_);
  keeper_.tick_ended(seconds, states);
  if (late) keeper_.tick_late();
  publish();
}

}  // namespace smdhost
