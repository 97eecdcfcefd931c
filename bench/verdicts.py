#!/usr/bin/env python3
"""Each target against what one run of scripts/bench.sh measured: reads the
outputs in the results folder and prints a Markdown table (target,
measured, met / not met).

  verdicts.py RESULTS_DIR

A figure the run should have written and did not (a changed output
format, a step left out) is a "not measured" row, never a met one.
"""
import json
import os
import re
import sys


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def load_json(path):
    text = read(path)
    return json.loads(text) if text else None


class Table:
    def __init__(self):
        self.rows = []

    def add(self, target, measured, met):
        verdict = "not measured" if met is None else ("met" if met else "not met")
        self.rows.append((target, measured if measured else "-", verdict))

    def print(self):
        print("| target | measured | verdict |")
        print("|---|---|---|")
        for row in self.rows:
            print("| " + " | ".join(row) + " |")


def decode_time(text):
    """µs of BM_decode_response_99, from Google Benchmark's console table."""
    if not text:
        return None
    m = re.search(r"^BM_decode_response_99\s+([\d.]+) us", text, re.M)
    return float(m.group(1)) if m else None


def round_tables(text):
    """From round_bench's output, per delay: its rows by run name, with the
    columns of the first table; the plain-replay ratio; the default over
    non_repeaters 0."""
    out = {}
    if not text:
        return out
    for block in re.split(r"^#### Added delay ", text, flags=re.M)[1:]:
        m = re.match(r"(\d+) ms each way", block)
        if not m:
            continue
        delay = int(m.group(1))
        rows = {}
        for line in block.splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 8 and cells[0] not in ("run", "---"):
                rows[cells[0]] = cells
        ratio = re.search(r"non_repeaters 0 at \d+ ms: ([\d.]+)x", block)
        out[delay] = {"rows": rows, "default_over_nr0": float(ratio.group(1)) if ratio else None}
    # The replay table: | delay | plug-in us | switches | replay us | switches | ratio | ...
    replay = re.search(
        r"^#### Plug-in against a replay[^|]*\|[^\n]*\n\|---[^\n]*\n((?:\|[^\n]*\n)+)", text, re.M)
    if replay:
        for line in replay.group(1).splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 6 and cells[0].isdigit() and int(cells[0]) in out:
                out[int(cells[0])]["replay_ratio"] = float(cells[5].rstrip("x"))
    return out


def scale_row(scale, k):
    if not scale:
        return None
    for r in scale["rows"]:
        if r["k"] == k:
            return r
    return None


def peer_row(peer, variant, k):
    if not peer:
        return None
    for r in peer:
        if r["variant"] == variant and r["k"] == k:
            return r
    return None


def scrape_median(text, devices=500):
    """Median and slowest ms of the compressed scrape in scrape.py's table,
    when it ran with that many devices."""
    if not text or not re.match(rf"{devices} devices ", text):
        return None, None
    m = re.search(r"^\| Accept-Encoding: gzip \| ([\d.]+) \| ([\d.]+) \| ([\d.]+) \| ([\d.]+) \|",
                  text, re.M)
    return (float(m.group(2)), float(m.group(4))) if m else (None, None)


def scrape_plain_p95(text, devices=2000):
    """The 95th percentile ms of the plain scrape in scrape.py's table, when
    it ran with that many devices."""
    if not text or not re.match(rf"{devices} devices ", text):
        return None
    m = re.search(r"^\| plain \| ([\d.]+) \| ([\d.]+) \| ([\d.]+) \|", text, re.M)
    return float(m.group(3)) if m else None


