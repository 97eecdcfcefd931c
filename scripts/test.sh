#!/usr/bin/env bash
# shellcheck disable=SC2317  # stage functions are called through "$fn"
# The project's test command. On a fresh Debian 12 machine (as root, or as a
# user with sudo) it installs what the tests need (scripts/deps.sh test),
# runs the demo and the test set's installs on a new Debian 12 root and the
# installed tree on a root with the runtime packages alone (scripts/fresh.sh),
# checks the set-up scripts and that docs/diagnostics.md lists every line the
# plug-in writes, builds the native and the armhf configurations,
# runs the whole test suite
# natively, runs every benchmark once at its smallest sizes, under qemu-arm, with AddressSanitizer + UndefinedBehaviorSanitizer
# and with ThreadSanitizer, checks the armhf install, runs the core and round
# tests against a second host header set (natively and under qemu-arm), and
# runs each fuzz target for a bounded time, and builds the Debian packages
# and runs them under a booted systemd.
#
#   bash scripts/test.sh                  every stage
#   bash scripts/test.sh native armhf     only the stages named
#
# Environment:
#   TAVREL_JOBS          parallel build jobs (default: nproc)
#   TAVREL_TEST_TIMEOUT  seconds each test may take (default: 300, x2 under qemu)
#   TAVREL_CTEST_JOBS    tests run at once (default: twice the cores, at most 8)
#   TAVREL_SKIP_DEPS=1   do not run scripts/deps.sh
#
# Every stage runs even when an earlier one failed; the script ends with one
# summary line per stage and exits non-zero when any stage failed. Full logs
# are in build/logs/<stage>.log.
#
# Two lanes: a stage's build runs in the foreground at the lowest CPU
# priority while the previous stage's tests run in the background, so the
# compiler takes only the time the tests leave idle. One stage's tests run
# at a time; their output goes to build/logs (its end is shown when they
# fail).
#
# A stage is a function build_<name> (dashes become underscores; optional:
# the foreground part) and/or check_<name> (the
# background part); each returns non-zero on failure and leaves its summary
# lines with `summary NAME TEXT`. To add a stage, write its functions and
# append its name to ALL_STAGES.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
ROOT=$PWD

ALL_STAGES=(fresh setup native bench-smoke armhf extended-host asan-ubsan tsan fuzz packages)
JOBS=${TAVREL_JOBS:-$(nproc)}
TIMEOUT=${TAVREL_TEST_TIMEOUT:-300}
# Most tests wait on agents and timeouts rather than compute: twice the
# cores, at most 8, run side by side; the few that measure the machine run
# alone (RUN_SERIAL).
CTEST_JOBS=${TAVREL_CTEST_JOBS:-$(n=$(($(nproc) * 2)); echo $((n > 8 ? 8 : n)))}
LOGS=$ROOT/build/logs

declare -A RESULT=()

# A stage's summary lines, kept in a file since both lanes run in subshells.
summary() {
  printf '%s\n' "$2" >>"$LOGS/$1.summary"
}

say() { printf '\n=== %s\n' "$*"; }

# Runs a command with its output on the terminal and appended to a log.
logged() {
  local log=$1
  shift
  echo "+ $*" | tee -a "$log"
  "$@" </dev/null 2>&1 | tee -a "$log"
  return "${PIPESTATUS[0]}"
}

# configure + build of one preset, its log started anew.
preset_build() {
  local preset=$1 log=$LOGS/$1.log
  : >"$log"
  logged "$log" cmake --preset "$preset" || { summary "$2" "$preset: configure failed, see $log"; return 1; }
  logged "$log" cmake --build --preset "$preset" --parallel "$JOBS" ||
    { summary "$2" "$preset: build failed, see $log"; return 1; }
}

# ctest of a built preset ($1) for stage $2; $3 is the per-test timeout.
preset_test() {
  local preset=$1 stage=$2 timeout=$3 log=$LOGS/$1.log rc=0 label=""
  [ "$preset" = "$stage" ] || label="$preset: "
  logged "$log" ctest --preset "$preset" --output-on-failure --timeout "$timeout" \
    --parallel "$CTEST_JOBS" || rc=1
  # ctest's own summary: "N% tests passed, M tests failed out of K" and the
  # list of failed tests, kept for the end of the run.
  summary "$stage" "$label$(sed -n -e '/tests passed, .* failed out of/p' \
    -e '/^The following tests FAILED:/,/^Errors while running CTest/p' \
    -e '/^No tests were found/p' "$log")"
  return "$rc"
}

