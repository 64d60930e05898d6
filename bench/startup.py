#!/usr/bin/env python3
"""Start-up latency of a headless node, measured against nothing but the machine.

For each start (on a fresh storage folder, insecure key mode, loopback): the time from the
process start to the first 200 of GET /hvn/health, and to the first `nookbox ctl status` that
exits 0, polled side by side. Prints the medians of N starts.

usage: startup.py NOOKBOX_BINARY LABEL [STARTS]
Every node is stopped by its PID; every poll loop is bounded in count and time.
"""
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from loopback import free_port, stop

binary, label = sys.argv[1], sys.argv[2]
starts = int(sys.argv[3]) if len(sys.argv) > 3 else 10
LIMIT = 30.0  # seconds a single start may take before it counts as failed


def poll_health(port, t0, out):
    while time.monotonic() - t0 < LIMIT:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/hvn/health")
            if c.getresponse().status == 200:
                out["health"] = time.monotonic() - t0
                return
        except OSError:
            pass
        time.sleep(0.001)


def poll_ctl(folder, env, t0, out):
    while time.monotonic() - t0 < LIMIT:
        launched = time.monotonic() - t0
        r = subprocess.run([binary, "ctl", "--storage", folder, "status"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            out["ctl"] = time.monotonic() - t0
            out["ctl_launched"] = launched
            return
        time.sleep(0.001)


env = dict(os.environ)
env["HVN_INSECURE_KEYS"] = "1"
env["HVN_ALLOW_INSECURE_KEY_STORAGE"] = "WE_ALLOW_KEYS_UNWRAPPED_OK"
env.pop("HVN_RELAY_URL", None)
health, ctl, launched = [], [], []
with tempfile.TemporaryDirectory(prefix="nookbox-startup.") as work:
    env["XDG_RUNTIME_DIR"] = work
    os.chmod(work, 0o700)
    for i in range(starts):
        folder = os.path.join(work, "node%d" % i)
        port = free_port()
        out = {}
        t0 = time.monotonic()
        proc = subprocess.Popen([binary, "--headless", "--storage", folder, "--port", str(port),
                                 "--bind", "127.0.0.1"], env=env, stderr=subprocess.DEVNULL)
        threads = [threading.Thread(target=poll_health, args=(port, t0, out)),
                   threading.Thread(target=poll_ctl, args=(folder, env, t0, out))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stop(proc)
        if "health" not in out or "ctl" not in out:
            print("%s: start %d did not answer within %.0f s" % (label, i + 1, LIMIT))
            sys.exit(1)
        health.append(out["health"] * 1000)
        ctl.append(out["ctl"] * 1000)
        launched.append(out["ctl_launched"] * 1000)

h, c, l = statistics.median(health), statistics.median(ctl), statistics.median(launched)
print("%-22s: first health 200 %6.1f ms; first ctl status exit 0 %6.1f ms, that ctl launched at %6.1f ms"
      " (medians of %d; health %.1f-%.1f, ctl %.1f-%.1f)"
      % (label, h, c, l, starts, min(health), max(health), min(ctl), max(ctl)))
ok = h < 300 and c < 300
# A ctl run costs a process start of its own: the socket was ready when the successful run was
# launched at the latest.
print("%-22s: both under 300 ms %s; ctl ready no later than health (launch of the first good ctl <= health): %s"
      % (label, "MET" if ok else "NOT MET", "yes" if l <= h else "no (%.1f ms later)" % (l - h)))
