/*
 * Times bare UDP exchanges over loopback: an echo thread returns each datagram to its sender while
 * the calling thread sends, polls and receives. The next request leaves only after the previous
 * wait has ended. CPU time is read from the calling thread's own clock, which leaves out the echo
 * thread's work, and both totals are divided by n.
 */
#include "floor.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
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

}  // namespace

FloorResult measure_udp_floor(long n) {
  FloorResult result;
  const int echo = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at zero, so bind picks a free one and getsockname writes it into addr, where
  // the client sends.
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
  // After an early break the echo thread may still be waiting for datagrams that will not come,
  // and join would block. The sockets are closed only after the join, because the thread uses echo
  // until then.
  if (answered != n) shutdown(echo, SHUT_RDWR);
  echoer.join();
  close(client);
  close(echo);
  result.answered = answered;
  result.cpu_us = cpu / static_cast<double>(n);
  result.wall_us = wall / static_cast<double>(n);
  return result;
}

}  // namespace tavrel_bench
