// What one blocking UDP request/response costs the asking thread on this
// machine, without SNMP (see floor.h), N times (argument, default 5000).
// Prints the client thread's CPU time and wall time per exchange.
#include <cstdio>
#include <cstdlib>

#include "floor.h"

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  if (n < 1 || n > 10000000) {
    std::fprintf(stderr, "usage: udp_floor [N]\n");
    return 2;
  }
  const tavrel_bench::FloorResult r = tavrel_bench::measure_udp_floor(n);
  if (r.answered != n) {
    std::fprintf(stderr, "udp_floor: %ld of %ld answered\n", r.answered, n);
    return 1;
  }
  std::printf("udp_floor: %ld exchanges, client thread CPU %.2f us and wall %.2f us per exchange\n",
              r.answered, r.cpu_us, r.wall_us);
  return 0;
}
