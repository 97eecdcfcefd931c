#!/usr/bin/env bash
# Runs every benchmark of bench/ on a Release build (build/bench) and writes
# the outputs and one combined report to build/bench/results/; a full run
# also writes the report, with each target's verdict, to bench/RESULTS.md.
#
#   bash scripts/bench.sh [--quick]
#
# --quick  a few seconds of each benchmark, to show they still build and run
#          (for CI); it asserts nothing about time and leaves bench/RESULTS.md
#          as it is. A benchmark that fails (a round not committed, an agent
#          that does not start, an exporter that refuses its snmp.yml) still
#          fails the script.
# Every script fails when it cannot read what it parses (a progress line,
# an instruction count), so a changed output format fails --quick too.
#
# TAVREL_SKIP_DEPS=1 skips the package step; TAVREL_BENCH_BUILD sets the
# build folder; TAVREL_JOBS the build parallelism. Pinning (taskset lists):
# TAVREL_BENCH_CPUS for the in-process benchmarks (default 2-14: cores 0
# and 1 stay free), TAVREL_BENCH_RUNNER_CPUS and TAVREL_BENCH_AGENT_CPUS for
# the measured process (the runner, or the peer exporter) and the agents in
# the scale, side-by-side, wire and scrape runs (default 2-8 and 9-14).
# TAVREL_BENCH_SCALE_COUNTS replaces the device counts of the full scale run
# (default 1,10,100,500,2000); TAVREL_BENCH_PEER_COUNTS the targets of the
# side-by-side run with prometheus-snmp-exporter (default 500,2000);
# TAVREL_BENCH_WIRE_DEVICES and TAVREL_BENCH_WIRE_AGENTS the devices and
# agents of the full wire run (default 2000 and 12). TAVREL_BENCH_BASE_PORT
# puts the agents of the scale, side-by-side, wire and scrape runs on fixed
# ports from there up, and round_bench's relay on the port below (default:
# free ports). TAVREL_BENCH_RESULTS names the file a full run writes
# (default bench/RESULTS.md).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVREL_BENCH_BUILD:-$root/build/bench}
jobs=${TAVREL_JOBS:-$(nproc)}
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac

[ "${TAVREL_SKIP_DEPS:-0}" = 1 ] || bash "$root/scripts/deps.sh" bench

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVREL_BUILD_TESTS=ON \
  -DTAVREL_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target decode_bench decode_count round_bench udp_echo \
  stop_bench bench_agent exposition_bench tavrel smdhost_runner >/dev/null

cpus=${TAVREL_BENCH_CPUS:-2-14}
runner_cpus=${TAVREL_BENCH_RUNNER_CPUS:-2-8}
agent_cpus=${TAVREL_BENCH_AGENT_CPUS:-9-14}
pin=(taskset -c "$cpus")
pinning=(--runner-cpus "$runner_cpus" --agent-cpus "$agent_cpus")
base_port=${TAVREL_BENCH_BASE_PORT:-}
ports=()
relay_port=()
if [ -n "$base_port" ]; then
  ports=(--base-port "$base_port")
  relay_port=(--relay-port "$((base_port - 1))")
fi

out=$build/results
mkdir -p "$out"
bin=$build/bench
# The machine is shared: the load average when each step starts goes into
# the report, next to its figures.
printf '| step | load average (1, 5, 15 min) |\n|---|---|\n' >"$out/load.md"
step() {
  echo "bench: $1" >&2
  echo "| $1 | $(cut -d' ' -f1-3 /proc/loadavg) |" >>"$out/load.md"
}

if [ "$quick" = 1 ]; then
  min_time=0.01; count_n=2; echo_n=200
  round_args=(--reps 1 --delays 0,5)
  stop_args=(--reps 2 --devices 5)
  scale_args=(--counts 1,10 --seconds 13 --warmup 4)
  peer_args=(--counts 5 --seconds 12 --warmup 4 --variants thread,tick-nr0)
  scrape_args=(--devices 10 --scrapes 5)
  scrape_large_args=()
  hostile_args=(--devices 10 --clients 100 --addresses 10 --scrapes 5)
  wire_args=(--devices 10 --seconds 16 --warmup 6 --agents 2)
else
  min_time=0.5; count_n=100; echo_n=20000
  round_args=(--reps 9 --delays 0,2,5)
  stop_args=(--reps 20 --devices 50)
  scale_args=(--counts "${TAVREL_BENCH_SCALE_COUNTS:-1,10,100,500,2000}" --seconds 40 --warmup 10)
  peer_args=(--counts "${TAVREL_BENCH_PEER_COUNTS:-500,2000}" --seconds 40 --warmup 10)
  scrape_args=(--devices 500 --scrapes 100)
  scrape_large_args=(--devices 2000 --scrapes 100)
  hostile_args=(--devices 500 --clients 1000 --addresses 50 --scrapes 60)
  wire_args=(--devices "${TAVREL_BENCH_WIRE_DEVICES:-2000}" --seconds 40 --warmup 12
             --agents "${TAVREL_BENCH_WIRE_AGENTS:-12}")
fi

step "decoder microbenchmarks"
"${pin[@]}" "$bin/decode_bench" --benchmark_min_time="$min_time" >"$out/decode_bench.txt" 2>&1

step "callgrind instruction count of the whole-response decode"
"${pin[@]}" valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.decode" \
  --toggle-collect=tavrel_bench_decode_response "$bin/decode_count" "$count_n" \
  >"$out/decode_count.txt" 2>&1
ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/decode_count.txt")
[ -n "$ir" ] || { echo "bench: no instruction count in $out/decode_count.txt" >&2; exit 1; }

