// A UDP relay on 127.0.0.1 between SNMP clients and one agent: it counts
// the datagrams of each direction and can hold every datagram for a fixed
// time before passing it on (an added one-way delay). Each client address
// gets its own upstream socket, so answers find their way back.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel_bench {

class UdpRelay {
 public:
  // Listens on 127.0.0.1:listen_port (0: a free port); forwards to
  // 127.0.0.1:agent_port. Throws std::system_error when a socket cannot be
  // set up (the port taken, too).
  explicit UdpRelay(std::uint16_t agent_port, std::uint16_t listen_port = 0);
  ~UdpRelay();  // stops the thread and closes every socket
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  [[nodiscard]] std::string address() const;  // "127.0.0.1:PORT"
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Delay added in each direction from now on (datagrams already held keep
  // theirs).
  void set_delay(std::chrono::microseconds each_way);

  struct Counts {
    std::uint64_t requests = 0;   // client to agent
    std::uint64_t responses = 0;  // agent to client
  };
  [[nodiscard]] Counts counts() const;
  void reset_counts();

  // From start_capture() on, the relay keeps a copy of every request
  // datagram it receives; take_capture() ends that and hands them over in
  // the order they arrived.
  void start_capture();
  [[nodiscard]] std::vector<std::vector<unsigned char>> take_capture();

 private:
  struct Link {
    sockaddr_in client{};
    int fd = -1;
    std::chrono::steady_clock::time_point used;
  };
  struct Held {
    int fd;
    bool to_client;
    sockaddr_in client;
    std::vector<unsigned char> bytes;
  };

  void run();
  Link& link_for(const sockaddr_in& client);
  void send_due(std::chrono::steady_clock::time_point now);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  sockaddr_in agent_{};
  std::atomic<std::int64_t> delay_us_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> responses_{0};
  std::atomic<bool> stopping_{false};
  std::mutex capture_mutex_;
  bool capturing_ = false;                                           // guarded by capture_mutex_
  std::vector<std::vector<unsigned char>> capture_;                  // guarded by capture_mutex_
  std::vector<Link> links_;                                          // relay thread only
  std::multimap<std::chrono::steady_clock::time_point, Held> held_;  // relay thread only
  std::thread thread_;
};

}  // namespace tavrel_bench
