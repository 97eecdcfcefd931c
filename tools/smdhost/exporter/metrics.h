// The runner's Prometheus exporter: the text exposition at /metrics over
// HTTP (http_server.h: one event loop for every connection), written from
// the latest snapshot. A scrape never waits for a round: it reads the
// snapshot last published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "basic_auth.h"
#include "http_server.h"
#include "metrics_snapshot.h"
#include "web_config.h"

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

// Parses "A.B.C.D:PORT", "[IPV6]:PORT" or ":PORT" (every IPv4 address,
// 0.0.0.0, as exporters read it) with PORT 0 to 65535; nullopt for anything
// else (host names included: the exporter binds what it is told).
[[nodiscard]] std::optional<ListenAddress> parse_listen_address(const std::string& text);

// True when an Accept-Encoding header value (nullptr: no header) admits
// gzip: its codings are read with their q-values, and gzip is used when
// "gzip" (or, without a gzip entry, "*") has a q-value above 0. A coding
// with a malformed q-value counts as refused.
[[nodiscard]] bool accepts_gzip(const char* header);

// The answer to POST /-/reload: an HTTP status and a one-line body.
struct ReloadReply {
  int status = 200;
  std::string body;
};

class Exporter {
 public:
  // Listens on address and serves an empty snapshot until the first
  // publish; over HTTPS and behind basic authentication as web says.
  // Throws MetricsError when it cannot listen or use the files web names.
  explicit Exporter(const ListenAddress& address, const WebConfig& web = {});
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The most client connections (a descriptor each) the server holds at
  // once besides its listener: kMaxConnections, or an eighth of the
  // process's open-file limit when that is less (at least 16), so that the
  // exporter never holds what the devices' rounds need.
  [[nodiscard]] static std::size_t most_connections();

  // "http://HOST:PORT/metrics" (https with TLS) with the port actually bound.
  [[nodiscard]] std::string url() const;

  // Makes snapshot the one that scrapes render from now on.
  void publish(std::shared_ptr<const Snapshot> snapshot);

  // The snapshot scrapes render now.
  [[nodiscard]] std::shared_ptr<const Snapshot> current() const;

  // POST /-/reload runs handler (on a server thread) from now on. Until
  // then the path answers 403: the address has no authentication, so a
  // reload over it is the operator's choice (--web.enable-lifecycle).
  void enable_reload(std::function<ReloadReply()> handler);
  // The answer to a request for /-/reload with this method.
  [[nodiscard]] ReloadReply reload(const std::string& method) const;

  // The answer to a request: /metrics, the landing page at /, /-/reload,
  // and 404 for any other path; 401 for any without the credentials that
  // the web configuration asks for. Safe from any thread.
  [[nodiscard]] HttpAnswer answer(const HttpRequest& request) const;

 private:
  mutable std::mutex mutex_;  // guards snapshot_ and reload_: held for a copy
  std::shared_ptr<const Snapshot> snapshot_;
  std::function<ReloadReply()> reload_;
  BasicAuth auth_;
  struct Server;
  std::unique_ptr<Server> server_;
  std::string url_;
};

}  // namespace smdhost::metrics
