#include "udp_exchange.h"

#include <arpa/inet.h>
#include <linux/filter.h>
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

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

long thread_voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Keeps only the datagrams from 127.0.0.1:port (the IP header at
// SKF_NET_OFF, the UDP source port at offset 0), as the plug-in's filter.
bool attach_source_filter(int fd, std::uint16_t port) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 12)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, INADDR_LOOPBACK, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

ThreadUsage ThreadUsage::now() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  ThreadUsage t;
  t.user_us = u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec;
  t.system_us = u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
  t.switches = u.ru_nvcsw;
  t.faults = u.ru_minflt;
  return t;
}

ExchangeResult measure_udp_echo(long n) {
  ExchangeResult result;
  const int echo = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(echo, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("udp_echo: echo socket");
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
  const auto t0 = std::chrono::steady_clock::now();
  long answered = 0;
  for (long i = 0; i < n; ++i) {
    (void)sendto(client, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr);
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) break;
    if (recv(client, reply, sizeof reply, 0) > 0) ++answered;
  }
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_us() - cpu0;
  const long switches = thread_voluntary_switches() - switches0;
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

ExchangeResult replay_requests(std::uint16_t port,
                               const std::vector<std::vector<unsigned char>>& requests,
                               ReplayCalls calls, int timeout_ms) {
  ExchangeResult result;
  if (requests.empty()) return result;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool unconnected = calls == ReplayCalls::Unconnected;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (fd < 0 || (unconnected ? bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                                   !attach_source_filter(fd, port)
                             : connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    std::perror("replay: socket");
    if (fd >= 0) close(fd);
    return result;
  }
  std::vector<unsigned char> reply(65536);
  const ThreadUsage usage0 = ThreadUsage::now();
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
      if (unconnected) {
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
      }
      m.msg_iov = &out;
      m.msg_iovlen = 1;
      (void)sendmsg(fd, &m, 0);
      const timespec wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
      if (ppoll(&p, 1, &wait, nullptr) != 1) break;
      sockaddr_in from{};
      iovec in{reply.data(), reply.size()};
      msghdr r{};
      r.msg_name = &from;
      r.msg_namelen = sizeof from;
      r.msg_iov = &in;
      r.msg_iovlen = 1;
      if (recvmsg(fd, &r, unconnected ? MSG_DONTWAIT : 0) <= 0) break;
      sockaddr_in here{};
      socklen_t len = sizeof here;
      (void)getsockname(fd, reinterpret_cast<sockaddr*>(&here), &len);
    }
    ++result.answered;
  }
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_us() - cpu0;
  const long switches = thread_voluntary_switches() - switches0;
  const ThreadUsage usage1 = ThreadUsage::now();
  close(fd);
  const double n = static_cast<double>(requests.size());
  result.user_us = (usage1.user_us - usage0.user_us) / n;
  result.system_us = (usage1.system_us - usage0.system_us) / n;
  result.faults = static_cast<double>(usage1.faults - usage0.faults) / n;
  result.cpu_us = cpu / n;
  result.wall_us = wall / n;
  result.switches = static_cast<double>(switches) / n;
  return result;
}

}  // namespace tavrel_bench
