#!/usr/bin/env python3
"""Scale benchmark: K devices in one stand-in host runner process, run the
way the service unit runs it, against fast local agents (bench_agent), for
a bounded time per K.

The runner gets the options of the unit (packaging/systemd/smdhost@.service.in:
its SMDHOST_OPTIONS, the metrics address turned into a free loopback port,
and the --history file of its ExecStart, here a file of the run's own), then
--runner-options; its records go to /dev/null. /metrics is scraped every
--scrape-every seconds while it runs, as a Prometheus would.

Reports for each K the runner's CPU time per committed round, its CPU share
of one core, its resident memory and threads, measured over a window from
--warmup seconds after the start to --seconds; the cadence of the devices
from the history: per device, the gaps between the save times of its
consecutive rows (the later saved in the window), and over all devices their median, 99th
percentile and largest gap (and the devices with no row in the window);
the exchanges per round (the agents' served count over the window); then
it sends SIGTERM and reports how long the runner took to exit, its devices
busy with their rounds.

  scale.py --build DIR [--counts 1,10,100,500] [--seconds 40] [--warmup 8]
           [--mode thread|tick] [--tick-seconds S] [--non-repeaters N]
           [--runner-cpus LIST] [--agent-cpus LIST] [--agents N]
           [--base-port P] [--metrics-port P] [--scrape-every S]
           [--unit FILE] [--runner-options "OPTS"] [--env NAME=VALUE]
           [--json-out FILE]

--mode sets appSetting.use_thread (thread: each device's own sampler, a
round then a 5 s pause; tick: the runner's tick, --tick-seconds, default 5).
--non-repeaters sets appSetting.non_repeaters of every device (default: not
set, so the default request shape). --runner-cpus and --agent-cpus pin the
runner and the agents (taskset lists, e.g. 2-8 and 9-14). --agents sets how
many agents serve each K (default: one per 50 devices, 1 to 8). --base-port
puts agent i on port P+i (default: free ports); --metrics-port the
exporter (default: a free one). --env sets a variable of the runner's
environment (e.g. MALLOC_ARENA_MAX=2); repeatable. --json-out writes the
rows as JSON too (for bench/verdicts.py).

The devices and those up come from the tavrel_device_up series of the last
scrape (the unit runs with --no-progress). A progress line of the runner
that it cannot read ends it with an error, as does a /metrics without
those series, a history without rows or an agent count it cannot read: a
changed format must not pass as a run without figures.
"""
import argparse
import datetime
import gzip
import http.client
import json
import os
import re
import shlex
import signal
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNIT = os.path.join(ROOT, "packaging", "systemd", "smdhost@.service.in")

# "smdhost: tick 6/40: devices 32, up 20, down 12, lost 2, rounds committed 22"
# (", failed rounds N" follows when a device runs in tick mode).
TICK_PREFIX = "smdhost: tick "
TICK = re.compile(r"^smdhost: tick (\d+)(?:/\d+)?: devices (\d+), up (\d+), down (\d+), "
                  r"lost (\d+), rounds committed (\d+)(?:, failed rounds \d+)?$")
METRICS_URL = re.compile(r"^smdhost: metrics on http://127\.0\.0\.1:(\d+)/metrics$")
DEVICE_UP = re.compile(r"^tavrel_device_up\{[^}]*\} (\S+)$", re.M)
SERVED = re.compile(r"^bench_agent \S+: (\d+) requests served$")


def read_tick(line, who):
    """The figures of a progress line, None for any other line (the late-tick
    warning included); exits when a line that starts like a progress line
    does not read as one."""
    if not line.startswith(TICK_PREFIX) or " past its period of " in line:
        return None  # not a progress line (the late-tick line starts alike)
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


