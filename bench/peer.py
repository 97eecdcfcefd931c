#!/usr/bin/env python3
"""Side by side with the peer: the runner as the unit runs it (scale.py's
run) and Debian's prometheus-snmp-exporter walking the same subtree of the
same agents, every target every 5 s, at each K of --counts.

The exporter gets an snmp.yml written here: one module that walks the
controller subtree (version 2, max_repetitions 100, community controller)
with one metric per object of the profile under it, as the exporter's
generator would write them for a MIB without hints (numbers as gauges and
counters, octets as DisplayString or, where not text, OctetString). A
scraper of our own (scrape_targets below, run as its own process on the
agents' CPUs) asks /snmp for every target every 5 s, the targets spread
evenly over the period, each on a keep-alive connection of its own, as a
Prometheus scrape loop does.

The runner runs in thread mode and in tick mode, each with the default
request shape and with non_repeaters 0 (--variants). For each, over the
same window: CPU share of one core, RSS, threads, exchanges per round
(per scrape for the exporter) from the agents' served counts, and the
cadence (the runner's from its history; the exporter's from the scrapes
that answered), and the ratio of each figure to the exporter's.

  peer.py --build DIR [--counts 500,2000] [--seconds 40] [--warmup 10]
          [--runner-cpus LIST] [--agent-cpus LIST] [--base-port P]
          [--variants thread,thread-nr0,tick,tick-nr0] [--exporter PROGRAM]
          [--runner-options "OPTS"] [--json-out FILE]

A scrape that does not answer 200 with the module's metrics is counted,
and a run where no scrape answered ends it with an error.
"""
import argparse
import asyncio
import json
import os
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale  # noqa: E402

PROFILE = os.path.join(scale.ROOT, "sim", "controller.snmprec")
ROOT_OID = "1.3.6.1.4.1.2011.6.178.1.1"
MODULE = "controller"
PERIOD = 5.0

# snmprec tags of numbers, by the type the exporter's generator gives them.
GAUGES = {"2", "66", "67"}    # INTEGER, Gauge32, TimeTicks
COUNTERS = {"65", "70"}       # Counter32, Counter64


def snmp_yml(profile=PROFILE):
    """The exporter's configuration: one module walking ROOT_OID, a metric
    per object of the profile below it."""
    lines = [f"{MODULE}:", "  walk:", f"  - {ROOT_OID}", "  metrics:"]
    objects = 0
    with open(profile) as f:
        for line in f:
            oid, _, rest = line.strip().partition("|")
            tag = rest.partition("|")[0]
            if not oid.startswith(ROOT_OID + "."):
                continue
            if tag in GAUGES:
                kind = "gauge"
            elif tag in COUNTERS:
                kind = "counter"
            elif tag == "4":
                kind = "DisplayString"
            else:  # hex octets, addresses, object identifiers
                kind = "OctetString"
            name = "ctrl_" + oid[len(ROOT_OID) + 1:].replace(".", "_")
            lines += [f"  - name: {name}", f"    oid: {oid}", f"    type: {kind}",
                      f"    help: {oid}", "    indexes: []"]
            objects += 1
    lines += ["  version: 2", "  max_repetitions: 100", "  retries: 3", "  timeout: 5s",
              "  auth:", "    community: controller"]
    return "\n".join(lines) + "\n", objects


async def scrape_loop(port, index, target, offset, until, out):
    """Scrapes one target every PERIOD seconds from offset on, on one
    keep-alive connection (opened again after an error)."""
    request = (f"GET /snmp?module={MODULE}&target={target} HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{port}\r\nUser-Agent: peer-scraper\r\n"
               f"Accept-Encoding: identity\r\n\r\n").encode()
    reader = writer = None
    due = offset
    while due < until:
        now = time.time()
        if due > now:
            await asyncio.sleep(due - now)
        start = time.time()
        ok = False
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            body = await asyncio.wait_for(read_response(reader), 10)
            ok = b"ctrl_" in body
        except (OSError, asyncio.TimeoutError, ValueError, asyncio.IncompleteReadError):
            if writer is not None:
                writer.close()
            reader = writer = None
        out.append((start, time.time() - start, ok, index))
        due += PERIOD
        while due < time.time():  # a slot missed entirely is skipped
            out.append((due, None, False, index))
            due += PERIOD
    if writer is not None:
        writer.close()


async def read_response(reader):
    status = await reader.readline()
    if not status.startswith(b"HTTP/1.1 200"):
        raise ValueError(status)
    length = None
    chunked = False
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        if name.lower() == "content-length":
            length = int(value)
        elif name.lower() == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    if length is not None:
        return await reader.readexactly(length)
    if not chunked:
        raise ValueError("no length")
    body = bytearray()
    while True:
        size = int((await reader.readline()).split(b";")[0], 16)
        chunk = await reader.readexactly(size + 2)
        if size == 0:
            return bytes(body)
        body += chunk[:-2]


