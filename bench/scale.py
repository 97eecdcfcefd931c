#!/usr/bin/env python3
"""Scale benchmark: K devices in thread mode in one stand-in host runner
process, against fast local agents (bench_agent), for a bounded time per K.

Reports for each K the runner's CPU time per committed round, its CPU share
of one core, rounds per second and its resident memory, all measured over a
window that starts after every device has had time for its first round;
then it sends SIGTERM and reports how long the runner took to exit, its
devices busy with their rounds.

  scale.py --build DIR [--counts 1,10,100,500] [--seconds 40] [--warmup 8]
           [--non-repeaters N] [--runner-cpus LIST] [--agent-cpus LIST] [--agents N]

--non-repeaters sets appSetting.non_repeaters of every device (default:
not set, so the default request shape). --runner-cpus and --agent-cpus pin
the runner and the agents (taskset lists, e.g. 2-8 and 9-14). --agents
sets how many agents serve each K (default: one per 50 devices, 1 to 8).

A progress line of the runner that it cannot read ends it with an error:
a changed format must not pass as a run without figures.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

# "smdhost: tick 6/40: devices 32, up 20, down 12, lost 2, rounds committed 22"
# (", failed rounds N" follows when a device runs in tick mode).
TICK_PREFIX = "smdhost: tick "
TICK = re.compile(r"^smdhost: tick (\d+)(?:/\d+)?: devices (\d+), up (\d+), down (\d+), "
                  r"lost (\d+), rounds committed (\d+)(?:, failed rounds \d+)?$")


def read_tick(line, who):
    """The figures of a progress line, None for any other line; exits when a
    line that starts like a progress line does not read as one."""
    if not line.startswith(TICK_PREFIX):
        return None
    m = TICK.match(line.rstrip("\n"))
    if not m:
        raise SystemExit(f"{who}: cannot read the runner's progress line: {line.rstrip()!r}")
    tick, devices, up, down, lost, committed = (int(g) for g in m.groups())
    return {"tick": tick, "devices": devices, "up": up, "down": down, "lost": lost,
            "committed": committed}


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus else []) + argv
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """CPU time of the process's live threads, in nanosecond resolution
    (schedstat); the runner's threads live through the whole window."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (FileNotFoundError, ProcessLookupError):
        pass
    with open(f"/proc/{pid}/stat") as f:  # tick resolution
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(value.split()[0])
    return out