def process_cpu_seconds(pid):
    """utime + stime of the whole process, threads that ended included (tick
    resolution): for a process whose threads come and go (the peer's)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(value.split()[0])
    return out


def start_agents(build, count, seconds, cpus=None, base_port=None):
    """count bench_agent processes; agent i on base_port + i when given. Their
    standard error is a pipe: served() reads their counts."""
    agents = []
    for i in range(count):
        argv = [os.path.join(build, "bench", "bench_agent"), "--seconds", str(seconds)]
        if base_port:
            argv += ["--port", str(base_port + i)]
        p = subprocess.Popen(pinned(cpus, argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        address = p.stdout.readline().strip()
        if not address.startswith("127.0.0.1:"):
            raise SystemExit(f"scale.py: bench_agent did not start ({address!r})")
        agents.append((p, address))
    return agents


def read_served(line, address):
    m = SERVED.match(line.rstrip("\n"))
    if not m:
        raise SystemExit(f"scale.py: cannot read the served count of bench_agent {address}: "
                         f"{line.rstrip()!r}")
    return int(m.group(1))


def served(agents):
    """Requests the agents have served so far (SIGUSR1 to each, one line back)."""
    for p, _ in agents:
        p.send_signal(signal.SIGUSR1)
    return sum(read_served(p.stderr.readline(), address) for p, address in agents)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def unit_options(unit_path, metrics_port):
    """The runner's options as the unit gives them: SMDHOST_OPTIONS of its
    Environment= line, with the metrics address made 127.0.0.1:metrics_port."""
    with open(unit_path) as f:
        text = f.read()
    m = re.search(r'^Environment="SMDHOST_OPTIONS=([^"]*)"', text, re.M)
    if not m:
        raise SystemExit(f"scale.py: no SMDHOST_OPTIONS in {unit_path}")
    options = shlex.split(m.group(1))
    if "--history" not in text:
        raise SystemExit(f"scale.py: {unit_path} runs without --history")
    out = []
    i = 0
    while i < len(options):
        if options[i] == "--metrics" and i + 1 < len(options):
            out += ["--metrics", f"127.0.0.1:{metrics_port}"]
            i += 2
            continue
        out.append(options[i])
        i += 1
    if "--metrics" not in out:
        out += ["--metrics", f"127.0.0.1:{metrics_port}"]
    return out


def percentile(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def cadence(history_path, since, until):
    """Per device, the gaps between the save times of its consecutive rows
    whose later row was saved in [since, until] (wall-clock seconds), and
    its rows saved in that window."""
    db = sqlite3.connect(f"file:{history_path}?mode=ro", uri=True)
    times = {}
    for data_id, saved_at in db.execute("SELECT data_id, saved_at FROM history ORDER BY id"):
        times.setdefault(data_id, []).append(datetime.datetime.fromisoformat(saved_at).timestamp())
    db.close()
    gaps = {}
    rows = {}
    for data_id, ts in times.items():
        ts.sort()
        gaps[data_id] = [b - a for a, b in zip(ts, ts[1:]) if since <= b <= until]
        rows[data_id] = [t for t in ts if since <= t <= until]
    return gaps, rows


def round_rate(gaps, rows, window):
    """Rounds per second of all devices together: each device's one over its
    mean period (its rows over the window where it has no gap), summed. A
    count of rows over a window that does not line up with the devices'
    rounds would be off by up to a round per device."""
    rate = 0.0
    for data_id, g in gaps.items():
        rate += len(g) / sum(g) if g and sum(g) > 0 else len(rows.get(data_id, ())) / window
    return rate


class Runner:
    """The runner process and a thread reading its standard error."""

    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, env=env)
        self.metrics_port = None
        self.last = None
        self.failures = 0
        self.tail = []  # its last lines, for an error
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stderr:
            self.tail = (self.tail + [line.rstrip("\n")])[-5:]
            if "SNMP walk failed" in line or "did not advance" in line:
                self.failures += 1
            m = METRICS_URL.match(line.rstrip("\n"))
            if m:
                self.metrics_port = int(m.group(1))
                self.ready.set()
            t = read_tick(line, "scale.py")
            if t is not None:
                self.last = t
        self.ready.set()


def scrape(port):
    """Seconds to the last byte of one /metrics answer, as Prometheus asks,
    and the answer's body."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"})
    response = conn.getresponse()
    body = response.read()
    elapsed = time.monotonic() - start
    gzipped = response.getheader("Content-Encoding") == "gzip"
    conn.close()
    if response.status != 200:
        raise SystemExit(f"scale.py: /metrics answered {response.status}")
    return elapsed, gzip.decompress(body) if gzipped else body


def devices_up(body):
    """(devices, devices up) as the tavrel_device_up series of an exposition tell."""
    values = DEVICE_UP.findall(body.decode("utf-8", "replace"))
    if not values:
        raise SystemExit("scale.py: /metrics has no tavrel_device_up series")
    return len(values), sum(1 for v in values if float(v) == 1)


