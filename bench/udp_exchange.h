// What one blocking UDP request/response costs the asking thread on this
// machine without SNMP: against an echo thread of the same process, and as
// a replay of captured requests to a real agent. Both are references to
// compare a round's exchanges with, not lower bounds: the echo shares the
// process and its cores, and neither does what a client has to do per
// answer.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel_bench {

struct ExchangeResult {
  long answered = 0;     // exchanges that got their echo (or answer)
  double cpu_us = 0;     // asking thread's CPU per exchange
  double wall_us = 0;    // wall time per exchange
  double switches = 0;   // asking thread's voluntary context switches per exchange
  double user_us = 0;    // asking thread's user and system CPU per exchange (rusage,
  double system_us = 0;  // tick-sampled: meaningful over many exchanges)
  double faults = 0;     // asking thread's minor page faults per exchange
};

// The asking thread's own rusage, for splits of its CPU time.
struct ThreadUsage {
  double user_us = 0, system_us = 0;
  long switches = 0, faults = 0;
  static ThreadUsage now();
};

// A client thread sends a 57-byte datagram (the size of the plug-in's
// GETBULK request) to an echo thread of this process on 127.0.0.1, waits in
// poll and reads the echo, `n` times.
ExchangeResult measure_udp_echo(long n);

// How the replay talks: plain send/poll/recv on a connected socket, the
// calls the SNMP library makes per exchange (sendmsg, ppoll, recvmsg into
// 64 KiB, then getsockname) on a connected socket, or those calls on a
// socket like the plug-in's: bound to any address, unconnected, each
// sendmsg naming the peer, a socket filter keeping the peer's datagrams.
enum class ReplayCalls { Plain, Library, Unconnected };

// Resends `requests` (datagrams as captured) one at a time from one
// connected socket to 127.0.0.1:port, waiting for each answer in a
// blocking poll (at most timeout_ms) before the next: the plug-in's own
// exchanges without its code. Stops at the first request left unanswered.
ExchangeResult replay_requests(std::uint16_t port,
                               const std::vector<std::vector<unsigned char>>& requests,
                               ReplayCalls calls, int timeout_ms = 10000);

}  // namespace tavrel_bench