# Packages that only the tests, the cross build, the fuzzers and the
# benchmarks need: the demo's set must name none of them.
TEST_ONLY_PACKAGES='(.*:armhf|.*-arm-linux-gnueabihf|qemu-.*|valgrind|clang.*|libclang.*|llvm.*|lld.*|libgtest.*|libgmock.*|googletest|libbenchmark.*|prometheus|prometheus-snmp-exporter|locales)'

# Installs BUILD into a fresh folder with --strip and checks what a host
# gets: the stripped plug-in of the expected kind ($2, a file(1) pattern)
# exporting exactly its two symbols ($3 is the nm to read it with), and a
# runner that, started as $4... (empty: directly), does one round with the
# installed plug-in against snmpsimd serving the controller profile.
check_install() {
  local build=$1 kind=$2 nm=$3 log=$4
  shift 4
  local dir=$build/install-check so exported address rc=0
  rm -rf "$dir"
  logged "$log" cmake --install "$build" --prefix "$dir" --strip || return 1
  so=$dir/lib/tavrel/tavrel.so
  file -L "$so" | tee -a "$log" | grep -q "$kind.*, stripped" ||
    { echo "install: $so is not a stripped $kind" | tee -a "$log"; return 1; }
  exported=$("$nm" -D --defined-only "$so" | awk '{print $NF}' | sort | tr '\n' ' ')
  echo "install: tavrel.so exports: $exported" | tee -a "$log"
  [ "$exported" = "get_providers tavrel_snmp_layout_marker " ] ||
    { echo "install: expected exactly get_providers and tavrel_snmp_layout_marker" | tee -a "$log"; return 1; }
  if [ ! -x "$dir/bin/smdhost" ] || [ ! -f "$dir/lib/libsmdhost.so" ]; then
    echo "install: runner or its library missing under $dir" | tee -a "$log"
    return 1
  fi
  # The installed runner finds its library through its RUNPATH and loads
  # the installed plug-in: its round must show a text of the profile.
  address=$(bash "$ROOT/sim/start.sh" --state-dir "$dir/sim" --community controller 2>>"$log") ||
    { echo "install: snmpsimd did not start" | tee -a "$log"; return 1; }
  cat >"$dir/round.json" <<JSON
{"plugin": "$so", "tick_seconds": 1, "ticks": 1,
 "devices": [{"data_id": 7, "address": "$address",
              "settings": {"appSetting": {"community": "controller"}}}]}
JSON
  (cd / && "$@" "$dir/bin/smdhost" "$dir/round.json" --ticks 1) >"$dir/round.txt" 2>>"$log" || rc=1
  bash "$ROOT/sim/stop.sh" --state-dir "$dir/sim" >/dev/null 2>&1
  cat "$dir/round.txt" >>"$log"
  if [ "$rc" != 0 ] || ! grep -q 'TVR-9000 Controller' "$dir/round.txt"; then
    echo "install: the installed runner did not do a round with the installed plug-in" | tee -a "$log"
    return 1
  fi
  echo "install: $dir holds a stripped tavrel.so and a runner that does a round with it" | tee -a "$log"
}

# apt's closure of the demo's packages ($2...) on a machine with nothing
# installed and no foreign architecture: a simulation, nothing is installed.
# It needs the package lists, which an image without them only gets when
# deps.sh installed something; without them it says so and passes.
demo_closure() {
  local log=$1 status=$ROOT/build/empty-dpkg-status out=$ROOT/build/demo-closure.txt bad
  shift
  if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    echo "apt would install: not simulated, no package lists (apt-get update)" | tee -a "$log"
    return 0
  fi
  : >"$status"
  apt-get -s -qq install --no-install-recommends -o Dir::State::status="$status" \
    -o APT::Architectures::=amd64 "$@" >"$out" 2>&1 ||
    { cat "$out" >>"$log"; summary setup "apt cannot resolve the demo's packages"; return 1; }
  echo "apt would install $(grep -c '^Inst ' "$out") packages for the demo on an empty system" |
    tee -a "$log"
  bad=$(awk '/^Inst /{print $2}' "$out" | grep -xE "$TEST_ONLY_PACKAGES")
  [ -z "$bad" ] || { summary setup "the demo's packages pull in ${bad//$'\n'/ }"; return 1; }
}

