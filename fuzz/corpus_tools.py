#!/usr/bin/env python3
"""Helpers of fuzz/make_corpus.sh: a recording UDP relay, and the seed
inputs made from captured datagrams, history records and the JSON and INI
texts of the README and the tests."""
import json
import os
import re
import select
import socket
import sqlite3
import struct
import sys


def relay(agent_port, port_file, out_dir, seconds):
    """Relays 127.0.0.1:<free port> to the agent on 127.0.0.1 and writes
    every answer datagram to out_dir; ends after `seconds` without traffic."""
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listen.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    upstream = {}  # client address -> socket towards the agent
    count = 0
    while True:
        ready, _, _ = select.select([listen] + list(upstream.values()), [], [], seconds)
        if not ready:
            return
        for s in ready:
            if s is listen:
                data, client = listen.recvfrom(65535)
                if client not in upstream:
                    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    u.bind(("127.0.0.1", 0))
                    upstream[client] = u
                upstream[client].sendto(data, ("127.0.0.1", agent_port))
            else:
                data, _ = s.recvfrom(65535)
                client = next(c for c, u in upstream.items() if u is s)
                with open(os.path.join(out_dir, "%05d" % count), "wb") as f:
                    f.write(data)
                count += 1
                listen.sendto(data, client)


def ber_length(data, at):
    first = data[at]
    if first < 0x80:
        return first, at + 1
    n = first & 0x7F
    return int.from_bytes(data[at + 1:at + 1 + n], "big"), at + 1 + n


def pdu_of(message):
    """The PDU of a v1/v2c message: what follows its version and community."""
    at = 1
    _, at = ber_length(message, at)          # SEQUENCE
    for _ in range(2):                        # version, community
        length, at2 = ber_length(message, at + 1)
        at = at2 + length
    return message[at:]


def strip(in_dir, out_dir):
    for name in sorted(os.listdir(in_dir)):
        with open(os.path.join(in_dir, name), "rb") as f:
            message = f.read()
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(pdu_of(message))


def exposition_seeds(db, out_dir):
    """Inputs of fuzz_exposition (its layout is in fuzz_exposition.cpp) from
    the records of a history file, with alarm ids and signal names."""
    rows = sqlite3.connect(db).execute("SELECT data_id, record FROM history").fetchall()
    alarms = [(b"7001001", b"oid_7_1_3_1_1_0", 1), (b"ALM000001", b"door", 0),
              ("\u95e8\u7981".encode(), b"front \"door\"\\\n", 1)]

    def seconds(value):  # 6 bytes: milliseconds + 2^46
        return ((int(value * 1000) + (1 << 46)) & ((1 << 48) - 1)).to_bytes(6, "big")

    def alarm_bytes(chosen):
        out = bytes([len(chosen)])
        for alarm_id, signal, active in chosen:
            out += bytes([active, len(alarm_id)]) + alarm_id + bytes([len(signal)]) + signal
        return out

    variants = [(r, v) for r in rows for v in range(4)]
    for i, ((data_id, record), _) in enumerate(variants):
        record = bytes(record)[:1111].ljust(1111, b"\0")
        devices = [(data_id, 0x01 | (1 << 1) | 0x10 | 0x20 | 0x40, record, alarms[: i % 4])]
        if i % 2 == 1:  # a second device, down, without record
            devices.append((data_id + 1, 0x10 | (1 << 1), None, []))
        flags = (len(devices) << 6) | 1
        out = bytes([flags]) + seconds(1766350000.5) + (1500).to_bytes(4, "big")
        for did, state, rec, chosen in devices:
            out += bytes([state]) + did.to_bytes(4, "big") + bytes([3])  # rounds (1 byte)
            out += (2).to_bytes(2, "big")                                 # failed in a row
            if rec is not None:
                out += seconds(1766350001.25) + rec
            out += alarm_bytes(chosen)
        with open(os.path.join(out_dir, "history-%d" % i), "wb") as f:
            f.write(out)


RAW = re.compile(r'R"([^(\s]{0,16})\((.*?)\)\1"', re.S)
# Adjacent ordinary string literals, joined as the compiler joins them.
LITERALS = re.compile(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*')
PIECE = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}


def unescape(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            e = body[i + 1]
            if e == "x":
                m = re.match(r"[0-9a-fA-F]{1,2}", body[i + 2:])
                out.append(chr(int(m.group(0), 16)) if m else "x")
                i += 2 + (len(m.group(0)) if m else 0)
                continue
            out.append(ESCAPES.get(e, e))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)
FENCE = re.compile(r"^```(\w+)\n(.*?)^```", re.S | re.M)


def texts(paths):
    """(kind, text) of every raw string of C++ sources and every fenced
    block of Markdown files."""
    for path in paths:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            source = f.read()
        if path.endswith(".md"):
            for lang, body in FENCE.findall(source):
                yield lang, body
        else:
            for _, body in RAW.findall(source):
                yield "", body
            without_raw = RAW.sub("", source)
            for m in LITERALS.finditer(without_raw):
                yield "", "".join(unescape(p) for p in PIECE.findall(m.group(0)))


def extract(out_root, paths):
    """JSON texts into the configuration and settings corpora, INI texts
    into the dictionary corpus; each file named by its content's hash."""
    import hashlib

    def put(target, text):
        data = text.encode("utf-8", errors="surrogateescape")
        d = os.path.join(out_root, target)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
            f.write(data)

    for lang, body in texts(paths):
        if lang in ("", "json"):
            try:
                value = json.loads(body)
            except ValueError:
                value = None
            if isinstance(value, dict):
                if "plugin" in value or "devices" in value:
                    put("fuzz_config", body)
                    for device in value.get("devices", []) or []:
                        if isinstance(device, dict) and isinstance(device.get("settings"), dict):
                            put("fuzz_settings", json.dumps(device["settings"]))
                else:
                    put("fuzz_settings", body)
                continue
        if lang == "ini" or re.search(r"^\s*\[(AI|ALARM)\]", body, re.M):
            put("fuzz_dictionary", body)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "relay":
        relay(int(args[0]), args[1], args[2], float(args[3]))
    elif command == "strip":
        strip(args[0], args[1])
    elif command == "exposition-seeds":
        exposition_seeds(args[0], args[1])
    elif command == "extract":
        extract(args[0], args[1:])
    else:
        sys.exit("unknown command " + command)
