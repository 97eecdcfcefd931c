#!/usr/bin/env python3
"""Hostile-client benchmark: scrapes of the runner's /metrics while a crowd
of misbehaving clients holds connections to it.

K devices in thread mode in one runner (smdhost --metrics 127.0.0.1:0
--web.enable-lifecycle) against bench_agent processes, as in scrape.py.
Once every device has published, for each kind of hostile client in turn
a separate process holds --clients connections of that kind, spread over
--addresses loopback addresses from 127.0.0.2 up (each socket bound to its
address before it connects), and opens a new one whenever the server drops
one. Meanwhile a scraper from 127.0.0.1 asks for /metrics --scrapes times,
--pause s apart, each on a new connection with a 10 s limit, and the table
gives per kind the scrapes answered, the worst and the median time to the
last byte. The kinds:

  half     sends half the request headers, then nothing
  trickle  sends POST /-/reload with Content-Length: 2000, then one byte
           of the body every 2 s
  idle     sends a whole request on a kept-alive connection, reads the
           answer, then stays silent

  hostile.py --build DIR [--devices 500] [--clients 1000] [--addresses 50]
             [--scrapes 60] [--pause 0.25] [--kinds half,trickle,idle]
             [--runner-cpus LIST] [--agent-cpus LIST]

The soft descriptor limit is raised to the hard one for the clients.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale import pinned, read_tick, start_agents, stop  # noqa: E402
from scrape import URL  # noqa: E402

HALF = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
TRICKLE = b"POST /-/reload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n"
IDLE = b"GET /-/reload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def hostile(kind, port, clients, addresses, ready, done, counts):
    """Holds clients connections of kind until done is set; counts[0] is the
    number of connections made, counts[1] of those the server ended."""
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [address, next byte time]

    def open_one(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((address, 0))
        try:
            s.connect((("127.0.0.1"), port))
        except BlockingIOError:
            pass
        conns[s] = [address, None, False]
        sel.register(s, selectors.EVENT_WRITE)
        counts[0] += 1

    def drop(s, by_server=True):
        address = conns.pop(s)[0]
        sel.unregister(s)
        s.close()
        if by_server:
            counts[1] += 1
        return address

    for i in range(clients):
        open_one(f"127.0.0.{2 + i % addresses}")
    ready.set()
    reopen = []  # (time, address)
    while not done.is_set():
        now = time.monotonic()
        while reopen and reopen[0][0] <= now:
            open_one(reopen.pop(0)[1])
        for key, events in sel.select(timeout=0.05):
            s = key.fileobj
            state = conns[s]
            try:
                if events & selectors.EVENT_WRITE and not state[2]:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        raise ConnectionError
                    s.send({"half": HALF, "trickle": TRICKLE, "idle": IDLE}[kind])
                    state[2] = True
                    state[1] = now + 2.0
                    sel.modify(s, selectors.EVENT_READ)
                elif events & selectors.EVENT_READ:
                    if not s.recv(65536):
                        raise ConnectionError
            except OSError:
                reopen.append((now + 0.05, drop(s)))
        if kind == "trickle":
            for s, state in list(conns.items()):
                if state[2] and state[1] is not None and state[1] <= now:
                    try:
                        s.send(b"x")
                        state[1] = now + 2.0
                    except OSError:
                        reopen.append((now + 0.05, drop(s)))
    for s in list(conns):
        drop(s, False)


def scrape(port):
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/metrics")
        response = conn.getresponse()
        body = response.read()
        conn.close()
    except OSError:
        return None
    if response.status != 200 or b"tavrel_device_up" not in body:
        return None
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--devices", type=int, default=500)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--addresses", type=int, default=50)
    ap.add_argument("--scrapes", type=int, default=60)
    ap.add_argument("--pause", type=float, default=0.25)
    ap.add_argument("--kinds", default="half,trickle,idle")
    ap.add_argument("--runner-cpus", default=None)
    ap.add_argument("--agent-cpus", default=None)
    args = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.clients + 100:
        raise SystemExit(f"hostile.py: {args.clients} clients need more than {hard} descriptors")

    n_agents = max(1, min(8, args.devices // 50))
    agents = start_agents(args.build, n_agents, 900, args.agent_cpus)
    runner = None
    config_path = None
    try:
        app = {"use_thread": "1", "community": "controller"}
        devices = [{"data_id": i + 1, "address": agents[i % n_agents][1],
                    "settings": {"appSetting": app}} for i in range(args.devices)]
        config = {"plugin": os.path.abspath(os.path.join(args.build, "tavrel.so")),
                  "tick_seconds": 0.5, "devices": devices}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(config, f)
            config_path = f.name
        runner = subprocess.Popen(
            pinned(args.runner_cpus,
                   [os.path.join(args.build, "smdhost"), config_path, "--metrics", "127.0.0.1:0",
                    "--web.enable-lifecycle"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = None
        deadline = time.monotonic() + 120
        for line in runner.stderr:
            m = URL.match(line)
            if m:
                port = int(m.group(1))
            t = read_tick(line, "hostile.py")
            if t and port and t["committed"] >= args.devices:
                break
            if time.monotonic() > deadline:
                raise SystemExit("hostile.py: the devices did not all publish within 120 s")
        drain = subprocess.Popen(["cat"], stdin=runner.stderr, stdout=subprocess.DEVNULL)

        rows = []
        for kind in ["none"] + args.kinds.split(","):
            worker = None
            counts = multiprocessing.Array("q", 2, lock=False)
            if kind != "none":
                ready, done = multiprocessing.Event(), multiprocessing.Event()
                worker = multiprocessing.Process(
                    target=hostile,
                    args=(kind, port, args.clients, args.addresses, ready, done, counts))
                worker.start()
                ready.wait(60)
                time.sleep(3)  # past one request deadline: drops and reconnects under way
            times = []
            for _ in range(args.scrapes):
                elapsed = scrape(port)
                if elapsed is not None:
                    times.append(elapsed)
                time.sleep(args.pause)
            if worker is not None:
                done.set()
                worker.join(30)
            rows.append((kind, 0 if kind == "none" else args.clients, len(times),
                         max(times) if times else None,
                         statistics.median(times) if times else None, counts[0], counts[1]))

        print(f"{args.devices} devices in thread mode, {n_agents} agents; hostile clients from "
              f"{args.addresses} addresses 127.0.0.2 up, the scraper from 127.0.0.1; "
              f"{args.scrapes} scrapes {args.pause} s apart, each on a new connection, "
              "time to the last byte.\n")
        print("| kind | connections | scrapes answered | worst ms | median ms "
              "| connections made | dropped by the server |")
        print("|---|---|---|---|---|---|---|")
        for kind, clients, answered, worst, median, made, dropped in rows:
            w = f"{worst * 1e3:.1f}" if worst is not None else "-"
            m = f"{median * 1e3:.1f}" if median is not None else "-"
            print(f"| {kind} | {clients} | {answered} of {args.scrapes} | {w} | {m} "
                  f"| {made} | {dropped} |")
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
