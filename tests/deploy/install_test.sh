#!/usr/bin/env bash
# cmake --install of a build into a folder of the test's own, then what an
# operator finds there: the unit passes systemd-analyze verify (which also
# checks that ExecStart's program exists and that its man page is found),
# the man page renders without warnings and names every option of the help,
# and the examples name the installed plug-in.
#   install_test.sh BUILD_DIR RUNNER EMULATOR   (EMULATOR: words joined by '|', or empty)
set -uo pipefail
build=$1
runner=$2
IFS='|' read -r -a emulator <<<"$3"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/usr
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "cmake --install"; }
unit=$prefix/lib/systemd/system/smdhost@.service
man=$prefix/share/man/man1/smdhost.1
examples=$prefix/share/doc/tavrel/examples
for f in "$prefix/bin/smdhost" "$prefix/lib/tavrel/tavrel.so" "$unit" "$man" \
  "$examples/site.json" "$examples/demo.json" "$examples/ini/103.ini" \
  "$examples/prometheus/prometheus.yml" "$examples/prometheus/tavrel-rules.yml" \
  "$examples/prometheus/alertmanager.yml" "$examples/prometheus/agent.yml" \
  "$examples/prometheus/central.yml" \
  "$examples/systemd/credentials.conf" "$prefix/share/doc/tavrel/README.md"; do
  [ -e "$f" ] || fail "not installed: ${f#"$tmp"/}"
done

grep -qx "ExecStart=$prefix/bin/smdhost run /etc/tavrel/%i.json --history /var/lib/tavrel/%i/history.db --control-socket /run/smdhost-%i/control \$SMDHOST_OPTIONS" "$unit" ||
  fail "ExecStart does not name the installed runner: $(grep ExecStart "$unit")"
# A reload asks the runner itself, through the installed runner: no kill(1).
grep -qx "ExecReload=$prefix/bin/smdhost reload --socket /run/smdhost-%i/control" "$unit" ||
  fail "ExecReload does not ask the installed runner: $(grep ExecReload "$unit")"
# verify reads the template through an instance; MANPATH lets it find the page.
verify() { (cd "$tmp" && MANPATH=$prefix/share/man systemd-analyze verify "$prefix/lib/systemd/system/smdhost@site.service" 2>&1); }
out=$(verify) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify said: $out"
# The same check refuses a tree without the runner.
mv "$prefix/bin/smdhost" "$prefix/bin/smdhost.away"
out=$(verify) && fail "systemd-analyze verify passed without the runner"
grep -q "is not executable" <<<"$out" || fail "verify without the runner said: $out"
mv "$prefix/bin/smdhost.away" "$prefix/bin/smdhost"

warnings=$(groff -man -Tutf8 -ww -z "$man" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the man page: $warnings"
page=$(MANWIDTH=200 man -l "$man" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')
for command in run history fields check reload; do
  help=$("${emulator[@]}" "$runner" help "$command") || fail "smdhost help $command"
  while read -r option; do
    grep -qF -- "$option" <<<"$page" || fail "the man page lacks \"$option\" of smdhost help $command"
  done < <(grep -E '^  -' <<<"$help" | sed -E 's/^  //; s/  +.*//')
  grep -q "^smdhost $command\$" <<<"$page" || fail "the man page has no section smdhost $command"
done

for config in "$examples"/*.json; do
  plugin=$(sed -n 's/.*"plugin": "\([^"]*\)".*/\1/p' "$config")
  case $plugin in "$prefix"/lib*/tavrel/tavrel.so) ;; *) fail "${config##*/} names plugin $plugin" ;; esac
  [ -e "$plugin" ] || fail "${config##*/}: $plugin is not installed"
done
echo "install: unit verified, man page renders with every option, examples name the installed plug-in"
