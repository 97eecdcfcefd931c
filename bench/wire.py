#!/usr/bin/env python3
"""Wire benchmark: what one exchange costs the runner when many thread-mode
devices sample at once, against the same with one device, in one run of
this script. Devices share no lock on the wire, so the CPU per exchange
should stay near the one-device figure and the rounds should keep the
sampler's pace (a round, then 5 s).

  wire.py --build DIR [--devices 2000] [--seconds 40] [--warmup 12]
          [--runner-cores 2-9] [--agent-cores 10-14] [--agents 4] [--base-port P]

The runner and the agents (bench_agent) run on separate cores (taskset
lists; keep cores 0 and 1 free for other timing). Every figure is measured
over the window from tick --warmup to tick --seconds - 1 of the runner's
progress lines. An exchange is one request the agents served; requests per
round are what the agents served between two commits of the one-device run
(their counts read with SIGUSR1 while the device pauses).
"""
import argparse
import json
import os
import re
import signal
import subprocess
import tempfile
import time

from scale import read_served, read_tick, served as served_so_far, stop


def task_stats(pid):
    """CPU seconds (schedstat) and context switches of the live threads."""
    cpu = 0
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return cpu / 1e9, switches


def run(args, k):
    agents = []
    for i in range(min(args.agents, k)):
        ports = ["--port", str(args.base_port + i)] if args.base_port else []
        p = subprocess.Popen(["taskset", "-c", args.agent_cores,
                              os.path.join(args.build, "bench", "bench_agent"),
                              "--seconds", str(args.seconds + 120)] + ports,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        address = p.stdout.readline().strip()
        if not address.startswith("127.0.0.1:"):
            raise SystemExit(f"wire.py: bench_agent did not start ({address!r})")
        agents.append((p, address))
    app = {"use_thread": "1", "community": "controller"}
    devices = [{"data_id": i + 1, "address": agents[i % len(agents)][1],
                "settings": {"appSetting": app}} for i in range(k)]
    config = {"plugin": os.path.abspath(os.path.join(args.build, "tavrel.so")),
              "tick_seconds": 1, "ticks": args.seconds, "devices": devices}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(config, f)
        path = f.name
    runner = subprocess.Popen(["taskset", "-c", args.runner_cores,
                               os.path.join(args.build, "smdhost"), path, "--quiet"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    start = end = None
    committed = 0
    snapshots = []  # (rounds committed, requests served, when) while no round runs
    failures = 0
    kinds = {}
    for line in runner.stderr:
        if line.startswith("tavrel: "):
            failures += 1
            kind = re.sub(r"[0-9.:]+", "N", line.strip())
            kinds[kind] = kinds.get(kind, 0) + 1
        t = read_tick(line, "wire.py")
        if t is None:
            continue
        tick, before, committed = t["tick"], committed, t["committed"]
        # One device pauses 5 s after each commit, and a tick line comes
        # within 1 s of it: the agents' count then holds whole rounds only.
        if k == 1 and committed > before:
            snapshots.append((committed, served_so_far(agents), time.monotonic()))
        if tick == args.warmup:
            start = (time.monotonic(), *task_stats(runner.pid), committed,
                     [task_stats(p.pid)[0] for p, _ in agents])
        if tick == args.seconds - 1:
            end = (time.monotonic(), *task_stats(runner.pid), committed,
                   [task_stats(p.pid)[0] for p, _ in agents])
    runner.wait()
    os.unlink(path)
    served = 0
    for p, address in agents:
        stop(p)
        lines = p.stderr.read().splitlines()
        served += read_served(lines[-1] if lines else "", address)
    if start is None or end is None:
        raise SystemExit(f"wire.py: K={k}: the runner did not reach tick {args.seconds - 1}")
    window = end[0] - start[0]
    # Each agent serves on one thread: near 100 % of a core it is the limit.
    agent_busy = [(b - a) / window for a, b in zip(start[4], end[4])]
    return {"k": k, "window": window, "cpu": end[1] - start[1],
            "switches": end[2] - start[2], "rounds": end[3] - start[3],
            "agents": len(agents), "agent_busy": agent_busy,
            "served": served, "committed": committed, "snapshots": snapshots, "failures": failures, "kinds": kinds}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--devices", type=int, default=2000)
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--warmup", type=int, default=12)
    ap.add_argument("--runner-cores", default="2-9")
    ap.add_argument("--agent-cores", default="10-14")
    ap.add_argument("--agents", type=int, default=4)
    ap.add_argument("--base-port", type=int, default=None)  # agent i on P+i
    args = ap.parse_args()
    if args.seconds < args.warmup + 10:
        raise SystemExit("wire.py: --seconds must exceed --warmup by at least 10")
    one = run(args, 1)
    many = run(args, args.devices)
    snaps = one["snapshots"]
    if len(snaps) < 2:
        raise SystemExit("wire.py: the one-device run committed fewer than two rounds")
    per_round = (snaps[-1][1] - snaps[0][1]) / (snaps[-1][0] - snaps[0][0])
    # The one device's period is its round plus the 5 s pause (commits
    # are seen to within a tick, so this is rough on a short run).
    round_s = max(0.0, (snaps[-1][2] - snaps[0][2]) / (snaps[-1][0] - snaps[0][0]) - 5)
    print(f"Thread mode, default request shape; runner on cores {args.runner_cores}, "
          f"{args.agents} agents on cores {args.agent_cores}; window tick {args.warmup} to "
          f"{args.seconds - 1}; {per_round:.1f} requests per round.\n")
    print("| devices | window s | rounds | rounds/s | wanted rounds/s | CPU s "
          "| CPU us per exchange | context switches per exchange | failure lines "
          "| agents | agents' CPU, % of one core: busiest, all |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    rows = []
    for r in (one, many):
        exchanges = r["rounds"] * per_round
        wanted = 0.9 * r["k"] / (5 + round_s)
        r["us"] = r["cpu"] / exchanges * 1e6 if exchanges else float("nan")
        rows.append(r)
        print(f"| {r['k']} | {r['window']:.1f} | {r['rounds']} | {r['rounds'] / r['window']:.1f} "
              f"| {wanted:.1f} | {r['cpu']:.2f} | {r['us']:.1f} "
              f"| {r['switches'] / exchanges if exchanges else float('nan'):.2f} "
              f"| {r['failures']} | {r['agents']} | {100 * max(r['agent_busy']):.0f}, "
              f"{100 * sum(r['agent_busy']):.0f} |")
    for r in rows:
        for kind, n in sorted(r["kinds"].items(), key=lambda x: -x[1])[:3]:
            print(f"\n{r['k']} devices: {n} x `{kind}`")
    print(f"\nCPU per exchange, {args.devices} devices against one: "
          f"{rows[1]['us'] / rows[0]['us']:.2f}x (one device's round {round_s * 1e3:.0f} ms)")


if __name__ == "__main__":
    main()