step "blocking UDP exchange with an in-process echo"
"${pin[@]}" "$bin/udp_echo" "$echo_n" >"$out/udp_echo.txt"

step "rounds against snmpsimd through the relay, the runner's host part included"
"${pin[@]}" "$bin/round_bench" "${round_args[@]}" "${relay_port[@]}" >"$out/round_bench.md"

step "stop latency (destruction during a wait on a silent agent)"
"${pin[@]}" "$bin/stop_bench" "${stop_args[@]}" >"$out/stop_bench.md"

step "scale (thread mode, one runner process, the unit's options)"
python3 "$root/bench/scale.py" --build "$build" "${scale_args[@]}" "${pinning[@]}" "${ports[@]}" \
  --json-out "$out/scale.json" >"$out/scale.md"

step "side by side with prometheus-snmp-exporter (thread and tick mode)"
python3 "$root/bench/peer.py" --build "$build" "${peer_args[@]}" "${pinning[@]}" "${ports[@]}" \
  --json-out "$out/peer.json" >"$out/peer.md"

step "wire (1 against many thread-mode devices, one runner process)"
python3 "$root/bench/wire.py" --build "$build" "${wire_args[@]}" "${ports[@]}" \
  --runner-cores "$runner_cpus" --agent-cores "$agent_cpus" >"$out/wire.md"

step "the exporter's exposition writer"
"${pin[@]}" "$bin/exposition_bench" --benchmark_min_time="$min_time" >"$out/exposition_bench.txt" 2>&1

step "/metrics scrape time (thread mode, one runner process)"
python3 "$root/bench/scrape.py" --build "$build" "${scrape_args[@]}" "${pinning[@]}" "${ports[@]}" \
  >"$out/scrape.md"
: >"$out/scrape_large.md"
if [ ${#scrape_large_args[@]} -gt 0 ]; then
  step "/metrics scrape time at 2000 devices"
  python3 "$root/bench/scrape.py" --build "$build" "${scrape_large_args[@]}" "${pinning[@]}" \
    "${ports[@]}" >"$out/scrape_large.md"
  python3 "$root/bench/read_time.py" --server-cpus "$runner_cpus" >>"$out/scrape_large.md"
fi

step "/metrics among hostile clients"
python3 "$root/bench/hostile.py" --build "$build" "${hostile_args[@]}" "${pinning[@]}" >"$out/hostile.md"

step "end"
{
  echo "# Benchmark run $(date -u +%Y-%m-%dT%H:%M:%SZ)$([ "$quick" = 1 ] && echo ' (quick)')"
  echo
  echo "Machine: $(nproc --all) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
       "Linux $(uname -r), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo
  echo "Pinning: in-process benchmarks on CPUs $cpus; scale, side-by-side, wire and scrape" \
       "runs: the measured process (runner or exporter) on $runner_cpus" \
       "($(taskset -c "$runner_cpus" nproc) cores), agents on $agent_cpus" \
       "($(taskset -c "$agent_cpus" nproc) cores)."
  echo
  cat "$out/load.md"
  echo
  echo "## Targets"
  echo
  python3 "$root/bench/verdicts.py" "$out"
  echo
  echo "## Decoder (Google Benchmark)"
  echo '```'
  grep -E '^(BM_|Benchmark|-)' "$out/decode_bench.txt"
  echo '```'
  echo
  echo "## Whole-response decode under callgrind"
  echo
  echo "$ir instructions for $count_n decodes of the 99-binding response:" \
       "$((ir / count_n)) per response."
  echo
  echo "## Blocking UDP exchange with an in-process echo (a reference, not a lower bound)"
  echo
  cat "$out/udp_echo.txt"
  echo
  echo "## Rounds"
  echo
  cat "$out/round_bench.md"
  echo
  echo "## Stop latency"
  echo
  cat "$out/stop_bench.md"
  echo
  echo "## Scale"
  echo
  cat "$out/scale.md"
  echo
  echo "## Side by side with prometheus-snmp-exporter"
  echo
  cat "$out/peer.md"
  echo
  echo "## Many devices on the wire"
  echo
  cat "$out/wire.md"
  echo
  echo "## Exporter scrape"
  echo
  echo '```'
  grep -E '^(BM_|Benchmark|-)' "$out/exposition_bench.txt"
  echo '```'
  echo
  cat "$out/scrape.md"
  echo
  if [ -s "$out/scrape_large.md" ]; then
    cat "$out/scrape_large.md"
    echo
  fi
  echo "## Hostile clients"
  echo
  cat "$out/hostile.md"
} >"$out/report.md"
cat "$out/report.md"
# A full run replaces what follows the marker line of the results file; the
# notes above it are written by hand, about the run below them.
if [ "$quick" = 0 ]; then
  results=${TAVREL_BENCH_RESULTS:-$root/bench/RESULTS.md}
  marker='<!-- Everything below is written by scripts/bench.sh from one full run. -->'
  {
    if [ -f "$results" ] && grep -qxF "$marker" "$results"; then
      awk -v marker="$marker" '{ print } $0 == marker { exit }' "$results"
    else
      printf '# Benchmark results\n\n%s\n' "$marker"
    fi
    echo
    cat "$out/report.md"
  } >"$results.new"
  mv "$results.new" "$results"
  echo "bench: wrote $results" >&2
fi
