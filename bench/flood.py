#!/usr/bin/env python3
"""Connection slots under attack: one address holds 1,100 keep-alive connections open (a health
request each, then one every 20 s), while 150 new clients from other addresses each ask for
/hvn/health once. Prints how many of them were answered and how fast. Goal: every newcomer
answered within 1 s.

usage: flood.py NOOKBOX_BINARY
Loopback only; bounded in count (1,100 + 150 connections) and time (about 40 s).
"""
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from loopback import free_port, read_head

binary = sys.argv[1]
HOLD = 1100
NEWCOMERS = 150
REQUEST = b"GET /hvn/health HTTP/1.1\r\nHost: x\r\n\r\n"

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def ask(sock):
    sock.sendall(REQUEST)
    data = read_head(sock)
    return bool(data) and data.startswith(b"HTTP/1.1 200")


env = dict(os.environ, HVN_INSECURE_KEYS="1", HVN_ALLOW_INSECURE_KEY_STORAGE="WE_ALLOW_KEYS_UNWRAPPED_OK")
with tempfile.TemporaryDirectory(prefix="nookbox-flood.") as work:
    env["XDG_RUNTIME_DIR"] = work
    os.chmod(work, 0o700)
    port = free_port()
    node = subprocess.Popen([binary, "--headless", "--storage", os.path.join(work, "data"), "--port", str(port),
                             "--bind", "127.0.0.1"], env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        held = []
        for _ in range(HOLD):
            s = socket.socket()
            s.settimeout(5)
            try:
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", port))
                if ask(s):
                    held.append(s)
                else:
                    s.close()
            except OSError:
                s.close()
        stop = threading.Event()

        def keep_alive():
            while not stop.wait(20):
                for s in list(held):
                    try:
                        ask(s)
                    except OSError:
                        held.remove(s)

        threading.Thread(target=keep_alive, daemon=True).start()
        latencies, failed = [], 0
        for i in range(NEWCOMERS):
            t0 = time.monotonic()
            try:
                s = socket.socket()
                s.settimeout(5)
                s.bind(("127.0.0.%d" % (3 + i % 200), 0))
                s.connect(("127.0.0.1", port))
                ok = ask(s)
                s.close()
            except OSError:
                ok = False
            if ok:
                latencies.append((time.monotonic() - t0) * 1000)
            else:
                failed += 1
            time.sleep(0.2)
        stop.set()
        print("attacker connections still served : %d of %d" % (len(held), HOLD))
        if latencies:
            print("newcomers answered                 : %d of %d (median %.1f ms, max %.1f ms)"
                  % (len(latencies), NEWCOMERS, statistics.median(latencies), max(latencies)))
        ok = failed == 0 and latencies and max(latencies) < 1000
        print("every newcomer within 1 s          : %s" % ("MET" if ok else "NOT MET (%d unanswered)" % failed))
        for s in held:
            s.close()
    finally:
        node.terminate()
        node.wait(timeout=30)
