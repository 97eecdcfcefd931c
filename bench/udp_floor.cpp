// What one blocking UDP request/response costs the asking thread on this
// machine, without SNMP: a client thread sends a 57-byte datagram (the size
// of the plug-in's GETBULK request) to an echo thread on 127.0.0.1, waits in
// poll and reads the answer, N times (argument, default 5000). Prints the
// client thread's CPU time and wall time per exchange: the kernel's share
// of every exchange a round makes, whatever library makes it.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  if (n < 1 || n > 10000000) {
    std::fprintf(stderr, "usage: udp_floor [N]\n");
    return 2;
  }
  const int echo = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(echo, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("udp_floor: echo socket");
    return 1;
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
    (void)sendto(client, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) break;
    if (recv(client, reply, sizeof reply, 0) > 0) ++answered;
  }
  const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_us() - cpu0;
  if (answered != n) {
    std::fprintf(stderr, "udp_floor: %ld of %ld answered\n", answered, n);
    shutdown(echo, SHUT_RDWR);
  }
  echoer.join();
  close(client);
  close(echo);
  std::printf("udp_floor: %ld exchanges, client thread CPU %.2f us and wall %.2f us per exchange\n",
              answered, cpu / static_cast<double>(n), wall / static_cast<double>(n));
  return answered == n ? 0 : 1;
}
