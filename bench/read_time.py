#!/usr/bin/env python3
"""How long this machine's Python http.client, the client of scrape.py, takes
to read an answer of N bytes from a server that has it ready (a process of
its own that sends it with one sendall), on loopback: what the bytes of a
scrape cost the client alone, whatever the exporter does.

  read_time.py [--bytes 23117725] [--reads 50] [--pause 0.1] [--server-cpus LIST]
"""
import argparse
import http.client
import os
import socket
import statistics
import time


def serve(listener, size):
    line = b"x" * 115 + b"\n"
    body = line * (size // len(line)) + b"x" * (size % len(line))
    head = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body)
    while True:
        conn, _ = listener.accept()
        conn.recv(65536)
        conn.sendall(head + body)
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=23117725)  # plain /metrics at 2000 devices
    ap.add_argument("--reads", type=int, default=50)
    ap.add_argument("--pause", type=float, default=0.1)
    ap.add_argument("--server-cpus", default=None)
    args = ap.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    pid = os.fork()
    if pid == 0:
        if args.server_cpus:
            os.sched_setaffinity(0, {int(c) for part in args.server_cpus.split(",")
                                     for c in (range(int(part.split("-")[0]),
                                                     int(part.split("-")[-1]) + 1))})
        serve(listener, args.bytes)
    try:
        times = []
        for _ in range(args.reads):
            start = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", "/metrics")
            body = conn.getresponse().read()
            times.append(time.monotonic() - start)
            conn.close()
            if len(body) != args.bytes:
                raise SystemExit(f"read_time.py: read {len(body)} of {args.bytes} bytes")
            time.sleep(args.pause)
        times.sort()
        p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
        print(f"{args.bytes} bytes, {args.reads} reads: min {times[0] * 1e3:.1f} ms, median "
              f"{statistics.median(times) * 1e3:.1f} ms, p95 {p95 * 1e3:.1f} ms, max "
              f"{times[-1] * 1e3:.1f} ms")
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
