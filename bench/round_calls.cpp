// The system calls a round makes once, each on its own (Google Benchmark):
// the library's opening of the session's UDP transport as a whole (socket,
// uname, two getsockopt, bind, getsockname) and each of its calls, the
// peer filter the exchange attaches (the kernel checks and compiles it anew
// for every socket), the request-id reads, and the address look-up the
// library's receive made after every answer. By hand, not in
// scripts/bench.sh:
//
//   taskset -c 2 build/bench/bench/round_calls
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "snmp_process.h"

namespace {

int udp_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }

void bind_any(int sock) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  (void)bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any);
}

void BM_library_transport_open_close(benchmark::State& state) {
  snmp_process::ensure_initialised();
  for (auto _ : state) {
    netsnmp_transport* t =
        netsnmp_tdomain_transport_full("snmp", "127.0.0.1:161", 0, "udp,udp6", nullptr);
    if (t == nullptr) {
      state.SkipWithError(std::strerror(errno));
      return;
    }
    t->f_close(t);
    netsnmp_transport_free(t);
  }
}

void BM_socket_close(benchmark::State& state) {
  for (auto _ : state) close(udp_socket());
}

// Less BM_socket_close: the bind alone.
void BM_socket_bind_close(benchmark::State& state) {
  for (auto _ : state) {
    const int sock = udp_socket();
    bind_any(sock);
    close(sock);
  }
}

void BM_uname(benchmark::State& state) {
  utsname name{};
  for (auto _ : state) benchmark::DoNotOptimize(uname(&name));
}

void BM_getsockopt_sndbuf(benchmark::State& state) {
  const int sock = udp_socket();
  for (auto _ : state) {
    int size = 0;
    socklen_t length = sizeof size;
    benchmark::DoNotOptimize(getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, &length));
  }
  close(sock);
}

void BM_getsockname(benchmark::State& state) {
  const int sock = udp_socket();
  bind_any(sock);
  for (auto _ : state) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    benchmark::DoNotOptimize(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length));
  }
  close(sock);
}

// The exchange's program for an IPv4 peer (127.0.0.1:161): nine
// instructions, as the plug-in attaches them.
void BM_attach_peer_filter(benchmark::State& state) {
  const std::uint32_t address = INADDR_LOOPBACK;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF)),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4 << 4, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 12)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, address, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 161, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{};
  program.len = sizeof code / sizeof code[0];
  program.filter = code;
  const int sock = udp_socket();
  for (auto _ : state) {
    if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
      state.SkipWithError(std::strerror(errno));
      break;
    }
  }
  close(sock);
}

void BM_getrandom(benchmark::State& state) {
  std::uint32_t ids[1024];
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(getrandom(ids, bytes, 0));
}

}  // namespace

BENCHMARK(BM_library_transport_open_close);
BENCHMARK(BM_socket_close);
BENCHMARK(BM_socket_bind_close);
BENCHMARK(BM_uname);
BENCHMARK(BM_getsockopt_sndbuf);
BENCHMARK(BM_getsockname);
BENCHMARK(BM_attach_peer_filter);
BENCHMARK(BM_getrandom)->Arg(256)->Arg(4096);

BENCHMARK_MAIN();
