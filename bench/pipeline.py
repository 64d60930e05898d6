#!/usr/bin/env python3
"""Pipelining clients that never read: 100 connections send GET /hvn/health nonstop for 10 s and
never read an answer, while another client asks for /hvn/health every 100 ms. Prints the node's
resident memory (idle, peak during the flood, after the flood's connections closed) and the other
client's latency during the flood.

usage: pipeline.py NOOKBOX_BINARY
Loopback only; bounded in count (100 connections, at most 64 MiB of requests each) and time
(10 s of flood, about 20 s in all).
"""
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from loopback import free_port, read_head

binary = sys.argv[1]
CONNECTIONS = 100
FLOOD_SECONDS = 10
MAX_BYTES_PER_CONNECTION = 64 << 20
REQUEST = b"GET /hvn/health HTTP/1.1\r\nHost: x\r\n\r\n"
BATCH = REQUEST * 256


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def ask(port):
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(REQUEST)
        data = read_head(s)
    return (time.monotonic() - t0) * 1000 if data and data.startswith(b"HTTP/1.1 200") else None


env = dict(os.environ, HVN_INSECURE_KEYS="1", HVN_ALLOW_INSECURE_KEY_STORAGE="WE_ALLOW_KEYS_UNWRAPPED_OK")
with tempfile.TemporaryDirectory(prefix="nookbox-pipeline.") as work:
    env["XDG_RUNTIME_DIR"] = work
    os.chmod(work, 0o700)
    port = free_port()
    node = subprocess.Popen([binary, "--headless", "--storage", os.path.join(work, "data"), "--port", str(port),
                             "--bind", "127.0.0.1"], env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                if ask(port) is not None:
                    break
            except OSError:
                time.sleep(0.05)
        time.sleep(1)
        idle = rss_mb(node.pid)

        flooders = []
        for i in range(CONNECTIONS):
            s = socket.socket()
            s.bind(("127.0.0.%d" % (2 + i % 50), 0))
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            flooders.append(s)
        sent = {s: 0 for s in flooders}
        stop = threading.Event()

        def flood():
            live = list(flooders)
            while live and not stop.is_set():
                _, writable, _ = select.select([], live, [], 0.1)
                for s in writable:
                    try:
                        sent[s] += s.send(BATCH)
                    except BlockingIOError:
                        continue
                    except OSError:
                        live.remove(s)
                        continue
                    if sent[s] >= MAX_BYTES_PER_CONNECTION:
                        live.remove(s)

        flooding = threading.Thread(target=flood, daemon=True)
        flooding.start()
        peak, latencies, failed = idle, [], 0
        deadline = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < deadline:
            try:
                ms = ask(port)
            except OSError:
                ms = None
            if ms is None:
                failed += 1
            else:
                latencies.append(ms)
            peak = max(peak, rss_mb(node.pid))
            time.sleep(0.1)
        stop.set()
        flooding.join()
        for s in flooders:
            s.close()
        time.sleep(2)
        after = rss_mb(node.pid)
        total = sum(sent.values())
        print("requests sent by the flood         : %.1f MB over %d connections in %d s"
              % (total / 1e6, CONNECTIONS, FLOOD_SECONDS))
        print("node memory (RSS) idle / peak / after: %.1f / %.1f / %.1f MB" % (idle, peak, after))
        if latencies:
            latencies.sort()
            print("other client during the flood      : %d answered, %d failed (median %.1f ms, p95 %.1f ms, max %.1f ms)"
                  % (len(latencies), failed, statistics.median(latencies),
                     latencies[int(len(latencies) * 0.95) - 1 if len(latencies) > 1 else 0], latencies[-1]))
        else:
            print("other client during the flood      : none of %d answered" % failed)
    finally:
        node.terminate()
        node.wait(timeout=30)