def run_k(build, k, seconds, warmup, agents_for, non_repeaters, runner_cpus, agent_cpus,
          mode="thread", tick_seconds=5.0, base_port=None, metrics_port=0, scrape_every=5.0,
          unit=UNIT, runner_options=(), env=None):
    n_agents = agents_for(k)
    agents = start_agents(build, n_agents, seconds + 180, agent_cpus, base_port)
    work = tempfile.mkdtemp(prefix="scale.")
    history_path = os.path.join(work, "history.db")
    try:
        app = {"use_thread": "1" if mode == "thread" else "0", "community": "controller"}
        if non_repeaters is not None:
            app["non_repeaters"] = str(non_repeaters)
        devices = [{"data_id": i + 1, "address": agents[i % n_agents][1],
                    "settings": {"appSetting": app}} for i in range(k)]
        # No tick limit: the run ends with SIGTERM, as a service's does. In
        # thread mode the tick only paces the runner's progress lines.
        config = {"plugin": os.path.abspath(os.path.join(build, "tavrel.so")),
                  "tick_seconds": 1 if mode == "thread" else tick_seconds, "devices": devices}
        config_path = os.path.join(work, "scale.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        options = unit_options(unit, metrics_port) + ["--history", history_path]
        options += list(runner_options)
        argv = pinned(runner_cpus, [os.path.join(build, "smdhost"), "run", config_path] + options)
        run_env = dict(os.environ)
        run_env.update(env or {})
        started = time.monotonic()
        runner = Runner(argv, run_env)
        if not runner.ready.wait(60) or runner.metrics_port is None:
            stop(runner.process)
            raise SystemExit(f"scale.py: K={k}: the runner told no metrics address (status "
                             f"{runner.process.returncode}; its last lines: "
                             f"{' / '.join(runner.tail)})")
        scrapes = []
        last_scrape = None
        last_body = None

        def wait_until(when):
            nonlocal last_scrape, last_body
            while True:
                now = time.monotonic()
                if runner.process.poll() is not None:
                    raise SystemExit(f"scale.py: K={k}: the runner ended early "
                                     f"(status {runner.process.returncode})")
                if now >= when:
                    return
                due = (last_scrape or started) + scrape_every
                if scrape_every > 0 and due <= now:
                    elapsed, last_body = scrape(runner.metrics_port)
                    scrapes.append(elapsed)
                    last_scrape = time.monotonic()
                    continue
                time.sleep(min(0.1, when - now))

        wait_until(started + warmup)
        start = (time.monotonic(), time.time(), cpu_seconds(runner.process.pid), served(agents))
        wait_until(started + seconds)
        end = (time.monotonic(), time.time(), cpu_seconds(runner.process.pid), served(agents),
               memory_kib(runner.process.pid))
        since_scrape = time.monotonic() - last_scrape if last_scrape else float("nan")
        signalled = time.monotonic()
        runner.process.send_signal(signal.SIGTERM)
        try:
            runner.process.wait(timeout=60)
            exited = time.monotonic()
        except subprocess.TimeoutExpired:
            runner.process.kill()
            runner.process.wait()
            exited = None
        runner.thread.join(10)
        if exited is None or runner.process.returncode != 0:
            raise SystemExit(f"scale.py: K={k}: the runner did not exit cleanly after SIGTERM "
                             f"(status {runner.process.returncode})")
        if last_body is None:
            raise SystemExit(f"scale.py: K={k}: no scrape of /metrics in the run")
        devices, up = devices_up(last_body)
        if devices != k:
            raise SystemExit(f"scale.py: K={k}: /metrics tells of {devices} devices")
        gaps, rows = cadence(history_path, start[1], end[1])
    finally:
        for p, _ in agents:
            stop(p)
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)
    window = end[0] - start[0]
    mem = end[4]
    if not any(rows.values()):
        raise SystemExit(f"scale.py: K={k}: the history holds no row saved in the window")
    rounds = round_rate(gaps, rows, window) * window
    return {"k": k, "mode": mode, "agents": n_agents, "window": window, "rounds": rounds,
            "rows": sum(len(ts) for ts in rows.values()),
            "cpu": end[2] - start[2], "rss": mem["VmRSS"], "hwm": mem["VmHWM"],
            "threads": mem["Threads"], "failures": runner.failures, "up": up,
            "stop": exited - signalled, "since_scrape": since_scrape,
            "exchanges": end[3] - start[3], "gaps": [x for g in gaps.values() for x in g],
            "silent": k - sum(1 for ts in rows.values() if ts),
            "scrape_median": statistics.median(scrapes) if scrapes else float("nan"),
            "scrapes": len(scrapes)}


def summarized(r):
    """A row without its list of gaps, with their median, p99 and largest."""
    out = {key: value for key, value in r.items() if key not in ("gaps", "durations")}
    g = r["gaps"]
    out["period_median"] = statistics.median(g) if g else None
    out["period_p99"] = percentile(g, 0.99) if g else None
    out["period_max"] = max(g) if g else None
    out["cpu_share"] = r["cpu"] / r["window"]
    return out


def cadence_text(r):
    g = r["gaps"]
    if not g:
        return "-", "-", "-"
    return (f"{statistics.median(g):.3f}", f"{percentile(g, 0.99):.3f}", f"{max(g):.3f}")


