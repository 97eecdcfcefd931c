// A minimal HTTP/1.0 GET over a loopback TCP socket: enough to scrape the
// runner's exporter and to ask Prometheus' query API, with no client library.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavrel_test {

struct HttpReply {
  int status = 0;    // 0: no answer (refused, timed out, not HTTP)
  std::string head;  // status line and header lines
  std::string body;
  std::string error;  // why status is 0
  std::chrono::steady_clock::duration elapsed{};
};

// GETs target (a path with its query, already encoded) from 127.0.0.1:port
// ([::1]:port with ipv6) with the extra header lines given (each ended by
// "\r\n") and reads the answer until the server closes, within timeout.
[[nodiscard]] HttpReply http_get(std::uint16_t port, const std::string& target,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                 bool ipv6 = false, const std::string& headers = "");

// The same with another method (a body-less POST, for instance).
[[nodiscard]] HttpReply http_request(const std::string& method, std::uint16_t port,
                                     const std::string& target,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The same request (GET with no body or another method with
// Content-Length: 0) sent from the IPv4 loopback address source
// ("127.0.0.N"), for tests of what the server does per client address.
[[nodiscard]] HttpReply http_request_from(const std::string& source, const std::string& method,
                                          std::uint16_t port, const std::string& target,
                                          std::chrono::milliseconds timeout);

// text percent-encoded for a URL query value.
[[nodiscard]] std::string url_encode(const std::string& text);

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_tcp_port();

}  // namespace tavrel_test
