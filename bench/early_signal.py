#!/usr/bin/env python3
"""How many runner processes an early SIGHUP ends.

Starts `smdhost CONFIG` RUNS times for each delay and sends SIGHUP DELAY
microseconds after the exec returned (Popen returns then, before the
dynamic loader has mapped anything; the parent sleeps, which adds the
timer's slack of about 50-100 us to each delay but 0). A run that the signal ended counts as dead; one that ran to its
end, with a reload or not, as alive.

    bench/early_signal.py --runner build/native/smdhost --config run.json \
        [--delays 0,100,500,1000,2000] [--runs 50]

The configuration should make a short run (a device, two ticks of 0.05 s).
Prints one line per delay: the delay, runs, deaths by SIGHUP, other ends.
"""
import argparse
import signal
import subprocess
import sys
import time


def one_run(argv, delay_us):
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    # A sleep, not a spin: a parent spinning on the child's CPU keeps the
    # child from running for a time slice, which would measure the scheduler.
    if delay_us > 0:
        time.sleep(delay_us / 1e6)
    child.send_signal(signal.SIGHUP)
    return child.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--delays", default="0,100,500,1000,2000",
                        help="microseconds after the exec, comma separated")
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    argv = [args.runner, args.config]
    print("delay_us runs died_by_sighup other_status")
    total_dead = 0
    for delay in (int(d) for d in args.delays.split(",")):
        dead = 0
        other = {}
        for _ in range(args.runs):
            status = one_run(argv, delay)
            if status == -signal.SIGHUP:
                dead += 1
            elif status != 0:
                other[status] = other.get(status, 0) + 1
        total_dead += dead
        print(f"{delay} {args.runs} {dead} {other or '-'}")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
