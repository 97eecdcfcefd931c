/*
 * Answers the exporter's HTTP requests from the current snapshot, and parses the listen address
 * and the Accept-Encoding header that shape those answers. Server threads enter through
 * Exporter::answer, which checks credentials before it looks at the path. State that changes while
 * serving is guarded by mutex_, held only to copy or replace a pointer or callable; rendering and
 * callbacks run after it is released, so a slow scrape or reload does not block publish.
 */
#include "metrics.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "exposition.h"
#include "http_server.h"
#include "landing_page.h"

namespace smdhost::metrics {

std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  ListenAddress out;
  std::size_t colon = 0;
  if (!text.empty() && text[0] == '[') {
    // The brackets set the address's own colons apart from the port's: "[::1]:9100" gives host
    // "::1" and a colon index of 5. The size test must come before text[close + 1] is read.
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = text.substr(1, close - 1);
    out.ipv6 = true;
    colon = close + 1;
  } else {
    // The last colon splits off the port, so an unbracketed "::1:9100" leaves "::1" as host, which
    // fails the IPv4 check below.
    colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    out.host = colon == 0 ? "0.0.0.0" : text.substr(0, colon);
  }
  unsigned char buffer[16];
  // Used only as a check: the parsed bytes are dropped and the text is kept. The buffer's 16 bytes
  // fit the larger, IPv6 form.
  if (inet_pton(out.ipv6 ? AF_INET6 : AF_INET, out.host.c_str(), buffer) != 1) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  // strtoul alone would accept leading blanks and a sign. Five digits at most cannot overflow it,
  // so "65536" passes here and is refused by the range check after it.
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
  // The size test comes first because std::equal reads as many characters from b as a holds. The
  // casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A qvalue ("0", "0.5", "1.000") above 0; false for 0 and for a malformed one.
bool positive_q(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  // At most a digit, a point and three decimals: "0.001" is positive, "0.000" is not, and "0.0001"
  // is malformed.
  if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return false;
  bool nonzero = q[0] == '1';
  for (std::size_t i = 2; i < q.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(q[i]))) return false;
    // 1 is the largest q-value, so only zeros may follow it: "1.000" passes and "1.5" does not.
    if (q[0] == '1' && q[i] != '0') return false;
    nonzero = nonzero || q[i] != '0';
  }
  return nonzero;
}

}  // namespace

bool accepts_gzip(const char* header) {
  if (header == nullptr) return false;
  // Optional, to tell a coding that is absent from one that is refused: "gzip;q=0, *" returns
  // false because the gzip entry outranks the star, while "*;q=0.5" alone returns true.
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
      // Other parameters are ignored, and the last q wins if there are several. Without one,
      // wanted stays true.
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        wanted = positive_q(trimmed(param.substr(2)));
      }
    }
    if (same_text(coding, "gzip") || same_text(coding, "x-gzip")) {
      // One accepted entry under either name is enough: "gzip;q=0, x-gzip" returns true.
      gzip = gzip.value_or(false) || wanted;
    } else if (coding == "*") {
      any = wanted;
    }
  }
  return gzip ? *gzip : any.value_or(false);
}

std::shared_ptr<const Snapshot> Exporter::current() const {
  std::function<std::shared_ptr<const Snapshot>()> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!source_) return snapshot_;
    // Copied so that the call happens outside the lock; a source that calls publish would
    // otherwise deadlock, as the mutex is not recursive.
    source = source_;
  }
  return source();
}

void Exporter::set_source(std::function<std::shared_ptr<const Snapshot>()> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(source);
}

void Exporter::publish(std::shared_ptr<const Snapshot> snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A scrape that already copied the old pointer keeps that snapshot alive until it finishes.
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
  // Tested before the method, so a GET while reload is off gets 403, not 405.
  if (!handler) {
    return {403,
            "reload over HTTP is off: start smdhost with --web.enable-lifecycle to allow "
            "POST /-/reload (or send the runner SIGHUP)"};
  }
  if (method != "POST" && method != "PUT") return {405, "only POST or PUT reloads"};
  return handler();
}

