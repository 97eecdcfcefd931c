#!/usr/bin/env python3
"""Scrape benchmark: how long the runner's /metrics takes to answer with K
devices, while their rounds run.

K devices in thread mode in one runner (smdhost --metrics 127.0.0.1:0)
against bench_agent processes, as in scale.py. Once every device has
published a record, it scrapes /metrics N times, a fixed pause apart, once
plain and once with "Accept-Encoding: gzip" as Prometheus asks, and
reports the time to the last byte of each answer (min, median, 95th
percentile, max), the size and the number of series. Then the same plain
scrapes again while --stalled clients each hold a connection open on half a
request (clients that misbehave must not hold the threads scrapes need).

  scrape.py --build DIR [--devices 500] [--scrapes 50] [--pause 0.2]
            [--non-repeaters N] [--stalled 8] [--runner-cpus LIST] [--agent-cpus LIST]
            [--base-port P]

A progress line it cannot read, or an answer without series, ends it with
an error.
"""
import argparse
import http.client
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale import pinned, read_tick, start_agents, stop  # noqa: E402

URL = re.compile(r"^smdhost: metrics on http://127\.0\.0\.1:(\d+)/metrics")


def scrape(port, gzip):
    headers = {"Accept-Encoding": "gzip"} if gzip else {}
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/metrics", headers=headers)
    response = conn.getresponse()
    # The server sends its headers with the start of the body, once the
    # answer is made: to here is the server's part, from here the transfer
    # and this client's own reading.
    head = time.monotonic() - start
    body = response.read()
    elapsed = time.monotonic() - start
    conn.close()
    if response.status != 200:
        raise SystemExit(f"scrape.py: /metrics answered {response.status}")
    return elapsed, head, body


def stalled_client(port):
    """A connection that has sent half a request and then stalls."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    return s


def summary(times):
    times = sorted(times)
    p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
    return times[0], statistics.median(times), p95, times[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--devices", type=int, default=500)
    ap.add_argument("--scrapes", type=int, default=50)
    ap.add_argument("--pause", type=float, default=0.2)
    ap.add_argument("--non-repeaters", type=int, default=None)
    ap.add_argument("--stalled", type=int, default=8)
    ap.add_argument("--runner-cpus", default=None)
    ap.add_argument("--agent-cpus", default=None)
    ap.add_argument("--base-port", type=int, default=None)  # agent i on P+i
    args = ap.parse_args()

    n_agents = max(1, min(8, args.devices // 50))
    agents = start_agents(args.build, n_agents, 600, args.agent_cpus, args.base_port)
    runner = None
    config_path = None
    try:
        app = {"use_thread": "1", "community": "controller"}
        if args.non_repeaters is not None:
            app["non_repeaters"] = str(args.non_repeaters)
        devices = [{"data_id": i + 1, "address": agents[i % n_agents][1],
                    "settings": {"appSetting": app}} for i in range(args.devices)]
        config = {"plugin": os.path.abspath(os.path.join(args.build, "tavrel.so")),
                  "tick_seconds": 0.5, "devices": devices}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(config, f)
            config_path = f.name
        runner = subprocess.Popen(
            pinned(args.runner_cpus,
                   [os.path.join(args.build, "smdhost"), config_path, "--metrics", "127.0.0.1:0"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = None
        deadline = time.monotonic() + 120
        for line in runner.stderr:
            m = URL.match(line)
            if m:
                port = int(m.group(1))
            t = read_tick(line, "scrape.py")
            # Every device has published once it has committed as many rounds.
            if t and port and t["committed"] >= args.devices:
                break
            if time.monotonic() > deadline:
                raise SystemExit("scrape.py: the devices did not all publish within 120 s")
        # Keep reading the runner's stderr so that it never blocks on it.
        drain = subprocess.Popen(["cat"], stdin=runner.stderr, stdout=subprocess.DEVNULL)

        rows = []
        for gzip, stalled in ((False, 0), (True, 0), (False, args.stalled)):
            clients = [stalled_client(port) for _ in range(stalled)]
            times = []
            heads = []
            size = series = 0
            for _ in range(args.scrapes):
                elapsed, head, body = scrape(port, gzip)
                times.append(elapsed)
                heads.append(head)
                size = len(body)
                if not gzip:
                    series = sum(1 for ln in body.split(b"\n") if ln and not ln.startswith(b"#"))
                    if series < args.devices:
                        raise SystemExit(f"scrape.py: /metrics holds {series} series for "
                                         f"{args.devices} devices")
                time.sleep(args.pause)
            for c in clients:
                c.close()
            rows.append((gzip, stalled, summary(times), summary(heads), size, series))

        print(f"{args.devices} devices in thread mode (rounds running meanwhile), "
              f"{n_agents} agents; {args.scrapes} scrapes each, {args.pause} s apart; "
              f"time to the last byte of the answer; headers: the time to the answer's "
              f"headers, median and p95 (the server making it).\n")
        print("| request | min ms | median ms | p95 ms | max ms | headers median ms "
              "| headers p95 ms | bytes | series |")
        print("|---|---|---|---|---|---|---|---|---|")
        for gzip, stalled, (lo, med, p95, hi), (_, h_med, h_p95, _), size, series in rows:
            request = "Accept-Encoding: gzip" if gzip else "plain"
            if stalled:
                request += f", {stalled} clients stalled on half a request"
            print(f"| {request} | {lo * 1e3:.1f} | {med * 1e3:.1f} | "
                  f"{p95 * 1e3:.1f} | {hi * 1e3:.1f} | {h_med * 1e3:.1f} | "
                  f"{h_p95 * 1e3:.1f} | {size} | "
                  f"{series if not gzip else '(same)'} |")
        runner.send_signal(signal.SIGTERM)
        runner.wait(timeout=60)
        drain.wait(timeout=10)
    finally:
        if runner is not None and runner.poll() is None:
            runner.kill()
            runner.wait()
        if config_path:
            os.unlink(config_path)
        for p, _ in agents:
            stop(p)


if __name__ == "__main__":
    main()