def start_agents(build, count, seconds, cpus=None):
    agents = []
    for _ in range(count):
        p = subprocess.Popen(pinned(cpus, [os.path.join(build, "bench", "bench_agent"),
                                           "--seconds", str(seconds)]),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = p.stdout.readline().strip()
        if not address.startswith("127.0.0.1:"):
            raise SystemExit(f"scale.py: bench_agent did not start ({address!r})")
        agents.append((p, address))
    return agents


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run_k(build, k, seconds, warmup, agents_for, non_repeaters, runner_cpus, agent_cpus):
    n_agents = agents_for(k)
    agents = start_agents(build, n_agents, seconds + 120, agent_cpus)
    try:
        app = {"use_thread": "1", "community": "controller"}
        if non_repeaters is not None:
            app["non_repeaters"] = str(non_repeaters)
        devices = [{"data_id": i + 1, "address": agents[i % n_agents][1],
                    "settings": {"appSetting": app}} for i in range(k)]
        # No tick limit: the run ends with SIGTERM, as a service's does.
        config = {"plugin": os.path.abspath(os.path.join(build, "tavrel.so")),
                  "tick_seconds": 1, "devices": devices}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(config, f)
            config_path = f.name
        runner = subprocess.Popen(
            pinned(runner_cpus, [os.path.join(build, "smdhost"), config_path, "--json",
                                 "--fields", "oid_7_1_3_1_1_0"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        start = end = None
        signalled = None
        last = None
        walk_failures = 0
        deadline = time.monotonic() + seconds + 60
        for line in runner.stderr:
            if "SNMP walk failed" in line or "did not advance" in line:
                walk_failures += 1
            t = read_tick(line, "scale.py")
            if t is None:
                if time.monotonic() > deadline and signalled is None:
                    break
                continue
            if t["devices"] != k:
                raise SystemExit(f"scale.py: K={k}: the runner reports {t['devices']} devices")
            last = t
            if t["tick"] == warmup:
                start = (time.monotonic(), cpu_seconds(runner.pid), t["committed"])
            if t["tick"] == seconds - 1 and signalled is None:
                end = (time.monotonic(), cpu_seconds(runner.pid), t["committed"],
                       memory_kib(runner.pid))
                signalled = time.monotonic()
                runner.send_signal(signal.SIGTERM)
            if time.monotonic() > deadline and signalled is None:
                break
        try:
            runner.wait(timeout=60)
            exited = time.monotonic()
        except subprocess.TimeoutExpired:
            runner.kill()
            runner.wait()
            exited = None
        os.unlink(config_path)
    finally:
        for p, _ in agents:
            stop(p)
    if start is None or end is None:
        raise SystemExit(f"scale.py: K={k}: the runner did not reach tick {seconds - 1}")
    if exited is None or runner.returncode != 0:
        raise SystemExit(f"scale.py: K={k}: the runner did not exit cleanly after SIGTERM "
                         f"(status {runner.returncode})")
    window = end[0] - start[0]
    cpu = end[1] - start[1]
    rounds = end[2] - start[2]
    mem = end[3]
    return {"k": k, "agents": n_agents, "window": window, "rounds": rounds, "cpu": cpu,
            "rss": mem["VmRSS"], "hwm": mem["VmHWM"], "threads": mem["Threads"],
            "failures": walk_failures, "up": last["up"], "stop": exited - signalled}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--counts", default="1,10,100,500")
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--warmup", type=int, default=8)
    ap.add_argument("--non-repeaters", type=int, default=None)
    ap.add_argument("--runner-cpus", default=None)
    ap.add_argument("--agent-cpus", default=None)
    ap.add_argument("--agents", type=int, default=None)
    args = ap.parse_args()
    if args.seconds < args.warmup + 3:
        raise SystemExit("scale.py: --seconds must exceed --warmup by at least 3")
    counts = [int(c) for c in args.counts.split(",")]
    agents_for = ((lambda k: min(args.agents, k)) if args.agents
                  else (lambda k: max(1, min(8, k // 50))))
    rows = [run_k(args.build, k, args.seconds, args.warmup, agents_for, args.non_repeaters,
                  args.runner_cpus, args.agent_cpus)
            for k in counts]
    shape = ("default request shape" if args.non_repeaters is None
             else f"non_repeaters {args.non_repeaters}, max_repetitions 100")
    print(f"Thread mode (5 s pause between a device's rounds), {shape}; "
          f"{args.seconds} s per K, measured from tick {args.warmup} to tick {args.seconds - 1}. "
          f"CPU and memory are the runner process's (agents are separate processes); "
          f"stop is SIGTERM to the runner's exit, sent at tick {args.seconds - 1} with the "
          f"rounds running. Runner on CPUs {args.runner_cpus or 'any'}, agents on "
          f"{args.agent_cpus or 'any'}.\n")
    print("| K | agents | window s | rounds committed | rounds/s | CPU s | CPU % of one core "
          "| CPU ms per round | RSS MiB | RSS per device KiB | peak RSS MiB | threads | walk failures "
          "| up at the end | stop s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        per_round = r["cpu"] / r["rounds"] * 1e3 if r["rounds"] else float("nan")
        print(f"| {r['k']} | {r['agents']} | {r['window']:.1f} | {r['rounds']} | "
              f"{r['rounds'] / r['window']:.2f} | {r['cpu']:.3f} | {100 * r['cpu'] / r['window']:.1f} | "
              f"{per_round:.2f} | {r['rss'] / 1024:.1f} | {r['rss'] / r['k']:.0f} | "
              f"{r['hwm'] / 1024:.1f} | {r['threads']} | {r['failures']} | {r['up']} | "
              f"{r['stop']:.2f} |")
    if len(rows) > 1 and rows[-1]["k"] > rows[0]["k"]:
        a, b = rows[0], rows[-1]
        print(f"\nMarginal RSS per device from K={a['k']} to K={b['k']}: "
              f"{(b['rss'] - a['rss']) / (b['k'] - a['k']):.0f} KiB")


if __name__ == "__main__":
    main()
