/*
 * Turns a listen address into a Prometheus endpoint that serves the state of the runner's devices.
 * The caller hands over immutable snapshots through publish; each scrape takes the current one
 * from the registered source and renders it to metric families from scratch, so no metric values
 * are kept between scrapes. Record bytes are decoded here by the rows of kOidMap, and text fields
 * are made valid UTF-8 before they become labels. The address check and the text conversion are
 * compiled in either build, while rendering and serving need TAVREL_WITH_METRICS; without it,
 * constructing an Exporter throws.
 */
#include "metrics.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "oid_map.h"

#ifdef TAVREL_WITH_METRICS
#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#endif

#ifndef TAVREL_VERSION
#define TAVREL_VERSION "unknown"
#endif
#ifndef TAVREL_BUILD_TYPE
#define TAVREL_BUILD_TYPE "unknown"
#endif
#ifndef TAVREL_ARCH
#define TAVREL_ARCH "unknown"
#endif

namespace smdhost::metrics {

// Accepts numeric addresses only and gives nullopt for anything else, host names and a missing
// port included. For "[::1]:9090" the bracket closes at index 4, so the host is "::1" and the port
// text starts at index 6.
std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  ListenAddress out;
  std::size_t colon = 0;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = text.substr(1, close - 1);
    out.ipv6 = true;
    colon = close + 1;
  } else {
    // An IPv6 address without brackets is split at its last colon too, but its host part then
    // fails the AF_INET check below: "::1:9090" gives the host "::1" and is refused.
    colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    out.host = text.substr(0, colon);
  }
  // Only inet_pton's verdict is used; the buffer is there because it must write the address
  // somewhere, and 16 bytes hold the larger, IPv6 form.
  unsigned char buffer[16];
  if (inet_pton(out.ipv6 ? AF_INET6 : AF_INET, out.host.c_str(), buffer) != 1) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  // strtoul would take leading blanks and a sign, so the text must be digits alone. Five digits at
  // most keep the value far from overflow, and 70000, which gets through here, is stopped by the
  // range check. Port 0 is accepted: the system then picks a free one.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::strtoul(port.c_str(), nullptr, 10);
  if (value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. For the bytes C3
  // A9 the lead gives 3, and the loop below makes it (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop from
  // reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (cc & 0x3Fu);
  }
  // The lead byte alone doesn't rule out every bad form: E0 80 80 decodes to 0, below the minimum
  // of 0x800, F4 90 80 80 to 0x110000, past the last code point, and ED A0 80 to the surrogate
  // 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The longest text a record field carries: its width less the NUL.
constexpr std::size_t kTextLimit = sizeof(tavrel_Data_t::oid_1_1_1_0) - 1;

}  // namespace