def main():
    out = sys.argv[1]
    t = Table()

    us = decode_time(read(os.path.join(out, "decode_bench.txt")))
    t.add("whole 99-binding response decode ≤ 20 µs",
          f"{us:.2f} µs" if us is not None else None, None if us is None else us <= 20)

    rounds = round_tables(read(os.path.join(out, "round_bench.md")))
    delays = sorted(rounds)
    for label, plugin, walk in (("default shape against `-Cn1 -Cr100`", "plug-in, default shape",
                                 "snmpbulkwalk -Cn1 -Cr100"),
                                ("`non_repeaters` 0 against `-Cn0 -Cr100`",
                                 "plug-in, non_repeaters 0", "snmpbulkwalk -Cn0 -Cr100")):
        ratios = [(d, rounds[d]["rows"].get(plugin, [None] * 8)[6]) for d in delays]
        ok = [r for _, r in ratios if r]
        t.add(f"plug-in round wall time ≤ 1.0× snmpbulkwalk, {label}",
              ", ".join(f"{r} at {d} ms" for d, r in ratios if r) or None,
              None if not ok else all(float(r) <= 1.0 for r in ok))
    exchanges = [rounds[d]["rows"].get("plug-in, non_repeaters 0", [None] * 8)[2] for d in delays]
    exchanges = [e for e in exchanges if e]
    t.add("`non_repeaters` 0: exchanges ≤ ⌈128/64⌉+1 = 3", ", ".join(sorted(set(exchanges))) or None,
          None if not exchanges else all(max(int(x) for x in e.split("-")) <= 3 for e in exchanges))
    d5 = rounds.get(5, {}).get("default_over_nr0")
    t.add("`non_repeaters` 0 at 5 ms ≥ 20× faster than the default shape",
          f"{d5:.1f}×" if d5 else None, None if d5 is None else d5 >= 20)
    for label, plugin in (("default shape", "plug-in, default shape"),
                          ("`non_repeaters` 0", "plug-in, non_repeaters 0")):
        cpu = [(d, rounds[d]["rows"].get(plugin, [None] * 8)[4]) for d in delays]
        cpu = [(d, float(c)) for d, c in cpu if c]
        t.add(f"CPU per committed {label} round ≤ 1 ms (round benchmark, the runner's host "
              f"part included)", ", ".join(f"{c:.2f} ms at {d} ms" for d, c in cpu) or None,
              None if not cpu else all(c <= 1.0 for _, c in cpu))
    replay = [(d, rounds[d].get("replay_ratio")) for d in delays]
    replay = [(d, r) for d, r in replay if r is not None]
    t.add("CPU per exchange ≤ 1.3× the plain replay of the same bytes (median of the rounds; "
          "0, 2 and 5 ms)", ", ".join(f"{r:.2f}× at {d} ms" for d, r in replay) or None,
          None if not replay else all(r <= 1.3 for _, r in replay))

    scale = load_json(os.path.join(out, "scale.json"))
    peer = load_json(os.path.join(out, "peer.json"))
    # A count the scale run left out is read from the side-by-side run's
    # thread-mode rows, which run the same way.
    r500 = scale_row(scale, 500) or peer_row(peer, "thread", 500)
    t.add("500 thread-mode devices, default shape, 5 s period: ≤ 25 % of one core",
          f"{100 * r500['cpu_share']:.1f} %" if r500 else None,
          None if r500 is None else r500["cpu_share"] <= 0.25)
    t.add("500 devices: RSS ≤ 200 MiB (with `--metrics`, as the unit runs)",
          f"{r500['rss'] / 1024:.1f} MiB" if r500 else None,
          None if r500 is None else r500["rss"] / 1024 <= 200)
    med, worst = scrape_median(read(os.path.join(out, "scrape.md")))
    t.add("500 devices: a compressed `/metrics` scrape answers within 50 ms",
          f"median {med} ms, slowest {worst} ms" if med is not None else None,
          None if worst is None else worst <= 50)
    p95 = scrape_plain_p95(read(os.path.join(out, "scrape_large.md")))
    t.add("2000 devices: a plain `/metrics` scrape p95 ≤ 10 ms",
          f"p95 {p95} ms" if p95 is not None else None, None if p95 is None else p95 <= 10)

    tick = peer_row(peer, "tick", 2000)
    t.add("tick mode, 2000 devices, default shape: each device every 5 s (period median "
          "≤ 5.25 s)",
          (f"median {tick['period_median']:.3f} s, p99 {tick['period_p99']:.3f} s, largest "
           f"{tick['period_max']:.3f} s" if tick and tick["period_median"] else None),
          None if not tick or not tick["period_median"] else tick["period_median"] <= 5.25)
    for mode, bound in (("tick", 1.0), ("thread", 1.5)):
        for k in (500, 2000):
            r = peer_row(peer, mode, k)
            e = peer_row(peer, "exporter", k)
            ratio = r["rss"] / e["rss"] if r and e else None
            t.add(f"{mode} mode, {k} devices, `--metrics` on: RSS ≤ {bound}× the exporter's",
                  (f"{r['rss'] / 1024:.1f} against {e['rss'] / 1024:.1f} MiB: {ratio:.2f}×"
                   if ratio else None), None if ratio is None else ratio <= bound)
    r2000 = scale_row(scale, 2000) or peer_row(peer, "thread", 2000)
    t.add("stop ≤ 1 s with `--metrics` on, 2000 busy thread-mode devices",
          f"{r2000['stop']:.2f} s" if r2000 else None,
          None if r2000 is None else r2000["stop"] <= 1.0)
    t.print()


if __name__ == "__main__":
    main()
