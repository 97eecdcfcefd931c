#!/usr/bin/env bash
# shellcheck disable=SC2317  # stage functions are called through "$fn"
# The project's test command. On a fresh Debian 12 machine (as root, or as a
# user with sudo) it installs what the project needs, builds the native and
# the armhf configurations, runs the whole test suite natively, under
# qemu-arm, with AddressSanitizer + UndefinedBehaviorSanitizer and with
# ThreadSanitizer, runs the core and round tests against a second host header
# set (natively and under qemu-arm), and runs each fuzz target for a bounded
# time.
#
#   bash scripts/test.sh                  every stage
#   bash scripts/test.sh native armhf     only the stages named
#
# Environment:
#   TAVREL_JOBS          parallel build jobs (default: nproc)
#   TAVREL_TEST_TIMEOUT  seconds each test may take (default: 300, x2 under qemu)
#   TAVREL_CTEST_JOBS    tests run at once (default: 1)
#   TAVREL_SKIP_DEPS=1   do not run scripts/deps.sh
#
# Every stage runs even when an earlier one failed; the script ends with one
# summary line per stage and exits non-zero when any stage failed. Full logs
# are in build/logs/<stage>.log.
#
# A stage is a function stage_<name> (dashes become underscores) that returns
# non-zero on failure; to add one, write the function and append its name to
# ALL_STAGES.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
ROOT=$PWD

ALL_STAGES=(native armhf extended-host asan-ubsan tsan fuzz)
JOBS=${TAVREL_JOBS:-$(nproc)}
TIMEOUT=${TAVREL_TEST_TIMEOUT:-300}
CTEST_JOBS=${TAVREL_CTEST_JOBS:-1}
LOGS=$ROOT/build/logs

declare -A RESULT=()
declare -A SUMMARY=()

say() { printf '\n=== %s\n' "$*"; }

# Runs a command with its output on the terminal and appended to a log.
logged() {
  local log=$1
  shift
  echo "+ $*" | tee -a "$log"
  "$@" </dev/null 2>&1 | tee -a "$log"
  return "${PIPESTATUS[0]}"
}

# configure + build + ctest of one preset; $2 is the per-test timeout.
preset_cycle() {
  local preset=$1 timeout=$2 log=$LOGS/$1.log rc=0
  : >"$log"
  if ! logged "$log" cmake --preset "$preset"; then
    SUMMARY[$preset]="configure failed, see $log"
    return 1
  fi
  if ! logged "$log" cmake --build --preset "$preset" --parallel "$JOBS"; then
    SUMMARY[$preset]="build failed, see $log"
    return 1
  fi
  logged "$log" ctest --preset "$preset" --output-on-failure --timeout "$timeout" \
    --parallel "$CTEST_JOBS" || rc=1
  # ctest's own summary: "N% tests passed, M tests failed out of K" and the
  # list of failed tests, kept for the end of the run.
  SUMMARY[$preset]=$(sed -n -e '/tests passed, .* failed out of/p' \
    -e '/^The following tests FAILED:/,/^Errors while running CTest/p' \
    -e '/^No tests were found/p' "$log")
  return "$rc"
}

stage_native() {
  preset_cycle native "$TIMEOUT"
}

stage_armhf() {
  preset_cycle armhf "$((TIMEOUT * 2))" || return 1
  # The product must really be a 32-bit ARM object.
  local so
  so=$(find "$ROOT/build/armhf" -name tavrel.so -type f -print -quit)
  if [ -z "$so" ]; then
    echo "armhf: tavrel.so was not built" | tee -a "$LOGS/armhf.log"
    return 1
  fi
  file -L "$so" | tee -a "$LOGS/armhf.log" | grep -q 'ELF 32-bit LSB shared object, ARM' ||
    { echo "armhf: $so is not a 32-bit ARM shared object"; return 1; }
}

# The plug-in and the stand-in host built from the extended host header set
# (tests/conformance/headers/extended: more host state, same virtuals),
# natively and for armhf, running the core, data-device, round and
# conformance tests (the presets pick the targets and tests).
stage_extended_host() {
  local rc=0 native armhf
  preset_cycle native-extended-host "$TIMEOUT" || rc=1
  native=${SUMMARY[native-extended-host]:-}
  preset_cycle armhf-extended-host "$((TIMEOUT * 2))" || rc=1
  armhf=${SUMMARY[armhf-extended-host]:-}
  SUMMARY[extended-host]="native: ${native}"$'\n'"armhf: ${armhf}"
  return "$rc"
}

stage_asan_ubsan() {
  preset_cycle asan-ubsan "$((TIMEOUT * 2))"
}

stage_tsan() {
  preset_cycle tsan "$((TIMEOUT * 2))"
}

# Each libFuzzer target for TAVREL_FUZZ_SECONDS (default 60) from its seed
# corpus in fuzz/corpus/<target>; a crash, leak or sanitizer report fails.
stage_fuzz() {
  local log=$LOGS/fuzz.log rc=0 target work seconds=${TAVREL_FUZZ_SECONDS:-60}
  : >"$log"
  logged "$log" cmake --preset fuzz || return 1
  logged "$log" cmake --build --preset fuzz --parallel "$JOBS" || return 1
  SUMMARY[fuzz]=""
  for target in fuzz_decode fuzz_response fuzz_settings fuzz_dictionary; do
    work=$ROOT/build/fuzz/corpus/$target
    mkdir -p "$work"
    cp -n "$ROOT/fuzz/corpus/$target"/* "$work"/ 2>/dev/null || true
    if logged "$log" "$ROOT/build/fuzz/fuzz/$target" -max_total_time="$seconds" \
      -print_final_stats=1 -close_fd_mask=3 -verbosity=0 "$work"; then
      SUMMARY[fuzz]+="$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" |
        tail -n 1 | awk '{print $2}') executions, no finding"$'\n'
    else
      SUMMARY[fuzz]+="$target: FAILED (see $log)"$'\n'
      rc=1
    fi
  done
  return "$rc"
}

run_stage() {
  local name=$1 fn=stage_${1//-/_}
  if ! declare -F "$fn" >/dev/null; then
    echo "unknown stage: $name (known: ${ALL_STAGES[*]})" >&2
    RESULT[$name]=unknown
    return 1
  fi
  say "stage $name"
  local start=$SECONDS
  if "$fn"; then
    RESULT[$name]="passed ($((SECONDS - start)) s)"
  else
    RESULT[$name]="FAILED ($((SECONDS - start)) s)"
  fi
}

main() {
  local stages=("$@")
  [ "${#stages[@]}" -gt 0 ] || stages=("${ALL_STAGES[@]}")
  mkdir -p "$LOGS"

  if [ "${TAVREL_SKIP_DEPS:-0}" != 1 ]; then
    say "dependencies (scripts/deps.sh)"
    if ! bash "$ROOT/scripts/deps.sh" </dev/null 2>&1 | tee "$LOGS/deps.log"; then
      echo "scripts/deps.sh failed; see $LOGS/deps.log" >&2
      exit 1
    fi
  fi

  local s failed=0
  for s in "${stages[@]}"; do
    run_stage "$s"
  done

  say "summary"
  for s in "${stages[@]}"; do
    printf '%-12s %s\n' "$s" "${RESULT[$s]}"
    if [ -n "${SUMMARY[$s]:-}" ]; then
      printf '%s\n' "${SUMMARY[$s]}" | sed 's/^/             /'
    fi
    case ${RESULT[$s]} in passed*) ;; *) failed=1 ;; esac
  done
  exit "$failed"
}

main "$@"