def scrape_targets(port, targets, start, until):
    """Runs every target's scrape loop; prints the scrapes as JSON lines."""
    out = []

    async def main():
        step = PERIOD / len(targets)
        await asyncio.gather(*(scrape_loop(port, i, t, start + i * step, until, out)
                               for i, t in enumerate(targets)))

    asyncio.run(main())
    json.dump(out, sys.stdout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"peer.py: the exporter ended (status {process.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"peer.py: the exporter does not listen on 127.0.0.1:{port}")


def run_exporter(args, k, agents_for):
    n_agents = agents_for(k)
    agents = scale.start_agents(args.build, n_agents, args.seconds + 180, args.agent_cpus,
                                args.base_port)
    work = tempfile.mkdtemp(prefix="peer.")
    config = os.path.join(work, "snmp.yml")
    with open(config, "w") as f:
        f.write(snmp_yml()[0])
    port = args.exporter_port or free_port()
    exporter = subprocess.Popen(
        scale.pinned(args.runner_cpus, [args.exporter, f"--config.file={config}",
                                        f"--web.listen-address=127.0.0.1:{port}",
                                        "--log.level=warn"]),
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    scraper = None
    try:
        wait_listening(port, exporter)
        targets = [agents[i % n_agents][1] for i in range(k)]
        started = time.time()
        until = started + args.seconds
        scraper = subprocess.Popen(
            scale.pinned(args.agent_cpus, [sys.executable, os.path.abspath(__file__),
                                           "--scraper", str(port), str(started), str(until)]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        scraper.stdin.write("\n".join(targets) + "\n")
        scraper.stdin.close()
        time.sleep(max(0.0, started + args.warmup - time.time()))
        pid = exporter.pid
        start = (time.monotonic(), time.time(), scale.process_cpu_seconds(pid),
                 scale.served(agents))
        time.sleep(max(0.0, until - 0.5 - time.time()))
        end = (time.monotonic(), time.time(), scale.process_cpu_seconds(pid),
               scale.served(agents), scale.memory_kib(pid))
        scrapes = json.loads(scraper.stdout.read())
        scraper.wait()
    finally:
        if scraper is not None and scraper.poll() is None:
            scraper.kill()
        scale.stop(exporter)
        for p, _ in agents:
            scale.stop(p)
        os.unlink(config)
        os.rmdir(work)
    window = end[0] - start[0]
    in_window = [s for s in scrapes if start[1] <= s[0] <= end[1]]
    answered = [s for s in in_window if s[2]]
    if not answered:
        raise SystemExit(f"peer.py: K={k}: no scrape of the exporter answered")
    # The cadence of a target: the gaps between the starts of its answered scrapes.
    by_target = {}
    for s in sorted(scrapes, key=lambda s: s[0]):
        if s[2]:
            by_target.setdefault(s[3], []).append(s[0])
    gaps = {i: [b - a for a, b in zip(ts, ts[1:]) if start[1] <= b <= end[1]]
            for i, ts in by_target.items()}
    rows = {i: [t for t in ts if start[1] <= t <= end[1]] for i, ts in by_target.items()}
    mem = end[4]
    return {"name": "prometheus-snmp-exporter", "k": k, "window": window,
            "cpu": end[2] - start[2], "rss": mem["VmRSS"], "hwm": mem["VmHWM"],
            "threads": mem["Threads"], "rounds": scale.round_rate(gaps, rows, window) * window,
            "exchanges": end[3] - start[3], "failed": len(in_window) - len(answered),
            "rows": len(answered),
            "durations": [s[1] for s in answered], "gaps": [x for g in gaps.values() for x in g]}


VARIANTS = {
    "thread": ("thread", None),
    "thread-nr0": ("thread", 0),
    "tick": ("tick", None),
    "tick-nr0": ("tick", 0),
}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--scraper":
        port, start, until = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
        targets = [line.strip() for line in sys.stdin if line.strip()]
        scrape_targets(port, targets, start, until)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--counts", default="500,2000")
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--warmup", type=int, default=10)
    ap.add_argument("--runner-cpus", default=None)
    ap.add_argument("--agent-cpus", default=None)
    ap.add_argument("--agents", type=int, default=None)
    ap.add_argument("--base-port", type=int, default=None)
    ap.add_argument("--exporter-port", type=int, default=0)
    ap.add_argument("--variants", default="thread,thread-nr0,tick,tick-nr0")
    ap.add_argument("--exporter", default="prometheus-snmp-exporter")
    ap.add_argument("--runner-options", type=shlex.split, default=[])
    ap.add_argument("--json-out", default=None)
    args = ap.parse_args()
    variants = args.variants.split(",")
    for v in variants:
        if v not in VARIANTS:
            raise SystemExit(f"peer.py: no variant {v!r} (known: {', '.join(VARIANTS)})")
    counts = [int(c) for c in args.counts.split(",")]
    agents_for = ((lambda k: min(args.agents, k)) if args.agents
                  else (lambda k: max(1, min(8, k // 50))))

    # One module, checked by the exporter itself before any run.
    text, objects = snmp_yml()
    with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
        f.write(text)
    check = subprocess.run([args.exporter, f"--config.file={f.name}", "--dry-run"],
                           capture_output=True, text=True)
    os.unlink(f.name)
    if check.returncode != 0:
        raise SystemExit(f"peer.py: the exporter refuses the snmp.yml: {check.stderr.strip()}")
    version = subprocess.run([args.exporter, "--version"], capture_output=True,
                             text=True).stderr.splitlines()
    version = version[0] if version else "?"

    results = {}
    for k in counts:
        results[("exporter", k)] = run_exporter(args, k, agents_for)
        for v in variants:
            mode, nr = VARIANTS[v]
            r = scale.run_k(args.build, k, args.seconds, args.warmup, agents_for, nr,
                            args.runner_cpus, args.agent_cpus, mode, 5.0, args.base_port, 0,
                            5.0, scale.UNIT, args.runner_options)
            r["name"] = f"smdhost, {v}"
            results[(v, k)] = r

    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump([dict(scale.summarized(r), variant=key[0])
                       for key, r in results.items()], f, indent=1)
    print(f"Side by side: {version}, one module walking {ROOT_OID} ({objects} objects; "
          f"version 2, max_repetitions 100), every target scraped every {PERIOD:g} s by our "
          f"scraper (targets spread over the period, a keep-alive connection each); the runner "
          f"with the unit's options ({' '.join(scale.unit_options(scale.UNIT, 0))}, --history"
          f"{(' ' + ' '.join(args.runner_options)) if args.runner_options else ''}), its devices "
          f"every 5 s (thread: a round, then 5 s; tick: a 5 s tick). Each process measured alone "
          f"from {args.warmup} s to {args.seconds} s of its run, on CPUs "
          f"{args.runner_cpus or 'any'}; agents (and the scraper) on {args.agent_cpus or 'any'}. "
          f"Ratio: the runner's figure over the exporter's at the same K. Period: the gaps "
          f"between a device's history rows (the exporter's: between the starts of a "
          f"target's answered scrapes). Rounds/s: the sum over devices (targets) of "
          f"one over their mean period; exchanges per round: the agents' requests served in the "
          f"window per history row (answered scrape) in it.\n")
    print("| K | process | CPU % of one core | ratio | RSS MiB | ratio | KiB per device "
          "| threads | rounds/s | wanted rounds/s | period median s | period p99 s "
          "| largest gap s | exchanges per round | failed | stop s |")
    print("|" + "---|" * 16)
    for k in counts:
        base = results[("exporter", k)]
        for key in [("exporter", k)] + [(v, k) for v in variants]:
            r = results[key]
            cpu = 100 * r["cpu"] / r["window"]
            base_cpu = 100 * base["cpu"] / base["window"]
            g = r["gaps"]
            period = ((f"{statistics.median(g):.3f}", f"{scale.percentile(g, 0.99):.3f}",
                       f"{max(g):.3f}") if g else ("-", "-", "-"))
            failed = r.get("failed", r.get("failures", 0))
            stop = f"{r['stop']:.2f}" if "stop" in r else "-"
            print(f"| {k} | {r['name']} | {cpu:.1f} | {cpu / base_cpu:.2f} | "
                  f"{r['rss'] / 1024:.1f} | {r['rss'] / base['rss']:.2f} | {r['rss'] / k:.0f} | "
                  f"{r['threads']} | {r['rounds'] / r['window']:.1f} | {k / PERIOD:.0f} | "
                  f"{period[0]} | {period[1]} | {period[2]} | "
                  f"{r['exchanges'] / r['rows']:.1f} | {failed} | {stop} |")
    for k in counts:
        d = sorted(results[("exporter", k)]["durations"])
        print(f"\nExporter scrapes at K={k}: {len(d)} answered, "
              f"{results[('exporter', k)]['failed']} failed or missed in the window; "
              f"duration median {statistics.median(d) * 1e3:.1f} ms, "
              f"p99 {scale.percentile(d, 0.99) * 1e3:.1f} ms, largest {d[-1] * 1e3:.1f} ms.")


if __name__ == "__main__":
    main()
