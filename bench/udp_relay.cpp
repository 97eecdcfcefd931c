#include "udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrel_bench {
namespace {

constexpr std::size_t kMaxLinks = 64;  // distinct clients kept at once

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

UdpRelay::UdpRelay(std::uint16_t agent_port, std::uint16_t listen_port)
    : agent_(loopback(agent_port)) {
  listen_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("relay socket");
  sockaddr_in here = loopback(listen_port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) fail("relay bind");
  socklen_t len = sizeof here;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&here), &len) != 0) fail("relay name");
  port_ = ntohs(here.sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) fail("relay pipe");
  thread_ = std::thread(&UdpRelay::run, this);
}

UdpRelay::~UdpRelay() {
  // The flag is set before the byte is written, so the woken thread sees it and leaves its loop.
  // Descriptors are closed only after the join, since the thread polls them until then.
  stopping_ = true;
  const char c = 0;
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  for (Link& l : links_) close(l.fd);
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string UdpRelay::address() const { return "127.0.0.1:" + std::to_string(port_); }

void UdpRelay::set_delay(std::chrono::microseconds each_way) { delay_us_ = each_way.count(); }

UdpRelay::Counts UdpRelay::counts() const { return {requests_.load(), responses_.load()}; }

void UdpRelay::reset_counts() {
  requests_ = 0;
  responses_ = 0;
}

void UdpRelay::start_capture() {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  capture_.clear();
  capturing_ = true;
}

std::vector<std::vector<unsigned char>> UdpRelay::take_capture() {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  capturing_ = false;
  return std::move(capture_);
}

UdpRelay::Link& UdpRelay::link_for(const sockaddr_in& client) {
  const auto now = std::chrono::steady_clock::now();
  for (Link& l : links_) {
    if (same(l.client, client)) {
      l.used = now;
      return l;
    }
  }
  // With 64 links kept, a 65th client evicts the one with the oldest last request; answers do not
  // refresh that time.
  if (links_.size() >= kMaxLinks) {  // forget the client heard from longest ago
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < links_.size(); ++i) {
      if (links_[i].used < links_[oldest].used) oldest = i;
    }
    close(links_[oldest].fd);
    links_.erase(links_.begin() + static_cast<long>(oldest));
  }
  Link l;
  l.client = client;
  l.used = now;
  l.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket fixes its peer: send() needs no address and only the agent's datagrams
  // are received.
  if (l.fd < 0 || connect(l.fd, reinterpret_cast<const sockaddr*>(&agent_), sizeof agent_) != 0) {
    fail("relay upstream");
  }
  links_.push_back(l);
  return links_.back();
}

void UdpRelay::send_due(std::chrono::steady_clock::time_point now) {
  while (!held_.empty() && held_.begin()->first <= now) {
    Held& h = held_.begin()->second;
    if (h.to_client) {
      (void)sendto(listen_fd_, h.bytes.data(), h.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&h.client), sizeof h.client);
    } else {
      // The upstream socket may have been recycled meanwhile; then the
      // datagram is lost, as on a real network.
      for (const Link& l : links_) {
        if (l.fd == h.fd) {
          (void)send(l.fd, h.bytes.data(), h.bytes.size(), 0);
          break;
        }
      }
    }
    held_.erase(held_.begin());
  }
}

void UdpRelay::run() {
  std::vector<unsigned char> buffer(65536);
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Link& l : links_) fds.push_back({l.fd, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    timespec wait{};
    timespec* timeout = nullptr;  // nothing held: wait for traffic
    if (!held_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(held_.begin()->first - now);
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
      timeout = &wait;
    }
    const int n = ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (n < 0 && errno != EINTR) break;
    now = std::chrono::steady_clock::now();
    const auto delay = std::chrono::microseconds(delay_us_.load());
    if (n > 0) {
      if (fds[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = recvfrom(listen_fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (got >= 0) {
          ++requests_;
          {
            std::lock_guard<std::mutex> lock(capture_mutex_);
            if (capturing_) capture_.emplace_back(buffer.begin(), buffer.begin() + got);
          }
          Link& l = link_for(from);
          held_.emplace(now + delay,
                        Held{l.fd, false, from, {buffer.begin(), buffer.begin() + got}});
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t got = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (got < 0) continue;
        ++responses_;
        for (const Link& l : links_) {
          if (l.fd == fds[i].fd) {
            held_.emplace(now + delay,
                          Held{l.fd, true, l.client, {buffer.begin(), buffer.begin() + got}});
            break;
          }
        }
      }
    }
    send_due(std::chrono::steady_clock::now());
  }
}

}  // namespace tavrel_bench
