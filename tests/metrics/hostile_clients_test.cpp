// The exporter's server against clients that misbehave, from other loopback
// addresses (127.0.0.2 and up) than the scraper's: requests trickled, too
// large, half sent, connections held idle, more of them than the caps
// allow; and a real Prometheus that must see the exporter up in every
// scrape meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "http_get.h"
#include "process.h"
#include "prometheus_server.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

// A runner with one device (whose agent never answers) and the exporter on
// a free port with --web.enable-lifecycle; its port, 0 when it did not say.
std::uint16_t start_runner(const TempDir& tmp, std::unique_ptr<Child>& run) {
  {
    std::ofstream out(tmp / "run.json");
    out << "{\"plugin\": \"" TAVREL_PLUGIN_PATH
           "\", \"tick_seconds\": 0.5, \"devices\": "
           "[{\"data_id\": 7, \"address\": \"127.0.0.1:9\", \"settings\": "
           "{\"appSetting\": {\"timeout_ms\": \"100\", \"retries\": \"0\"}}}]}";
  }
  run = std::make_unique<Child>(
      runner({tmp / "run.json", "--metrics", "127.0.0.1:0", "--web.enable-lifecycle"}));
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  if (!run->wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = run->err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(run->err().c_str() + at, nullptr, 10));
}

