// The runner's Prometheus exporter: the text exposition at /metrics over
// HTTP (prometheus-cpp's pull exposer), rendered from the latest snapshot.
// A scrape never waits for a round: it reads the snapshot last published.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "metrics_snapshot.h"

namespace smdhost::metrics {

// An exporter that cannot start; what() is one line, ready to print.
class MetricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ListenAddress {
  std::string host;        // an IPv4 or IPv6 literal, without brackets
  std::uint16_t port = 0;  // 0: a free port, chosen when listening starts
  bool ipv6 = false;
};

// Parses "A.B.C.D:PORT" or "[IPV6]:PORT" with PORT 0 to 65535; nullopt
// for anything else (host names included: the exporter binds what it is told).
[[nodiscard]] std::optional<ListenAddress> parse_listen_address(const std::string& text);

// A record text as a label value: the bytes up to the first NUL, at most
// 47, with every byte that is not part of a valid UTF-8 sequence (a
// sequence cut by the limit included) replaced by U+FFFD. Escaping for the
// exposition is the serializer's.
[[nodiscard]] std::string text_label(const unsigned char* field, std::size_t width);

class Exporter {
 public:
  // Listens on address and serves an empty snapshot until the first
  // publish. Throws MetricsError when it cannot listen (or when this build
  // has no exporter).
  explicit Exporter(const ListenAddress& address);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // "http://HOST:PORT/metrics" with the port actually bound.
  [[nodiscard]] std::string url() const;

  // Makes snapshot the one that scrapes render from now on.
  void publish(std::shared_ptr<const Snapshot> snapshot);

  // The exposition of a snapshot as a scrape renders it (for tests and the
  // benchmark; needs no listening exporter).
  [[nodiscard]] static std::string exposition(const Snapshot& snapshot);

  class Source;

 private:
  std::shared_ptr<Source> source_;
  struct Server;
  std::unique_ptr<Server> server_;
  std::string url_;
};

}  // namespace smdhost::metrics