# The set-up scripts and the demo's package set: what deps.sh asks of dpkg
# and apt (against stand-ins), sim/start.sh from other folders and users,
# the plug-in's lines against docs/diagnostics.md (scripts/check_diagnostics.py),
# the runner's files against their line bound (scripts/check_runner_layout.sh),
# the exporter's library without the host's headers (scripts/check_runner_libraries.sh),
# and a demo set that names no test-only package and pulls none in on an
# empty amd64 system. The fresh stage then builds and runs the demo on a
# system that holds the demo's packages alone.
build_setup() {
  local log=$LOGS/setup.log bad
  : >"$log"
  logged "$log" bash "$ROOT/scripts/deps_test.sh" || { summary setup "deps.sh behaviour, see $log"; return 1; }
  logged "$log" bash "$ROOT/scripts/sim_test.sh" || { summary setup "sim/start.sh from other folders, see $log"; return 1; }
  logged "$log" python3 "$ROOT/scripts/check_diagnostics.py" || { summary setup "a line the plug-in writes and docs/diagnostics.md differ, see $log"; return 1; }
  logged "$log" python3 "$ROOT/scripts/check_diagnostics_test.py" || { summary setup "check_diagnostics.py misses an edit, see $log"; return 1; }
  logged "$log" bash "$ROOT/scripts/check_runner_layout.sh" || { summary setup "a file of tools/ is over the runner's bound, see $log"; return 1; }
  logged "$log" bash "$ROOT/scripts/check_runner_layout_test.sh" || { summary setup "check_runner_layout.sh misses a file, see $log"; return 1; }
  logged "$log" bash "$ROOT/scripts/check_runner_libraries.sh" || { summary setup "the exporter reaches the stand-in host, see $log"; return 1; }
  logged "$log" bash "$ROOT/scripts/check_runner_libraries_test.sh" || { summary setup "check_runner_libraries.sh misses an include or a link, see $log"; return 1; }

  mapfile -t demo_pkgs < <(bash "$ROOT/scripts/deps.sh" --list demo)
  echo "deps.sh --list demo: ${demo_pkgs[*]}" | tee -a "$log"
  bad=$(printf '%s\n' "${demo_pkgs[@]}" | grep -xE "$TEST_ONLY_PACKAGES")
  [ -z "$bad" ] || { summary setup "the demo's packages name test-only ones: $bad"; return 1; }
  bad=$(printf '%s\n' "${demo_pkgs[@]}" | grep -vxF -f <(bash "$ROOT/scripts/deps.sh" --list test))
  [ -z "$bad" ] || { summary setup "the test set lacks the demo's $bad"; return 1; }
  # The runtime set the README gives for an installed tree is deps.sh's.
  grep -qxF "apt install $(bash "$ROOT/scripts/deps.sh" --list runtime | tr '\n' ' ' | sed 's/ $//')" \
    "$ROOT/README.md" || { summary setup "README.md does not give the runtime set of deps.sh"; return 1; }
  demo_closure "$log" "${demo_pkgs[@]}" || return 1
  summary setup "$(grep -E '^deps_test: |^sim_test: |^check_diagnostics: |^check_runner_layout: |^check_runner_libraries: |^apt would install' "$log")"
}

# The README's two commands on a new Debian 12 system, and the installed
# tree on a system with the runtime packages alone (scripts/fresh.sh).
check_fresh() {
  local log=$LOGS/fresh.log rc=0
  : >"$log"
  logged "$log" bash "$ROOT/scripts/fresh.sh" "$ROOT/build/fresh" || rc=1
  summary fresh "$(grep -E '^fresh: (.*FAILED|passed|  \(log)' "$log")"
  return "$rc"
}

