#!/usr/bin/env python3
"""Connection slots under a slow-body attack: 1,024 connections from 8 addresses (127.0.0.2-9,
128 each: an address's whole budget) each send POST /hvn/pair with Content-Length: 60000, one
"{" and then a byte every 20 s; a connection the node drops (or refuses) is opened again at
once (after 50-500 ms), so that the attack holds every slot it can. Meanwhile other clients,
from other addresses and each on a new connection, ask for /hvn/health every 100 ms and make a
paired device's signed GET every 500 ms, from a second after the attack holds the cap. Prints the
latency (median, p99) of both without the attack and under it, in the same run. Goal: every
answer within 1 s under the attack.

usage: slowbody.py NOOKBOX_BINARY BENCH_SIGN
Loopback only; bounded in count (1,024 attack connections, each opened again at most 20 times a
second) and time (about 60 s).
"""
import os
import random
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from loopback import free_port, read_head, stop

binary, sign = sys.argv[1], sys.argv[2]
ADDRESSES = ["127.0.0.%d" % (2 + i) for i in range(8)]
PER_ADDRESS = 128
TRICKLE_S = 20
CALM_S = 10
PROBE_S = 30
DEVICE = "bench-device"
ATTACK = (b"POST /hvn/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          b"Content-Length: 60000\r\n\r\n{")
HEALTH = b"GET /hvn/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def answered(source, request, timeout=5.0):
    """Milliseconds from connect to a 200's head on a new connection from source; None otherwise."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
            s.sendall(request)
            data = read_head(s)
    except OSError:
        return None
    return (time.monotonic() - t0) * 1000 if data and data.startswith(b"HTTP/1.1 200") else None


class Attack:
    """The slow bodies, each slot kept busy: opened, trickled, and opened again when dropped."""

    def __init__(self):
        self.slots = [(a, None, 0.0) for a in ADDRESSES for _ in range(PER_ADDRESS)]
        self.sel = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.open_counts = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def open_now(self):
        return sum(1 for _, s, _ in self.slots if s is not None)

    def _drop(self, i, now):
        address, s, _ = self.slots[i]
        if s is not None:
            self.sel.unregister(s)
            s.close()
        self.slots[i] = (address, None, now + random.uniform(0.05, 0.5))

    def _run(self):
        next_trickle = time.monotonic() + TRICKLE_S
        while not self.stop.is_set():
            now = time.monotonic()
            for i, (address, s, due) in enumerate(self.slots):
                if s is None and due <= now:
                    try:
                        s = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=(address, 0))
                        s.sendall(ATTACK)
                        s.setblocking(False)
                        self.slots[i] = (address, s, 0.0)
                        self.sel.register(s, selectors.EVENT_READ, i)
                    except OSError:
                        self.slots[i] = (address, None, now + 0.5)
            # Anything from the node (its end, a reset) means the slot was taken from us.
            for key, _ in self.sel.select(timeout=0.1):
                self._drop(key.data, time.monotonic())
            if time.monotonic() >= next_trickle:
                next_trickle += TRICKLE_S
                for i, (_, s, _) in enumerate(self.slots):
                    if s is not None:
                        try:
                            s.send(b" ")
                        except OSError:
                            self._drop(i, time.monotonic())
        for i in range(len(self.slots)):
            self._drop(i, 0)


def probe(seconds, attack=None):
    """Health every 100 ms and a signed GET every 500 ms for the time; latencies (None: failed)."""
    health, signed = [], []
    end = time.monotonic() + seconds
    k = 0
    while time.monotonic() < end:
        t = time.monotonic()
        health.append(answered("127.0.0.%d" % (20 + k % 50), HEALTH))
        if k % 5 == 0:
            signed.append(answered("127.0.0.%d" % (80 + k % 50), SIGNED))
        if attack:
            attack.open_counts.append(attack.open_now())
        k += 1
        time.sleep(max(0.0, 0.1 - (time.monotonic() - t)))
    return health, signed


def figures(latencies):
    ok = sorted(v for v in latencies if v is not None)
    if not ok:
        return "none of %d answered" % len(latencies), False
    p99 = ok[min(len(ok) - 1, len(ok) * 99 // 100)]
    text = "median %.1f ms, p99 %.1f ms, max %.1f ms (%d of %d answered)" % (
        statistics.median(ok), p99, ok[-1], len(ok), len(latencies))
    return text, len(ok) == len(latencies) and ok[-1] < 1000


env = dict(os.environ, HVN_INSECURE_KEYS="1", HVN_ALLOW_INSECURE_KEY_STORAGE="WE_ALLOW_KEYS_UNWRAPPED_OK")
with tempfile.TemporaryDirectory(prefix="nookbox-slowbody.") as work:
    env["XDG_RUNTIME_DIR"] = work
    os.chmod(work, 0o700)
    data = os.path.join(work, "data")
    seed = subprocess.run([sign, "setup", data, DEVICE], check=True, capture_output=True, text=True).stdout.strip()
    target = "/hvn/usage?user_id=" + DEVICE
    headers = subprocess.run([sign, "headers", seed, DEVICE, "GET", target], check=True, capture_output=True,
                             text=True).stdout
    SIGNED = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n"
              % (target, "".join(line + "\r\n" for line in headers.splitlines() if line))).encode()
    port = free_port()
    node = subprocess.Popen([binary, "--headless", "--storage", data, "--port", str(port), "--bind", "127.0.0.1"],
                            env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if answered("127.0.0.1", HEALTH, timeout=1) is not None:
                break
            time.sleep(0.05)
        calm_health, calm_signed = probe(CALM_S)

        attack = Attack()
        attack.start()
        t0 = time.monotonic()
        while attack.open_now() < len(attack.slots) * 0.95 and time.monotonic() - t0 < 20:
            time.sleep(0.1)
        time.sleep(1)  # a body's pace tells only after a moment (0.2 s)
        health, signed = probe(PROBE_S, attack)
        attack.stop.set()
        attack.thread.join(timeout=30)

        print("attack: %d connections from %d addresses (%d each), POST /hvn/pair Content-Length 60000, a byte"
              " every %d s, each opened again at once when the node drops it"
              % (len(attack.slots), len(ADDRESSES), PER_ADDRESS, TRICKLE_S))
        counts = sorted(attack.open_counts)
        print("attack connections held while probed: median %d, min %d" % (statistics.median(counts), counts[0]))
        met = True
        for name, calm, hot in (("health    ", calm_health, health), ("signed GET", calm_signed, signed)):
            calm_text, _ = figures(calm)
            hot_text, ok = figures(hot)
            met = met and ok
            print("%s without the attack: %s" % (name, calm_text))
            print("%s under the attack  : %s (goal: every one within 1 s) %s"
                  % (name, hot_text, "MET" if ok else "NOT MET"))
    finally:
        stop(node)
