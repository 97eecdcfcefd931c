// What one blocking UDP request/response costs the asking thread on this
// machine, without SNMP: the kernel's share of every exchange a round makes,
// whatever library makes it.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel_bench {

struct FloorResult {
  long answered = 0;    // exchanges that got their echo (or answer)
  double cpu_us = 0;    // asking thread's CPU per exchange
  double wall_us = 0;   // wall time per exchange
  double switches = 0;  // asking thread's voluntary context switches per exchange
};

// A client thread sends a 57-byte datagram (the size of the plug-in's
// GETBULK request) to an echo thread on 127.0.0.1, waits in poll and reads
// the answer, `n` times.
FloorResult measure_udp_floor(long n);

// How the replay talks: plain send/poll/recv, or the calls the SNMP
// library makes per exchange (sendmsg, ppoll, recvmsg into 64 KiB, then
// getsockname).
enum class ReplayCalls { Plain, Library };

// Resends `requests` (datagrams as captured) one at a time from one
// connected socket to 127.0.0.1:port, waiting for each answer in a
// blocking poll (at most timeout_ms) before the next: the plug-in's own
// exchanges without its code. Stops at the first request left unanswered.
FloorResult replay_requests(std::uint16_t port, const std::vector<std::vector<unsigned char>>& requests,
                            ReplayCalls calls, int timeout_ms = 10000);

}  // namespace tavrel_bench
