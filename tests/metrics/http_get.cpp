#include "http_get.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tavrel_test {
namespace {

// Owns the descriptor, so each early return closes it; -1 means nothing to close. A copy would
// close the same descriptor twice.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits for events on fd until deadline; false when it ran out.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The remaining time is worked out anew on each pass, so a signal that interrupts poll does not
  // extend the wait. It is cut to whole milliseconds: with 0.6 ms left, the wait counts as over.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    // An error or hang-up also makes poll return 1. That counts as ready, and the caller's next
    // socket call finds out what happened.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

namespace {

HttpReply exchange(const std::string& method, std::uint16_t port, const std::string& target,
                   std::chrono::milliseconds timeout, bool ipv6, const std::string& headers,
                   const std::string& source = "") {
  HttpReply reply;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  const auto fail = [&](const std::string& why) {
    reply.status = 0;
    reply.error = why;
    reply.elapsed = std::chrono::steady_clock::now() - start;
    return reply;
  };
  Socket s;
  s.fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      return fail("bind " + source + ": " + std::strerror(errno));
    }
  }
  const sockaddr_in a4 = loopback(port);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_addr = in6addr_loopback;
  const int connected = ipv6 ? connect(s.fd, reinterpret_cast<const sockaddr*>(&a6), sizeof a6)
                             : connect(s.fd, reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
  if (connected != 0 && errno != EINPROGRESS) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  if (!wait_for(s.fd, POLLOUT, deadline)) return fail("connect timed out");
  int so_error = 0;
  socklen_t len = sizeof so_error;
  getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error != 0) return fail(std::string("connect: ") + std::strerror(so_error));

  const std::string request = method + " " + target +
                              " HTTP/1.0\r\nHost: " + std::string(ipv6 ? "[::1]:" : "127.0.0.1:") +
                              std::to_string(port) + "\r\nConnection: close\r\n" + headers + "\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(s.fd, POLLOUT, deadline)) return fail("send timed out");
    const ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return fail(std::string("send: ") + std::strerror(errno));
    }
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  for (;;) {
    if (!wait_for(s.fd, POLLIN, deadline))
      return fail("answer timed out after " + std::to_string(raw.size()) + " bytes");
    char buffer[65536];
    const ssize_t n = recv(s.fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(std::string("recv: ") + std::strerror(errno));
    }
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = raw.find("\r\n\r\n");
  int status = 0;
  if (head_end == std::string::npos || std::sscanf(raw.c_str(), "HTTP/%*d.%*d %d", &status) != 1) {
    return fail("not an HTTP answer: " + raw.substr(0, 200));
  }
  const std::string head = raw.substr(0, head_end);
  for (std::size_t i = 0; i < head.size(); ++i) {
    // Chunked bodies are not read here; a server answering 1.0 sends none.
    if (strncasecmp(head.c_str() + i, "transfer-encoding: chunked", 26) == 0) {
      return fail("chunked answer");
    }
  }
  reply.status = status;
  reply.head = head;
  reply.body = raw.substr(head_end + 4);
  reply.elapsed = std::chrono::steady_clock::now() - start;
  return reply;
}

}  // namespace

HttpReply http_get(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout,
                   bool ipv6, const std::string& headers) {
  return exchange("GET", port, target, timeout, ipv6, headers);
}

HttpReply http_request(const std::string& method, std::uint16_t port, const std::string& target,
                       std::chrono::milliseconds timeout) {
  return exchange(method, port, target, timeout, false,
                  method == "GET" ? "" : "Content-Length: 0\r\n");
}

HttpReply http_request_from(const std::string& source, const std::string& method,
                            std::uint16_t port, const std::string& target,
                            std::chrono::milliseconds timeout) {
  return exchange(method, port, target, timeout, false,
                  method == "GET" ? "" : "Content-Length: 0\r\n", source);
}

std::string url_encode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the cast a byte such as 0xE6 could be negative and index before the table. As
    // unsigned it gives digits 14 and 6, hence %E6; a space, 0x20, gives %20.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

std::uint16_t free_tcp_port() {
  Socket s;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) throw std::runtime_error("socket failed");
  // Port 0 lets the kernel choose, and getsockname then tells which port it took. The socket
  // closes on return, which frees the port for the caller.
  sockaddr_in a = loopback(0);
  if (bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("bind 127.0.0.1:0 failed");
  }
  socklen_t len = sizeof a;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace tavrel_test