def describe(args):
    shape = ("default request shape" if args.non_repeaters is None
             else f"non_repeaters {args.non_repeaters}, max_repetitions 100")
    pace = ("thread mode (each device's sampler: a round, then a 5 s pause)"
            if args.mode == "thread"
            else f"tick mode (the runner's tick of {args.tick_seconds:g} s)")
    extra = " ".join(args.runner_options) if args.runner_options else "none"
    env = " ".join(args.env) if args.env else "none"
    return (f"{pace[0].upper()}{pace[1:]}, {shape}; the unit's options "
            f"({' '.join(unit_options(args.unit, 0))}, --history) and further options: "
            f"{extra}; environment: {env}. {args.seconds} s per K, measured from "
            f"{args.warmup} s to {args.seconds} s; /metrics scraped every "
            f"{args.scrape_every:g} s. CPU and memory are the runner process's (agents are "
            f"separate processes). The period is the gap between a device's consecutive "
            f"history rows, the later one saved in the window (median, 99th percentile and "
            f"largest over all devices); rounds/s is the sum over devices of one over their "
            f"mean period (a count of rows over a window that does not line up with the "
            f"devices' rounds is off by up to a round per device). Exchanges and CPU per round "
            f"are the agents' requests served and the runner's CPU in the window per row saved "
            f"in it. Stop is SIGTERM to the runner's exit, sent at {args.seconds} s with the "
            f"rounds running. Runner on CPUs {args.runner_cpus or 'any'}, agents on "
            f"{args.agent_cpus or 'any'}.\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--counts", default="1,10,100,500")
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--warmup", type=int, default=8)
    ap.add_argument("--mode", choices=("thread", "tick"), default="thread")
    ap.add_argument("--tick-seconds", type=float, default=5.0)
    ap.add_argument("--non-repeaters", type=int, default=None)
    ap.add_argument("--runner-cpus", default=None)
    ap.add_argument("--agent-cpus", default=None)
    ap.add_argument("--agents", type=int, default=None)
    ap.add_argument("--base-port", type=int, default=None)
    ap.add_argument("--metrics-port", type=int, default=0)
    ap.add_argument("--scrape-every", type=float, default=5.0)
    ap.add_argument("--unit", default=UNIT)
    ap.add_argument("--runner-options", type=shlex.split, default=[])
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--json-out", default=None)
    args = ap.parse_args()
    if args.seconds < args.warmup + 3:
        raise SystemExit("scale.py: --seconds must exceed --warmup by at least 3")
    env = {}
    for item in args.env:
        name, eq, value = item.partition("=")
        if not eq or not name:
            raise SystemExit(f"scale.py: --env takes NAME=VALUE, got {item!r}")
        env[name] = value
    counts = [int(c) for c in args.counts.split(",")]
    agents_for = ((lambda k: min(args.agents, k)) if args.agents
                  else (lambda k: max(1, min(8, k // 50))))
    rows = [run_k(args.build, k, args.seconds, args.warmup, agents_for, args.non_repeaters,
                  args.runner_cpus, args.agent_cpus, args.mode, args.tick_seconds,
                  args.base_port, args.metrics_port, args.scrape_every, args.unit,
                  args.runner_options, env)
            for k in counts]
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump({"mode": args.mode, "non_repeaters": args.non_repeaters,
                       "rows": [summarized(r) for r in rows]}, f, indent=1)
    print(describe(args))
    print("| K | agents | window s | rows in window | rounds/s (from the periods) "
          "| period median s | period p99 s | largest gap s | devices without a row | exchanges per round | CPU s "
          "| CPU % of one core | CPU ms per round | RSS MiB | RSS per device KiB | peak RSS MiB "
          "| threads | walk failures | up at the last scrape | median scrape s | last scrape s before stop "
          "| stop s |")
    print("|" + "---|" * 22)
    for r in rows:
        per_round = r["cpu"] / r["rows"] * 1e3 if r["rows"] else float("nan")
        median, p99, largest = cadence_text(r)
        print(f"| {r['k']} | {r['agents']} | {r['window']:.1f} | {r['rows']} | "
              f"{r['rounds'] / r['window']:.2f} | {median} | {p99} | {largest} | {r['silent']} | "
              f"{r['exchanges'] / r['rows']:.1f} | {r['cpu']:.3f} | "
              f"{100 * r['cpu'] / r['window']:.1f} | {per_round:.2f} | {r['rss'] / 1024:.1f} | "
              f"{r['rss'] / r['k']:.0f} | {r['hwm'] / 1024:.1f} | {r['threads']} | "
              f"{r['failures']} | {r['up']} | {r['scrape_median']:.3f} | "
              f"{r['since_scrape']:.1f} | {r['stop']:.2f} |")
    if len(rows) > 1 and rows[-1]["k"] > rows[0]["k"]:
        a, b = rows[0], rows[-1]
        print(f"\nMarginal RSS per device from K={a['k']} to K={b['k']}: "
              f"{(b['rss'] - a['rss']) / (b['k'] - a['k']):.0f} KiB")


if __name__ == "__main__":
    main()
