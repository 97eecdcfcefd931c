#!/usr/bin/env bash
# The fresh-system check: what a new user gets on a new Debian 12 machine.
# Builds a minimal Debian 12 root with debootstrap, clones the checkout's
# HEAD into root's home inside it, and there runs the README's demo command
# (the alarm must be raised and cleared), then scripts/deps.sh test,
# configures every preset and checks that every program the tests run is
# present. A second minimal root gets only the runtime packages
# (deps.sh runtime) and the demo build's installed tree, and its installed
# runner does one round with its installed plug-in against a simulator
# started outside it.
#
#   bash scripts/fresh.sh [WORK]      (as root; WORK defaults to build/fresh)
#
# Every run makes its roots anew and removes them when it passed; a failed
# run leaves them in WORK for a look, and the next run removes them. The
# mirror is the one this machine's apt sources name for bookworm. Each step's
# output is in WORK/<step>.log; a failed step prints its first error line.
# Environment: TAVREL_JOBS sets the build parallelism inside the root.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
ROOT=$PWD
WORK=${1:-$ROOT/build/fresh}
JOBS=${TAVREL_JOBS:-$(nproc)}

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=TAVREL_JOBS bash "$0" "$@"
fi

# The roots' mounts (/proc, /dev) live in a mount namespace of this run's
# own: they end with it, whatever happens, and no removal can reach through
# them into the machine's own /dev. Inside a chroot "/" is no mount point
# and cannot be made private; the mounts are then the machine's, and the
# exit trap leaves them (release_root checks before anything is removed).
if [ -z "${TAVREL_FRESH_NAMESPACE:-}" ]; then
  if unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private env TAVREL_FRESH_NAMESPACE=1 bash "$0" "$@"
  fi
  TAVREL_FRESH_NAMESPACE=none
fi

DEMO_ROOT=$WORK/demo-root
RUNTIME_ROOT=$WORK/runtime-root
SUITE=bookworm

say() { printf 'fresh: %s\n' "$*"; }

# The first line of a log that says what went wrong, else its last line.
first_error() {
  grep -m1 -iE '(^|[^a-z])(e:|error|fatal|failed|not found|cannot|missing|unable|no such)' "$1" ||
    tail -n 1 "$1"
}

# step NAME COMMAND...: runs a step with its output in WORK/NAME.log.
step() {
  local name=$1 start=$SECONDS
  shift
  if "$@" >"$WORK/$name.log" 2>&1 </dev/null; then
    say "$name: done ($((SECONDS - start)) s)"
    return 0
  fi
  say "$name: FAILED ($((SECONDS - start)) s): $(first_error "$WORK/$name.log")"
  say "  (log: $WORK/$name.log)"
  return 1
}

# The apt sources of this machine that serve bookworm and its updates, as
# deb822 paragraphs for the roots: the same mirror, no host named here.
debian_sources() {
  local f
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && cat "$f" && echo
    done
  } | awk -v suite="$SUITE" '
    function flush() {
      if (uris != "" && types ~ /(^| )deb( |$)/ && suites ~ ("(^| )" suite "(-[a-z]+)?( |$)")) {
        printf "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n", uris, suites
        printf "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
      }
      types = uris = suites = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
    END { flush() }'
  if [ -f /etc/apt/sources.list ]; then
    awk -v suite="$SUITE" '$1 == "deb" {
        i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) ~ ("^" suite "(-[a-z]+)?$"))
          printf "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n", $i, $(i + 1)
      }' /etc/apt/sources.list
  fi
}

# The mirror of the bookworm release itself, for debootstrap.
release_mirror() {
  awk -v suite="$SUITE" '
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) { print uri; exit } }' <<<"$SOURCES"
}

# make_root DIR: a minimal root with this machine's sources, DNS and mounts.
make_root() {
  local dir=$1
  debootstrap --variant=minbase "$SUITE" "$dir" "$MIRROR" || return 1
  rm -f "$dir/etc/apt/sources.list"
  printf '%s\n' "$SOURCES" >"$dir/etc/apt/sources.list.d/debian.sources"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
  mount -t proc proc "$dir/proc"
  mount --rbind /dev "$dir/dev"
  mount --make-rslave "$dir/dev"
}

# in_root DIR COMMAND...: runs a command in a root as its root user, with a
# login's plain environment and nothing of this machine's.
in_root() {
  local dir=$1
  shift
  chroot "$dir" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TAVREL_JOBS="$JOBS" "$@"
}

# Ends what still runs in a root (a simulator a failed demo left), then
# leaves its mounts.
release_root() {
  local dir=$1 proc
  [ -d "$dir" ] || return 0
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$dir" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  umount -R "$dir/dev" 2>/dev/null
  umount "$dir/proc" 2>/dev/null
  if findmnt -rn -o TARGET | grep -qF "$dir/"; then
    say "a mount under $dir is still there; not removing it"
    return 1
  fi
}

remove_roots() {
  release_root "$DEMO_ROOT" && release_root "$RUNTIME_ROOT" &&
    rm -rf "$DEMO_ROOT" "$RUNTIME_ROOT"
}

# The demo, on a root that has nothing but what it installs itself. Its
# configuration then found no test tool, which would not be there anyway:
# a search that the demo makes leaves its result in the cache.
demo_in_root() {
  local cache=$DEMO_ROOT/root/tavrel/build/demo/CMakeCache.txt bad
  in_root "$DEMO_ROOT" bash -c 'cd /root/tavrel && bash scripts/demo.sh' || return 1
  grep -qE '^alarm raised [1-9][0-9]* time\(s\), cleared [1-9][0-9]* time\(s\)' "$WORK/demo.log" ||
    { echo "error: the demo did not report an alarm raised and cleared"; return 1; }
  bad=$(grep -E '^(GTest|GMock|benchmark)_DIR|^TAVREL_(VALGRIND|QEMU_ARM)|^CMAKE_CXX_COMPILER:.*(clang|arm-linux)' "$cache")
  [ -z "$bad" ] || { echo "error: the demo's configuration looked up $bad"; return 1; }
}