void raise_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A connection from source to 127.0.0.1:port, blocking; -1 when it fails.
int connect_from(const std::string& source, std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

bool send_text(int s, const std::string& text) {
  return send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What arrives on s within limit; closed tells whether the server ended it.
std::string read_for(int s, std::chrono::milliseconds limit, bool* closed) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  *closed = false;
  while (Clock::now() < deadline) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      *closed = true;
      break;
    }
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

const char kIdleRequest[] = "GET /-/reload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// An HTTP/1.1 connection from source that had one answer and stays open;
// -1 when it got none.
int kept_alive(const std::string& source, std::uint16_t port) {
  const int s = connect_from(source, port);
  if (s < 0 || !send_text(s, kIdleRequest)) return -1;
  std::string got;
  const auto deadline = Clock::now() + 5s;
  const auto whole = [&] {
    const std::size_t head = got.find("\r\n\r\n");
    return head != std::string::npos && got.find('\n', head + 4) != std::string::npos;
  };
  while (!whole() && Clock::now() < deadline) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  if (got.rfind("HTTP/1.1 405", 0) != 0) {  // GET with --web.enable-lifecycle
    close(s);
    return -1;
  }
  return s;
}

std::size_t closed_by_server(const std::vector<int>& sockets) {
  std::size_t n = 0;
  for (const int s : sockets) {
    char c = 0;
    const ssize_t got = recv(s, &c, 1, MSG_DONTWAIT);
    n += got == 0 || (got < 0 && errno != EAGAIN);
  }
  return n;
}

TEST(HostileClients, TrickledOrOversizedRequestsAreCutAndCrowdsMakeRoomForAScrape) {
  raise_descriptor_limit();
  TempDir tmp;
  std::unique_ptr<Child> run;
  const std::uint16_t port = start_runner(tmp, run);
  ASSERT_NE(port, 0) << run->err();

  {
    SCOPED_TRACE("a body trickled a byte every 200 ms is cut at the request's deadline");
    const int s = connect_from("127.0.0.2", port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(send_text(s, "POST /-/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n"));
    bool closed = false;
    std::string got;
    for (int i = 0; i < 100 && !closed; ++i) {  // 20 s of sending
      if (!send_text(s, "x")) closed = true;
      got += read_for(s, 200ms, &closed);
    }
    EXPECT_TRUE(closed) << "still open after 20 s of a byte every 200 ms";
    EXPECT_EQ(got, "") << "nothing is answered to a request that never arrived";
    close(s);
  }
  struct Refused {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Refused refused[] = {
      {"a body declared larger than the cap",
       "POST /-/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nxyz",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"headers larger than the cap",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(9000, 'f') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const int s = connect_from("127.0.0.2", port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(send_text(s, c.request));
    bool closed = false;
    const std::string got = read_for(s, 10s, &closed);
    EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(closed);
    close(s);
  }

  {
    SCOPED_TRACE("40 idle connections from one address: 16 stay, and a scrape from it gets in");
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
      const int s = kept_alive("127.0.0.3", port);
      ASSERT_GE(s, 0) << "connection " << i;
      idle.push_back(s);
    }
    const HttpReply r = http_request_from("127.0.0.3", "GET", port, "/metrics", 10s);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_NE(r.body.find("tavrel_device_up{data_id=\"7\"}"), std::string::npos);
    run->pump_for(300ms);
    // 24 made room for the 17th to 40th, one for the scrape: the oldest.
    EXPECT_EQ(closed_by_server(idle), 25u);
    EXPECT_EQ(closed_by_server({idle.begin(), idle.begin() + 25}), 25u);
    for (const int s : idle) close(s);
    run->pump_for(500ms);  // the server sees them go
  }
  {
    SCOPED_TRACE("520 idle connections from 40 addresses: 512 in all, and a scrape gets in");
    std::vector<int> idle;
    for (int i = 0; i < 520; ++i) {
      const int s = kept_alive("127.0.0." + std::to_string(10 + i % 40), port);
      ASSERT_GE(s, 0) << "connection " << i;
      idle.push_back(s);
    }
    const HttpReply r = http_get(port, "/metrics", 10s);
    EXPECT_EQ(r.status, 200) << r.error;
    run->pump_for(300ms);
    EXPECT_EQ(closed_by_server(idle), 520u - 511u);
    for (const int s : idle) close(s);
  }
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
}

// Connections of one kind from addresses 127.0.0.FIRST and up, held by a
// thread of their own, each opened anew whenever the server ends it.
class Crowd {
 public:
  enum class Kind { kHalfSent, kTrickle, kIdle };
  Crowd(std::uint16_t port, Kind kind, int connections, int first, int addresses)
      : port_(port), kind_(kind) {
    for (int i = 0; i < connections; ++i) {
      conns_.push_back({-1, "127.0.0." + std::to_string(first + i % addresses)});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
  }
  // Connections the server ended so far.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  struct Conn {
    int fd;
    std::string source;
    bool sent = false;
    Clock::time_point next{};  // the next byte of a trickle, or the reopening
  };

  void open(Conn& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, c.source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    c.sent = false;
  }
  void drop(Conn& c, Clock::time_point now) {
    close(c.fd);
    c.fd = -1;
    c.next = now + 50ms;
    ++dropped_;
  }
  std::string request() const {
    switch (kind_) {
      case Kind::kHalfSent:
        return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      case Kind::kTrickle:
        return "POST /-/reload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n";
      case Kind::kIdle:
        return kIdleRequest;
    }
    return {};
  }
  void run() {
    const std::string text = request();
    std::vector<pollfd> fds(conns_.size());
    while (!stop_) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0 && c.next <= now) open(c);
        if (c.fd >= 0 && c.sent && kind_ == Kind::kTrickle && c.next <= now) {
          if (send(c.fd, "x", 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN) {
            drop(c, now);
          } else {
            c.next = now + 2s;
          }
        }
        fds[i] = {c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0};
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0 || fds[i].revents == 0) continue;
        int error = 0;
        socklen_t len = sizeof error;
        if (!c.sent && (fds[i].revents & POLLOUT) != 0 &&
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
          c.sent = send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(text.size());
          c.next = Clock::now() + 2s;
          if (!c.sent) drop(c, Clock::now());
          continue;
        }
        char buffer[4096];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || error != 0) {
          drop(c, Clock::now());
        }
      }
    }
  }

  std::uint16_t port_;
  Kind kind_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// A minute of five-second scrapes while 300 hostile connections, 20 from
// each of 15 addresses (more than an address may hold), keep coming back.
TEST(HostileClients, PrometheusSeesTheExporterUpInEveryScrapeOfAMinuteAmongThem) {
  raise_descriptor_limit();
  TempDir tmp;
  std::unique_ptr<Child> run;
  const std::uint16_t port = start_runner(tmp, run);
  ASSERT_NE(port, 0) << run->err();
  Crowd half(port, Crowd::Kind::kHalfSent, 100, 2, 5);
  Crowd trickle(port, Crowd::Kind::kTrickle, 100, 7, 5);
  Crowd idle(port, Crowd::Kind::kIdle, 100, 12, 5);
  ScrapeSettings every5s;
  every5s.interval = "5s";
  every5s.timeout = "4s";
  PrometheusServer prometheus({"127.0.0.1:" + std::to_string(port)}, every5s);
  const auto pump = [&] { run->pump_for(200ms); };
  ASSERT_TRUE(prometheus.wait_for(R"(up{job="tavrel"})", [](double) { return true; }, pump, 20s))
      << prometheus.log();
  const auto until = Clock::now() + 61s;
  while (Clock::now() < until) pump();

  const Json::Value up = prometheus.query(R"(up{job="tavrel"}[60s])");
  ASSERT_EQ(up.size(), 1u) << up;
  const Json::Value& values = up[0]["values"];
  int ones = 0;
  for (const Json::Value& s : values) ones += sample_value(s) == 1;
  std::printf(
      "%u samples of up in 60 s, %d of them 1; dropped: %llu half-sent, %llu trickled, "
      "%llu idle\n",
      values.size(), ones, static_cast<unsigned long long>(half.dropped()),
      static_cast<unsigned long long>(trickle.dropped()),
      static_cast<unsigned long long>(idle.dropped()));
  EXPECT_GE(values.size(), 11u) << values;
  EXPECT_LE(values.size(), 13u) << values;
  EXPECT_EQ(ones, static_cast<int>(values.size())) << values;
  // Each crowd was really cut: by the request's deadline, or to make room.
  EXPECT_GT(half.dropped(), 100u);
  EXPECT_GT(trickle.dropped(), 100u);
  EXPECT_GT(idle.dropped(), 0u);
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s), 0) << run->err();
}

}  // namespace
