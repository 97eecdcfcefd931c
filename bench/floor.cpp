/*
 * Measures what blocking UDP exchanges over loopback cost the calling thread, either against an
 * echo thread of its own or by resending given datagrams to a port. Both functions read the
 * thread's switches, its CPU time and the wall clock around a loop that keeps one request
 * outstanding at a time. The loop stops early when an answer fails to come, yet the totals are
 * divided by the number of exchanges asked for. The averages are therefore costs per exchange only
 * when `answered` equals that number, which callers should check first.
 */
#include "floor.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace tavrel_bench {
namespace {

// Counts the calling thread alone, so the echo thread's work stays out of the result. For example,
// 2 s and 500000 ns give 2000500 us.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Voluntary switches are those where the thread gives up the CPU itself, as when it blocks in
// poll.
long thread_voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

}  // namespace

// `n` must be at least 1, since the averages divide by it.
FloorResult measure_udp_floor(long n) {
  FloorResult result;
  const int echo = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still zero, so bind picks a free one; getsockname writes it back into
  // `addr`, which the client then sends to.
  if (bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(echo, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("udp_floor: echo socket");
    close(echo);
    return result;
  }
  std::thread echoer([echo, n] {
    unsigned char b[2048];
    for (long i = 0; i < n; ++i) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t got = recvfrom(echo, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got < 0) return;
      (void)sendto(echo, b, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });

  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  unsigned char request[57] = {0x30};
  unsigned char reply[2048];
  const long switches0 = thread_voluntary_switches();
  const double cpu0 = thread_cpu_us();
  // The wall clock is read last here and first after the loop, so reading the other two counters
  // does not lengthen the wall time.
  const auto t0 = std::chrono::steady_clock::now();
  long answered = 0;
  for (long i = 0; i < n; ++i) {
    (void)sendto(client, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr);
    pollfd p{client, POLLIN, 0};
    // A datagram lost on the way ends the run after one second; a bare recv would block forever.
    if (poll(&p, 1, 1000) != 1) break;
    if (recv(client, reply, sizeof reply, 0) > 0) ++answered;
  }
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_us() - cpu0;
  const long switches = thread_voluntary_switches() - switches0;
  // After an early stop the echo thread still waits for datagrams that will not come. The shutdown
  // wakes it; without that, join would hang.
  if (answered != n) shutdown(echo, SHUT_RDWR);
  echoer.join();
  close(client);
  close(echo);
  result.answered = answered;
  result.cpu_us = cpu / static_cast<double>(n);
  result.wall_us = wall / static_cast<double>(n);
  result.switches = static_cast<double>(switches) / static_cast<double>(n);
  return result;
}

FloorResult replay_requests(std::uint16_t port, const std::vector<std::vector<unsigned char>>& requests,
                            ReplayCalls calls, int timeout_ms) {
  FloorResult result;
  if (requests.empty()) return result;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("replay: socket");
    if (fd >= 0) close(fd);
    return result;
  }
  // Larger than any UDP payload, so no answer is cut short, and allocated before the counters are
  // read.
  std::vector<unsigned char> reply(65536);
  const long switches0 = thread_voluntary_switches();
  const double cpu0 = thread_cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::vector<unsigned char>& request : requests) {
    pollfd p{fd, POLLIN, 0};
    if (calls == ReplayCalls::Plain) {
      (void)send(fd, request.data(), request.size(), 0);
      if (poll(&p, 1, timeout_ms) != 1) break;
      if (recv(fd, reply.data(), reply.size(), 0) <= 0) break;
    } else {
      iovec out{const_cast<unsigned char*>(request.data()), request.size()};
      msghdr m{};
      m.msg_iov = &out;
      m.msg_iovlen = 1;
      (void)sendmsg(fd, &m, 0);
      // Splits the milliseconds because tv_nsec must stay below one second: 10500 ms becomes 10 s
      // and 500000000 ns.
      const timespec wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
      if (ppoll(&p, 1, &wait, nullptr) != 1) break;
      sockaddr_in from{};
      iovec in{reply.data(), reply.size()};
      msghdr r{};
      r.msg_name = &from;
      r.msg_namelen = sizeof from;
      r.msg_iov = &in;
      r.msg_iovlen = 1;
      if (recvmsg(fd, &r, 0) <= 0) break;
      sockaddr_in here{};
      socklen_t len = sizeof here;
      (void)getsockname(fd, reinterpret_cast<sockaddr*>(&here), &len);
    }
    // Reached only after a non-empty answer. If the third of five requests gets none, `answered`
    // is 2 while the divisor below stays 5.
    ++result.answered;
  }
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_us() - cpu0;
  const long switches = thread_voluntary_switches() - switches0;
  close(fd);
  const double n = static_cast<double>(requests.size());
  result.cpu_us = cpu / n;
  result.wall_us = wall / n;
  result.switches = static_cast<double>(switches) / n;
  return result;
}

}  // namespace tavrel_bench