namespace {

const char kPlainText[] = "text/plain; charset=utf-8";

}  // namespace

HttpAnswer Exporter::answer(const HttpRequest& request) const {
  // Comes before any path test, so an unknown path also answers 401 without credentials.
  if (!auth_.allows(request.authorization)) {
    return {401, kPlainText, {{"WWW-Authenticate", "Basic"}}, "Unauthorized\n"};
  }
  if (request.path == "/metrics") {
    const bool gzip =
        accepts_gzip(request.accept_encoding ? request.accept_encoding->c_str() : nullptr);
    HttpAnswer out{200, "text/plain; version=0.0.4; charset=utf-8", {}, {}};
    if (gzip) {
      out.body = exposition(*current(), true);
      out.headers.emplace_back("Content-Encoding", "gzip");
    } else {
      auto parts = exposition_parts(current());
      // The views are copied before the move below, which leaves parts null; hold then owns the
      // object they came from.
      out.parts = parts->parts;
      out.hold = std::move(parts);
    }
    return out;
  }
  // The temporary pointer from current() lives until the page is built, so a publish meanwhile
  // cannot free the snapshot.
  if (request.path == "/") return {200, "text/html; charset=utf-8", {}, landing_page(*current())};
  if (request.path == "/-/reload") {
    const ReloadReply reply = reload(request.method);
    HttpAnswer out{reply.status, kPlainText, {}, reply.body + "\n"};
    if (reply.status == 405) out.headers.emplace_back("Allow", "POST, PUT");
    return out;
  }
  return {404, kPlainText, {}, "not found: the exporter serves /metrics\n"};
}

std::size_t Exporter::most_connections() {
  constexpr std::size_t kLeast = 16;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  // An open-file limit of 1024 gives 128 connections; 64 gives 8, raised to 16; 65536 gives 8192,
  // lowered to 512.
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 8), kLeast,
                                 kMaxConnections);
}

namespace {
ServerLimits limits_now() {
  ServerLimits limits;
  limits.max_connections = Exporter::most_connections();
  limits.max_per_address = std::min(limits.max_per_address, limits.max_connections);
  return limits;
}
}  // namespace

struct Exporter::Server {
  // Both lambdas keep a reference to exporter and run on server threads, so it must outlive http.
  Server(const ListenAddress& address, const WebConfig& web, Exporter& exporter)
      : http(
            address, limits_now(),
            [&exporter](const HttpRequest& request) { return exporter.answer(request); },
            // A reload waits for the run loop, a password not seen before for
            // bcrypt: both are answered on threads of their own.
            [&exporter](const HttpRequest& request) {
              return request.path == "/-/reload" ||
                     (exporter.auth_.enabled() && !exporter.auth_.known(request.authorization));
            },
            web.tls) {}
  HttpServer http;
};

Exporter::Exporter(const ListenAddress& address, const WebConfig& web)
    : snapshot_(std::make_shared<const Snapshot>()), auth_(web.users) {
  // Started only after snapshot_ and auth_ are set, because a request may arrive before this
  // constructor returns. url_ can follow, since answer does not read it and the bound port is
  // known only now.
  server_ = std::make_unique<Server>(address, web, *this);
  const std::string host = address.ipv6 ? "[" + address.host + "]" : address.host;
  url_ = std::string(web.tls ? "https://" : "http://") + host + ":" +
         std::to_string(server_->http.port()) + "/metrics";
}

// Defined here, where Server is a complete type, as unique_ptr needs. Members are destroyed in
// reverse order, so server_ joins its threads before auth_, reload_, snapshot_ and mutex_ go; keep
// it declared after them.
Exporter::~Exporter() = default;

std::string Exporter::url() const { return url_; }

}  // namespace smdhost::metrics
