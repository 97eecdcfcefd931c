#!/usr/bin/env python3
"""Journal benchmark: how many lines a minute the runner writes to standard
output and standard error (what a journal stores under systemd) for many
thread-mode devices in steady state, with the options the shipped unit
passes and, for comparison, with every record printed.

  journal.py --build DIR [--devices 100] [--seconds 100] [--warmup 40]

The options are read from packaging/systemd/smdhost@.service.in (its
SMDHOST_OPTIONS line) so the figure follows the unit. The devices sample
the simulator (sim/start.sh, profile "controller"); lines are counted from
--warmup seconds after the start to the stop (the stop's lines and the end
summary are left out), and scaled to a minute. Prints
a Markdown table.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def unit_options():
    with open(os.path.join(ROOT, "packaging/systemd/smdhost@.service.in")) as f:
        for line in f:
            m = re.match(r'^Environment="SMDHOST_OPTIONS=(.*)"$', line.strip())
            if m:
                return shlex.split(m.group(1))
    raise SystemExit("journal.py: the unit has no SMDHOST_OPTIONS line")


def count_lines(build, config, options, seconds, warmup):
    """Lines on stdout and stderr after warmup, per minute."""
    # Port 0: the unit's fixed metrics port may be taken on this machine.
    options = ["127.0.0.1:0" if o == "127.0.0.1:9464" else o for o in options]
    runner = subprocess.Popen([os.path.join(build, "smdhost"), config] + options,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    start = time.monotonic()
    counted = {"stdout": 0, "stderr": 0}
    samples = {"stdout": [], "stderr": []}
    stopping = threading.Event()  # the stop's own lines and the summary are no steady state

    def read(name, stream):
        for line in stream:
            if time.monotonic() - start >= warmup and not stopping.is_set():
                counted[name] += 1
                if len(samples[name]) < 3:
                    samples[name].append(line.rstrip("\n")[:160])

    readers = [threading.Thread(target=read, args=(n, s))
               for n, s in (("stdout", runner.stdout), ("stderr", runner.stderr))]
    for r in readers:
        r.start()
    time.sleep(seconds)
    stopping.set()
    runner.terminate()
    runner.wait(timeout=120)
    for r in readers:
        r.join()
    minutes = (seconds - warmup) / 60.0
    return {k: v / minutes for k, v in counted.items()}, samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--seconds", type=int, default=100)
    parser.add_argument("--warmup", type=int, default=40)
    args = parser.parse_args()

    state = tempfile.mkdtemp(prefix="tavrel-journal-")
    address = subprocess.run([os.path.join(ROOT, "sim/start.sh"), "--state-dir", state,
                              "--community", "controller"],
                             check=True, capture_output=True, text=True).stdout.strip()
    try:
        app = {"use_thread": "1", "community": "controller"}
        devices = [{"data_id": i + 1, "address": address, "settings": {"appSetting": app}}
                   for i in range(args.devices)]
        config = os.path.join(state, "journal.json")
        with open(config, "w") as f:
            json.dump({"plugin": os.path.abspath(os.path.join(args.build, "tavrel.so")),
                       "tick_seconds": 5, "devices": devices}, f)
        unit = unit_options()
        runs = [("the unit's: " + " ".join(unit), unit),
                ("every record (--records all, progress lines)",
                 [o for o in unit if o not in ("--no-progress",)] + ["--records", "all"])]
        print(f"{args.devices} thread-mode devices, lines a minute from {args.warmup} s "
              f"to {args.seconds} s\n")
        print("| options | stdout | stderr | total |")
        print("|---|---:|---:|---:|")
        for name, options in runs:
            rates, samples = count_lines(args.build, config, options, args.seconds, args.warmup)
            print(f"| {name} | {rates['stdout']:.1f} | {rates['stderr']:.1f} | "
                  f"{rates['stdout'] + rates['stderr']:.1f} |")
            for stream, lines in samples.items():
                for line in lines:
                    print(f"  <!-- {stream}: {line} -->")
    finally:
        subprocess.run([os.path.join(ROOT, "sim/stop.sh"), "--state-dir", state], check=False,
                       capture_output=True)


if __name__ == "__main__":
    main()
