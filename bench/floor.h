// What one blocking UDP request/response costs the asking thread on this
// machine, without SNMP: the kernel's share of every exchange a round makes,
// whatever library makes it.
#pragma once

namespace tavrel_bench {

struct FloorResult {
  long answered = 0;   // exchanges that got their echo
  double cpu_us = 0;   // asking thread's CPU per exchange
  double wall_us = 0;  // wall time per exchange
};

// A client thread sends a 57-byte datagram (the size of the plug-in's
// GETBULK request) to an echo thread on 127.0.0.1, waits in poll and reads
// the answer, `n` times.
FloorResult measure_udp_floor(long n);

}  // namespace tavrel_bench
