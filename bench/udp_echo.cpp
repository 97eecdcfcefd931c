// One blocking UDP request and its echo from a thread of the same process,
// without SNMP (see udp_exchange.h), N times (argument, default 5000).
// Prints the client thread's CPU time and wall time per exchange: a
// reference for the kernel's part of an exchange, not a lower bound.
#include <cstdio>
#include <cstdlib>

#include "udp_exchange.h"

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  if (n < 1 || n > 10000000) {
    std::fprintf(stderr, "usage: udp_echo [N]\n");
    return 2;
  }
  const tavrel_bench::ExchangeResult r = tavrel_bench::measure_udp_echo(n);
  if (r.answered != n) {
    std::fprintf(stderr, "udp_echo: %ld of %ld answered\n", r.answered, n);
    return 1;
  }
  std::printf("udp_echo: %ld exchanges, client thread CPU %.2f us and wall %.2f us per exchange\n",
              r.answered, r.cpu_us, r.wall_us);
  return 0;
}