// Prometheus label values must be UTF-8, while a field may hold any bytes. Each byte that starts
// no valid sequence becomes one replacement character and the scan resumes at the next byte, so 41
// FF 42 comes out as A, U+FFFD, B. The result can be longer than the field, since a replacement
// takes three bytes.
std::string text_label(const unsigned char* field, std::size_t width) {
  const auto* start = reinterpret_cast<const char*>(field);
  // A field without a NUL is cut at the limit instead of being read on into the next field.
  const std::string_view raw(start, strnlen(start, std::min(width, kTextLimit)));
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = utf8_length(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

#ifdef TAVREL_WITH_METRICS

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Label values of every record field, built once: its name and full OID.
struct FieldLabels {
  std::string name;
  std::string oid;
};
// Entry r belongs to row r of kOidMap, which render relies on when it indexes both with the same
// r. The static's initialisation is thread-safe, so scrapes that run at once can share the table.
const std::array<FieldLabels, kOidMap.size()>& field_labels() {
  static const auto labels = [] {
    std::array<FieldLabels, kOidMap.size()> out;
    std::string root;
    for (std::size_t i = 0; i < kRootOidLength; ++i) {
      root += (i ? "." : "") + std::to_string(kRootOid[i]);
    }
    for (std::size_t r = 0; r < kOidMap.size(); ++r) {
      out[r].name = kOidMap[r].name;
      out[r].oid = root;
      for (std::size_t i = 0; i < kOidMap[r].length; ++i) {
        out[r].oid += "." + std::to_string(kOidMap[r].suffix[i]);
      }
    }
    return out;
  }();
  return labels;
}

MetricFamily family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// The serializer reads the member that fits the family's type, so this is for Gauge families and
// add_counter for Counter ones; a mix-up would not show the value set.
void add_gauge(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

void add_counter(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  f.metric.push_back(std::move(m));
}

// Builds all families of one scrape from one snapshot, so their values agree with each other.
// Values that are unknown are left out instead of being sent as 0.
std::vector<MetricFamily> render(const Snapshot& s) {
  const auto& labels = field_labels();
  MetricFamily fields =
      family("tavrel_field_value",
             "Float field of the device's latest record (left out when not finite, and while the "
             "device is down)",
             MetricType::Gauge);
  MetricFamily texts = family(
      "tavrel_field_text_info",
      "Text field of the device's latest record as the label text (left out while the device "
      "is down)",
      MetricType::Gauge);
  MetricFamily up = family("tavrel_device_up",
                           "1 while the device communicates (its last round committed), 0 "
                           "after a round that committed nothing or before the first",
                           MetricType::Gauge);
  MetricFamily stamp =
      family("tavrel_device_last_record_timestamp_seconds",
             "When the device last published a record (Unix time)", MetricType::Gauge);
  MetricFamily rounds = family("tavrel_device_rounds_committed_total",
                               "Rounds that committed and published a record (restores not "
                               "counted)",
                               MetricType::Counter);
  MetricFamily failed =
      family("tavrel_device_consecutive_failed_rounds",
             "Rounds in a row that committed nothing (tick mode devices only)", MetricType::Gauge);
  MetricFamily alarms =
      family("tavrel_alarm_active", "State of a threshold alarm as last checked: 1 active, 0 not",
             MetricType::Gauge);
  // Used for the reserves only; row.kind decides below which family a row goes to. It must not
  // exceed kOidMap.size(), as the subtraction is unsigned.
  const std::size_t floats = 83;
  fields.metric.reserve(s.devices.size() * floats);
  texts.metric.reserve(s.devices.size() * (kOidMap.size() - floats));

  for (const DeviceSnapshot& d : s.devices) {
    const std::string id = std::to_string(d.data_id);
    add_gauge(up, {{"data_id", id}}, d.up ? 1 : 0);
    add_counter(rounds, {{"data_id", id}}, static_cast<double>(d.rounds_committed));
    if (d.failed_in_a_row) {
      add_gauge(failed, {{"data_id", id}}, static_cast<double>(*d.failed_in_a_row));
    }
    // Stands before the check that skips down devices, so the time of the last record stays
    // visible during an outage.
    if (d.record) add_gauge(stamp, {{"data_id", id}}, d.record->published_at);
    if (d.alarms) {
      for (const AlarmState& a : *d.alarms) {
        add_gauge(alarms, {{"data_id", id}, {"alarm_id", a.alarm_id}, {"signal", a.signal}},
                  a.active ? 1 : 0);
      }
    }
    // From here on come the record's fields: a down device's series end instead of repeating old
    // values as if they were current.
    if (!d.up || !d.record) continue;
    const unsigned char* bytes = d.record->bytes.data();
    for (std::size_t r = 0; r < kOidMap.size(); ++r) {
      const OidMapRow& row = kOidMap[r];
      if (row.kind == FieldKind::Float) {
        float value = 0;
        // Copied out because the offset into a byte array promises no alignment for a float; the
        // bytes are taken in the machine's own order.
        std::memcpy(&value, bytes + row.offset, sizeof(value));
        if (!std::isfinite(value)) continue;
        add_gauge(fields, {{"data_id", id}, {"field", labels[r].name}, {"oid", labels[r].oid}},
                  value);
      } else {
        // The text is carried by the label and the value is a constant 1, so a changed text starts
        // a new series.
        add_gauge(texts,
                  {{"data_id", id},
                   {"field", labels[r].name},
                   {"oid", labels[r].oid},
                   {"text", text_label(bytes + row.offset, sizeof(tavrel_Data_t::oid_1_1_1_0))}},
                  1);
      }
    }
  }

  MetricFamily start = family("tavrel_runner_start_time_seconds",
                              "When the runner started (Unix time)", MetricType::Gauge);
  add_gauge(start, {}, s.start_time);
  MetricFamily build =
      family("tavrel_runner_build_info", "The runner's build, as labels", MetricType::Gauge);
  add_gauge(build,
            {{"version", TAVREL_VERSION},
             {"build_type", TAVREL_BUILD_TYPE},
             {"arch", TAVREL_ARCH},
             {"compiler", __VERSION__}},
            1);
  MetricFamily tick = family("tavrel_runner_last_tick_duration_seconds",
                             "How long the runner's last tick took (its devices' rounds in "
                             "tick mode)",
                             MetricType::Gauge);
  if (s.last_tick_seconds) add_gauge(tick, {}, *s.last_tick_seconds);

  std::vector<MetricFamily> out;
  // This order is the order of the output. A family without samples is dropped, such as the tick
  // duration before there is one.
  for (MetricFamily* f :
       {&fields, &texts, &up, &stamp, &rounds, &failed, &alarms, &start, &build, &tick}) {
    if (!f->metric.empty()) out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace

// Hands the latest snapshot from the publishing thread to the threads that serve scrapes.
class Exporter::Source : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::shared_ptr<const Snapshot> current;
    {
      // The lock covers the pointer copy only, so a slow render doesn't hold up set. The copied
      // pointer keeps this snapshot alive even when a newer one replaces it meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      current = snapshot_;
    }
    return render(*current);
  }
  void set(std::shared_ptr<const Snapshot> snapshot) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = std::move(snapshot);
  }

 private:
  mutable std::mutex mutex_;
  // Starts as an empty snapshot because Collect dereferences the pointer unchecked; for the same
  // reason set must not be given null.
  std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<const Snapshot>();
};

struct Exporter::Server {
  std::unique_ptr<prometheus::Exposer> exposer;
};

Exporter::Exporter(const ListenAddress& address)
    : source_(std::make_shared<Source>()), server_(std::make_unique<Server>()) {
  const std::string host = address.ipv6 ? "[" + address.host + "]" : address.host;
  const std::string where = host + ":" + std::to_string(address.port);
  constexpr unsigned kCivetIpv6 = 8;  // mg_check_feature's bit for IPv6 support
  // Asked before the server is created, so that the error names the missing IPv6 support and not
  // just a failed listen.
  if (address.ipv6 && mg_check_feature(kCivetIpv6) == 0) {
    throw MetricsError("--metrics " + where +
                       ": cannot listen: the civetweb library serving the exporter was built "
                       "without IPv6");
  }
  try {
    // The second argument is the number of server threads: two scrapes can be in Collect at the
    // same time.
    server_->exposer = std::make_unique<prometheus::Exposer>(where, 2);
  } catch (const std::exception& e) {
    throw MetricsError("--metrics " + where + ": cannot listen: " + e.what());
  }
  // The exposer keeps only a weak pointer to the source; source_ is what keeps it alive and its
  // metrics served.
  server_->exposer->RegisterCollectable(source_);
  // With port 0 the address doesn't tell where the server listens, so the URL takes the port
  // actually bound.
  const std::vector<int> ports = server_->exposer->GetListeningPorts();
  url_ = "http://" + host + ":" + std::to_string(ports.empty() ? address.port : ports.front()) +
         "/metrics";
}

std::string Exporter::exposition(const Snapshot& snapshot) {
  return prometheus::TextSerializer().Serialize(render(snapshot));
}

#else  // built without prometheus-cpp

class Exporter::Source {
 public:
  void set(std::shared_ptr<const Snapshot>) {}
};
struct Exporter::Server {};

Exporter::Exporter(const ListenAddress&) {
  throw MetricsError("--metrics: this build has no exporter (prometheus-cpp was not found)");
}

std::string Exporter::exposition(const Snapshot&) { return {}; }

#endif

// Defined here, where Server is a complete type, as destroying the unique_ptr to it requires.
Exporter::~Exporter() = default;

std::string Exporter::url() const { return url_; }

void Exporter::publish(std::shared_ptr<const Snapshot> snapshot) {
  if (source_) source_->set(std::move(snapshot));
}

}  // namespace smdhost::metrics