build_native() { preset_build native native; }
check_native() { preset_test native native "$TIMEOUT"; }

# Every benchmark once, at its smallest sizes (scripts/bench.sh --quick), on
# a Release build of its own: no figure is judged, but a benchmark that
# fails or a script that can no longer read what it parses fails the stage.
BENCH_BUILD=$ROOT/build/bench-smoke
build_bench_smoke() {
  local log=$LOGS/bench-smoke.log
  : >"$log"
  logged "$log" cmake -S "$ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DTAVREL_BUILD_TESTS=ON -DTAVREL_BENCH=ON || { summary bench-smoke "configure failed, see $log"; return 1; }
  logged "$log" cmake --build "$BENCH_BUILD" --parallel "$JOBS" --target decode_bench decode_count \
    round_bench udp_echo stop_bench bench_agent exposition_bench tavrel smdhost_runner ||
    { summary bench-smoke "build failed, see $log"; return 1; }
}
check_bench_smoke() {
  local log=$LOGS/bench-smoke.log
  if logged "$log" env TAVREL_SKIP_DEPS=1 TAVREL_BENCH_BUILD="$BENCH_BUILD" TAVREL_JOBS="$JOBS" \
    bash "$ROOT/scripts/bench.sh" --quick >/dev/null; then
    summary bench-smoke "every benchmark ran once (report: $BENCH_BUILD/results/report.md)"
  else
    summary bench-smoke "scripts/bench.sh --quick failed, see $log"
    return 1
  fi
}

build_armhf() {
  preset_build armhf armhf || return 1
  # The product must really be a 32-bit ARM object.
  local so
  so=$(find "$ROOT/build/armhf" -name tavrel.so -type f -print -quit)
  [ -n "$so" ] || { summary armhf "tavrel.so was not built"; return 1; }
  file -L "$so" | tee -a "$LOGS/armhf.log" | grep -q 'ELF 32-bit LSB shared object, ARM' ||
    { summary armhf "$so is not a 32-bit ARM shared object"; return 1; }
}
check_armhf() {
  local rc=0
  preset_test armhf armhf "$((TIMEOUT * 2))" || rc=1
  # What cmake --install gives to copy to a target, run under the emulator.
  check_install "$ROOT/build/armhf" 'ELF 32-bit LSB shared object, ARM' arm-linux-gnueabihf-nm \
    "$LOGS/armhf.log" qemu-arm -L /usr/arm-linux-gnueabihf \
    -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf:/lib/arm-linux-gnueabihf ||
    { summary armhf "install check failed, see $LOGS/armhf.log"; rc=1; }
  return "$rc"
}

# The plug-in and the stand-in host built from the extended host header set
# (tests/conformance/headers/extended: more host state, same virtuals),
# natively and for armhf, running the core, data-device, round and
# conformance tests (the presets pick the targets and tests).
build_extended_host() {
  local rc=0
  preset_build native-extended-host extended-host || rc=1
  preset_build armhf-extended-host extended-host || rc=1
  return "$rc"
}
check_extended_host() {
  local rc=0
  preset_test native-extended-host extended-host "$TIMEOUT" || rc=1
  preset_test armhf-extended-host extended-host "$((TIMEOUT * 2))" || rc=1
  return "$rc"
}

build_asan_ubsan() { preset_build asan-ubsan asan-ubsan; }
check_asan_ubsan() { preset_test asan-ubsan asan-ubsan "$((TIMEOUT * 2))"; }

build_tsan() { preset_build tsan tsan; }
check_tsan() { preset_test tsan tsan "$((TIMEOUT * 2))"; }

build_fuzz() { preset_build fuzz fuzz; }