test_deps_in_root() {
  in_root "$DEMO_ROOT" bash -c 'cd /root/tavrel && bash scripts/deps.sh test &&
    bash scripts/deps.sh --check test'
}

# Every configure preset of the project, two at a time.
presets_in_root() {
  local presets preset rc=0
  mapfile -t presets < <(in_root "$DEMO_ROOT" bash -c 'cd /root/tavrel && cmake --list-presets' |
    sed -n 's/^  "\([^"]*\)".*/\1/p')
  [ "${#presets[@]}" -gt 0 ] || { echo "error: no configure presets listed"; return 1; }
  echo "presets: ${presets[*]}"
  for preset in "${presets[@]}"; do
    in_root "$DEMO_ROOT" bash -c "cd /root/tavrel && cmake --preset '$preset' -B 'build/fresh-$preset'" \
      >"$WORK/preset-$preset.log" 2>&1 &
    if [ "$(jobs -rp | wc -l)" -ge 2 ]; then wait -n || rc=1; fi
  done
  while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || rc=1; done
  for preset in "${presets[@]}"; do
    if ! grep -q '^-- Build files have been written to' "$WORK/preset-$preset.log"; then
      echo "error: preset $preset: $(first_error "$WORK/preset-$preset.log")"
      rc=1
    fi
  done
  return "$rc"
}

runtime_root_ready() {
  wait "$RUNTIME_PID" || { cat "$WORK/runtime-debootstrap.log"; return 1; }
  cp "$ROOT/scripts/deps.sh" "$RUNTIME_ROOT/tmp/deps.sh"
  in_root "$RUNTIME_ROOT" bash /tmp/deps.sh runtime
}

# The demo build's installed tree (cmake --install --strip), alone in the
# runtime root, does a round.
installed_round() {
  local address rc=0 sim_state=$WORK/sim
  in_root "$DEMO_ROOT" cmake --install /root/tavrel/build/demo --prefix /opt/tavrel --strip || return 1
  cp -a "$DEMO_ROOT/opt/tavrel" "$RUNTIME_ROOT/opt/tavrel"
  # What a host loads: a stripped x86-64 object exporting exactly its two
  # symbols (read with this machine's file and nm: the roots have neither).
  local so=$RUNTIME_ROOT/opt/tavrel/lib/tavrel/tavrel.so exported
  file -L "$so" | grep -q 'ELF 64-bit LSB shared object, x86-64.*, stripped' ||
    { echo "error: $(file -L "$so") is not a stripped x86-64 object"; return 1; }
  exported=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort | tr '\n' ' ')
  [ "$exported" = "get_providers tavrel_snmp_layout_marker " ] ||
    { echo "error: tavrel.so exports $exported, not exactly get_providers and tavrel_snmp_layout_marker"; return 1; }
  address=$(bash "$ROOT/sim/start.sh" --state-dir "$sim_state" --community controller) || return 1
  cat >"$RUNTIME_ROOT/tmp/round.json" <<JSON
{"plugin": "/opt/tavrel/lib/tavrel/tavrel.so", "tick_seconds": 1, "ticks": 1,
 "devices": [{"data_id": 7, "address": "$address",
              "settings": {"appSetting": {"community": "controller"}}}]}
JSON
  in_root "$RUNTIME_ROOT" bash -c 'cd / && /opt/tavrel/bin/smdhost /tmp/round.json --ticks 1' || rc=1
  bash "$ROOT/sim/stop.sh" --state-dir "$sim_state" >/dev/null 2>&1
  [ "$rc" = 0 ] || return 1
  grep -q 'TVR-9000 Controller' "$WORK/installed-round.log" ||
    { echo "error: the installed runner's round did not show the controller's record"; return 1; }
}

main() {
  local start=$SECONDS head
  mkdir -p "$WORK"
  remove_roots || return 1
  trap 'release_root "$DEMO_ROOT"; release_root "$RUNTIME_ROOT"' EXIT
  command -v debootstrap >/dev/null || { say "debootstrap missing: run scripts/deps.sh fresh"; return 1; }
  SOURCES=$(debian_sources)
  MIRROR=$(release_mirror)
  [ -n "$MIRROR" ] || { say "no apt source of this machine serves $SUITE"; return 1; }
  head=$(git -C "$ROOT" rev-parse HEAD) || { say "$ROOT is not a git checkout"; return 1; }
  say "commit $head, mirror from this machine's apt sources, $JOBS build jobs"

  # The runtime root is made while the demo root works.
  make_root "$RUNTIME_ROOT" >"$WORK/runtime-debootstrap.log" 2>&1 </dev/null &
  RUNTIME_PID=$!

  step demo-debootstrap make_root "$DEMO_ROOT" || return 1
  step clone git clone -q --no-hardlinks "$ROOT" "$DEMO_ROOT/root/tavrel" || return 1
  step checkout git -C "$DEMO_ROOT/root/tavrel" checkout -q --detach "$head" || return 1
  step demo demo_in_root || return 1
  step test-deps test_deps_in_root || return 1
  step presets presets_in_root || return 1
  step runtime-root runtime_root_ready || return 1
  step installed-round installed_round || return 1
  say "passed in $((SECONDS - start)) s"
  remove_roots
}

main
