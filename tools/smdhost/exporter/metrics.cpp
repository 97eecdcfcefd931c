#include "metrics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "exposition.h"
#include "landing_page.h"

#ifdef TAVREL_WITH_METRICS
#include <civetweb.h>

#include <ctime>

// civetweb (Debian 12's build) writes the Date of every answer with gmtime,
// whose result is one buffer of the whole process, so two worker threads
// answering at once write it together (ThreadSanitizer shows it). This
// definition, which every library of the runner's process resolves to
// before the C library's, gives each thread a buffer of its own.
extern "C" std::tm* gmtime(const std::time_t* time) noexcept {
  thread_local std::tm result;
  return gmtime_r(time, &result);
}
#endif

namespace smdhost::metrics {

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
    colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    out.host = colon == 0 ? "0.0.0.0" : text.substr(0, colon);
  }
  unsigned char buffer[16];
  if (inet_pton(out.ipv6 ? AF_INET6 : AF_INET, out.host.c_str(), buffer) != 1) return std::nullopt;
  const std::string port = text.substr(colon + 1);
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

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A qvalue ("0", "0.5", "1.000") above 0; false for 0 and for a malformed one.
bool positive_q(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return false;
  bool nonzero = q[0] == '1';
  for (std::size_t i = 2; i < q.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(q[i]))) return false;
    if (q[0] == '1' && q[i] != '0') return false;
    nonzero = nonzero || q[i] != '0';
  }
  return nonzero;
}

}  // namespace

bool accepts_gzip(const char* header) {
  if (header == nullptr) return false;
  std::optional<bool> gzip;
  std::optional<bool> any;
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = trimmed(element.substr(0, semicolon));
    bool wanted = true;
    std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    while (!params.empty()) {
      const std::size_t next = params.find(';');
      const std::string_view param = trimmed(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        wanted = positive_q(trimmed(param.substr(2)));
      }
    }
    if (same_text(coding, "gzip") || same_text(coding, "x-gzip")) {
      gzip = gzip.value_or(false) || wanted;
    } else if (coding == "*") {
      any = wanted;
    }
  }
  return gzip ? *gzip : any.value_or(false);
}

std::shared_ptr<const Snapshot> Exporter::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

void Exporter::publish(std::shared_ptr<const Snapshot> snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = std::move(snapshot);
}

void Exporter::enable_reload(std::function<ReloadReply()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  reload_ = std::move(handler);
}

ReloadReply Exporter::reload(const std::string& method) const {
  std::function<ReloadReply()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = reload_;
  }
  if (!handler) {
    return {403,
            "reload over HTTP is off: start smdhost with --web.enable-lifecycle to allow "
            "POST /-/reload (or send the runner SIGHUP)"};
  }
  if (method != "POST" && method != "PUT") return {405, "only POST or PUT reloads"};
  return handler();
}

#ifdef TAVREL_WITH_METRICS

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

// POST /-/reload: rereads the configuration when the operator allowed it.
int serve_reload(mg_connection* connection, void* data) {
  const auto* exporter = static_cast<const Exporter*>(data);
  const mg_request_info* request = mg_get_request_info(connection);
  const ReloadReply reply = exporter->reload(
      request != nullptr && request->request_method != nullptr ? request->request_method : "");
  const std::string body = reply.body + "\n";
  mg_printf(connection,
            "HTTP/1.1 %d %s\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "%s"
            "Content-Length: %zu\r\n"
            "Connection: close\r\n\r\n",
            reply.status, reason_phrase(reply.status),
            reply.status == 405 ? "Allow: POST, PUT\r\n" : "", body.size());
  mg_write(connection, body.data(), body.size());
  return reply.status;
}

// civetweb's handler for /metrics, on one of its threads.
int serve_metrics(mg_connection* connection, void* data) {
  const auto* exporter = static_cast<const Exporter*>(data);
  const bool gzip = accepts_gzip(mg_get_header(connection, "Accept-Encoding"));
  const std::string body = exposition(*exporter->current(), gzip);
  mg_printf(connection,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "%s"
            "Content-Length: %zu\r\n"
            "Connection: close\r\n\r\n",
            gzip ? "Content-Encoding: gzip\r\n" : "", body.size());
  mg_write(connection, body.data(), body.size());
  return 200;
}

// The landing page at /: the devices and a link to /metrics.
int serve_landing_page(mg_connection* connection, void* data) {
  const auto* exporter = static_cast<const Exporter*>(data);
  const std::string body = landing_page(*exporter->current());
  mg_printf(connection,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: %zu\r\n"
            "Connection: close\r\n\r\n",
            body.size());
  mg_write(connection, body.data(), body.size());
  return 200;
}

}  // namespace

struct Exporter::Server {
  mg_context* context = nullptr;
  ~Server() {
    if (context != nullptr) mg_stop(context);
  }
};

Exporter::Exporter(const ListenAddress& address)
    : snapshot_(std::make_shared<const Snapshot>()), server_(std::make_unique<Server>()) {
  const std::string host = address.ipv6 ? "[" + address.host + "]" : address.host;
  const std::string where = host + ":" + std::to_string(address.port);
  constexpr unsigned kCivetIpv6 = 8;  // mg_check_feature's bit for IPv6 support
  if (address.ipv6 && mg_check_feature(kCivetIpv6) == 0) {
    throw MetricsError("--metrics " + where +
                       ": cannot listen: the civetweb library serving the exporter was built "
                       "without IPv6");
  }
  // civetweb gives each connection a thread of its own from the moment it
  // is accepted, also while the client has sent half a request. So a client
  // that connects and stalls holds a thread until the request timeout: with
  // 2 threads and civetweb's 30 s default, two such clients stopped every
  // scrape. Sixteen threads (idle ones sleep) outnumber a few misbehaving
  // clients, and a request must arrive within 3 s (a scraper sends its
  // whole request at once), so even a crowd frees its threads soon.
  const char* options[] = {"listening_ports",    where.c_str(), "num_threads", "16",
                           "request_timeout_ms", "3000",        nullptr};
  mg_callbacks callbacks{};
  // civetweb reports its own start-up errors; keep them for the one line.
  static thread_local std::string last_error;
  last_error.clear();
  callbacks.log_message = [](const mg_connection*, const char* message) {
    last_error = message;
    return 1;
  };
  server_->context = mg_start(&callbacks, nullptr, options);
  if (server_->context == nullptr) {
    throw MetricsError("--metrics " + where + ": cannot listen" +
                       (last_error.empty() ? std::string() : ": " + last_error));
  }
  mg_set_request_handler(server_->context, "/metrics$", serve_metrics, this);
  mg_set_request_handler(server_->context, "/$", serve_landing_page, this);
  mg_set_request_handler(server_->context, "/-/reload$", serve_reload, this);
  mg_server_port port{};
  const int ports = mg_get_server_ports(server_->context, 1, &port);
  url_ = "http://" + host + ":" + std::to_string(ports > 0 ? port.port : address.port) + "/metrics";
}

#else  // built without civetweb

struct Exporter::Server {};

Exporter::Exporter(const ListenAddress&) {
  throw MetricsError("--metrics: this build has no exporter (civetweb was not found)");
}

#endif

Exporter::~Exporter() = default;

std::string Exporter::url() const { return url_; }

}  // namespace smdhost::metrics