# Each libFuzzer target for TAVREL_FUZZ_SECONDS (default 60) from its seed
# corpus in fuzz/corpus/<target> (copied into build/fuzz/corpus, where
# what a run finds is kept), TAVREL_FUZZ_JOBS (default 4) at a time; a
# crash, leak or sanitizer report fails. So does a coverage below the
# target's floor in fuzz/floors: libFuzzer's "INITED cov: X ft: Y" once the
# corpus is loaded, which does not depend on the machine's speed, so a
# build that lost its instrumentation fails here. The exposition written
# from every input of fuzz_exposition's corpus must pass promtool's check.
# Each target's output is in build/logs/fuzz-<target>.log.
check_fuzz() {
  local log=$LOGS/fuzz.log rc=0 target work seconds=${TAVREL_FUZZ_SECONDS:-60}
  local jobs=${TAVREL_FUZZ_JOBS:-4} bin=$ROOT/build/fuzz/fuzz
  local targets=(fuzz_decode fuzz_response fuzz_settings fuzz_dictionary fuzz_range_guard
    fuzz_config fuzz_since fuzz_exposition)
  local i cov ft floor_cov floor_ft execs flog
  declare -A status=() pid=()
  for ((i = 0; i < ${#targets[@]}; i += jobs)); do
    for target in "${targets[@]:i:jobs}"; do
      work=$ROOT/build/fuzz/corpus/$target
      mkdir -p "$work"
      cp -n "$ROOT/fuzz/corpus/$target"/* "$work"/ 2>/dev/null || true
      echo "+ $target -max_total_time=$seconds $work" | tee -a "$log"
      mkdir -p "$ROOT/build/fuzz/artifacts"
      "$bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$ROOT/build/fuzz/artifacts/$target-" "$work" </dev/null \
        >"$LOGS/fuzz-$target.log" 2>&1 &
      pid[$target]=$!
    done
    for target in "${targets[@]:i:jobs}"; do
      status[$target]=0
      wait "${pid[$target]}" || status[$target]=$?
    done
  done
  for target in "${targets[@]}"; do
    flog=$LOGS/fuzz-$target.log
    cat "$flog" >>"$log"
    read -r cov ft < <(sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' "$flog" | head -n 1)
    read -r floor_cov floor_ft < <(awk -v t="$target" '$1 == t {print $2, $3}' "$ROOT/fuzz/floors")
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$flog" | tail -n 1 | awk '{print $2}')
    if [ "${status[$target]}" != 0 ] || grep -q -E '^==[0-9]+==ERROR|^SUMMARY: |Test unit written to|^MS: ' "$flog" ||
      ! grep -q '^Done [0-9]* runs' "$flog"; then
      summary fuzz "$target: FAILED (see $flog)"
      tail -n 40 "$flog"
      rc=1
    elif [ -z "$cov" ] || [ -z "$floor_cov" ] || [ "$cov" -lt "$floor_cov" ] || [ "$ft" -lt "$floor_ft" ]; then
      summary fuzz "$target: FAILED: coverage after loading the corpus cov ${cov:-?} ft ${ft:-?}, floor cov ${floor_cov:-?} ft ${floor_ft:-?} (fuzz/floors)"
      rc=1
    else
      summary fuzz "$target: ${execs:-?} executions, no finding; INITED cov $cov ft $ft (floor $floor_cov $floor_ft)"
    fi
  done
  # promtool on the text written from each input of the exposition corpus.
  local out=$ROOT/build/fuzz/exposition bad=0 f
  rm -rf "$out" && mkdir -p "$out"
  TAVREL_EXPOSITION_DUMP=$out "$bin/fuzz_exposition" -runs=0 "$ROOT/build/fuzz/corpus/fuzz_exposition" \
    >>"$log" 2>&1 || bad=1
  for f in "$out"/*.prom; do
    [ -e "$f" ] || { bad=1; break; }
    promtool check metrics <"$f" >>"$log" 2>&1 || { echo "promtool refused $f" | tee -a "$log"; bad=1; }
  done
  if [ "$bad" = 0 ]; then
    summary fuzz "fuzz_exposition: promtool check metrics accepts all $(find "$out" -name '*.prom' | wc -l) outputs of its corpus"
  else
    summary fuzz "fuzz_exposition: promtool check metrics FAILED (see $log)"
    rc=1
  fi
  return "$rc"
}

# The Debian packages (scripts/packages.sh): built for amd64 and armhf, each
# from a copy of the tree; then lintian on both, the unpacked armhf runner
# and plug-in doing a round under qemu-arm, and the amd64 packages installed
# with apt into a fresh Debian 12 root that systemd-nspawn boots, where the
# unit runs for real. Each step's log is in build/packages/logs.
build_packages() {
  local log=$LOGS/packages.log
  : >"$log"
  logged "$log" bash "$ROOT/scripts/packages.sh" build "$ROOT/build/packages" ||
    { summary packages "$(grep -E '^packages: ' "$log")"; return 1; }
}
check_packages() {
  local log=$LOGS/packages.log rc=0
  logged "$log" bash "$ROOT/scripts/packages.sh" check "$ROOT/build/packages" || rc=1
  summary packages "$(grep -E '^packages: ' "$log")"
  return "$rc"
}

# The background lane: one stage's checks at a time.
LANE_STAGE=""
LANE_PID=""
LANE_START=0
declare -A STARTED=()

# Waits for the stage in the background lane and records its result.
lane_finish() {
  [ -n "$LANE_PID" ] || return 0
  local s=$LANE_STAGE rc=0
  wait "$LANE_PID" || rc=$?
  if [ "$rc" = 0 ]; then
    RESULT[$s]="passed ($((SECONDS - STARTED[$s])) s)"
  else
    RESULT[$s]="FAILED ($((SECONDS - STARTED[$s])) s)"
    echo "--- stage $s failed; the end of $LOGS/$s.checks.log:"
    tail -n 60 "$LOGS/$s.checks.log"
  fi
  echo "=== stage $s: ${RESULT[$s]} (checks $((SECONDS - LANE_START)) s)"
  LANE_PID=""
  LANE_STAGE=""
}

run_stage() {
  local name=$1 fn=${1//-/_} has_build=0 has_check=0
  declare -F "build_$fn" >/dev/null && has_build=1
  declare -F "check_$fn" >/dev/null && has_check=1
  if [ "$has_build" = 0 ] && [ "$has_check" = 0 ]; then
    echo "unknown stage: $name (known: ${ALL_STAGES[*]})" >&2
    RESULT[$name]=unknown
    return 1
  fi
  STARTED[$name]=$SECONDS
  if [ "$has_build" = 1 ]; then
    say "stage $name: build"
    # The lowest priority only while another stage's checks run.
    if ! (if [ -n "$LANE_PID" ]; then renice -n 19 -p "$BASHPID" >/dev/null; fi; "build_$fn"); then
      RESULT[$name]="FAILED ($((SECONDS - STARTED[$name])) s)"
      return 1
    fi
  fi
  if [ "$has_check" = 0 ]; then
    RESULT[$name]="passed ($((SECONDS - STARTED[$name])) s)"
    return 0
  fi
  lane_finish
  say "stage $name: checks (log: $LOGS/$name.checks.log)"
  LANE_STAGE=$name
  LANE_START=$SECONDS
  "check_$fn" >"$LOGS/$name.checks.log" 2>&1 &
  LANE_PID=$!
}

main() {
  local stages=("$@")
  [ "${#stages[@]}" -gt 0 ] || stages=("${ALL_STAGES[@]}")
  mkdir -p "$LOGS"

  if [ "${TAVREL_SKIP_DEPS:-0}" != 1 ]; then
    say "dependencies (scripts/deps.sh test)"
    if ! bash "$ROOT/scripts/deps.sh" test </dev/null 2>&1 | tee "$LOGS/deps.log"; then
      echo "scripts/deps.sh failed; see $LOGS/deps.log" >&2
      exit 1
    fi
  fi

  local s failed=0
  for s in "${stages[@]}"; do rm -f "$LOGS/$s.summary"; done
  for s in "${stages[@]}"; do
    run_stage "$s"
  done
  lane_finish

  say "summary"
  for s in "${stages[@]}"; do
    printf '%-14s %s\n' "$s" "${RESULT[$s]}"
    if [ -s "$LOGS/$s.summary" ]; then
      sed -e '/^$/d' -e 's/^/               /' "$LOGS/$s.summary"
    fi
    case ${RESULT[$s]} in passed*) ;; *) failed=1 ;; esac
  done
  exit "$failed"
}

main "$@"
