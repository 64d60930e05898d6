#!/usr/bin/env python3
"""Idle cost of the desktop application against the headless node.

Each runs on a fresh HOME with a node already set up (loopback, port chosen free, keys in a
key file), the desktop application on a private Xvfb display showing its main window. Once the
node answers `ctl status`, the process is left alone for a settling second, then its CPU time
(utime + stime from /proc) is measured over the window, and its resident memory (VmRSS) read at
the end. Prints both and the desktop/headless ratios.

usage: idle.py NOOKBOX_BINARY [SECONDS]
Every process started here is stopped by its PID; every wait is bounded.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from loopback import free_port, stop

binary = sys.argv[1]
window = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_for(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.1)
    return False


def measure(label, args, env, home, store):
    proc = subprocess.Popen([binary] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        ok = wait_for(lambda: subprocess.run([binary, "ctl", "--storage", store, "--json", "status"], env=env,
                                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                      .stdout.find(b'"running":true') >= 0, 60)
        if not ok:
            proc.kill()
            print(f"{label:9}: did not start: {proc.stderr.read().decode(errors='replace')[-400:]}")
            return None
        time.sleep(1.0)
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(window)
        c1, t1 = cpu_seconds(proc.pid), time.monotonic()
        rss = rss_mib(proc.pid)
        share = 100.0 * (c1 - c0) / (t1 - t0)
        print(f"{label:9}: RSS {rss:6.1f} MiB, CPU {share:5.2f} % of one core over {t1 - t0:.0f} s")
        return rss, share
    finally:
        stop(proc)


def fresh_env(work, name, port):
    home = os.path.join(work, name)
    store = os.path.join(home, "store")
    run = os.path.join(home, "run")
    os.makedirs(store)
    os.makedirs(run, mode=0o700)
    os.makedirs(os.path.join(home, ".config", "nookbox"))
    with open(os.path.join(home, ".config", "nookbox", "nookbox.conf"), "w") as f:
        f.write(f"[General]\nallowed_root={store}\nport={port}\nonboarded=true\n")
    with open(os.path.join(home, "pass"), "w") as f:
        f.write("idle benchmark")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HVN_", "XDG_", "QT_"))}
    env.update(HOME=home, XDG_RUNTIME_DIR=run, DBUS_SESSION_BUS_ADDRESS="disabled:",
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus",
               NOOKBOX_KEY_PASSPHRASE_FILE=os.path.join(home, "pass"), LANG="C.UTF-8")
    return env, home, store


with tempfile.TemporaryDirectory(prefix="nookbox-idle.") as work:
    env, home, store = fresh_env(work, "headless", free_port())
    headless = measure("headless", ["--headless", "--key-store", "file", "--bind", "127.0.0.1"], env, home, store)

    display = 80
    while os.path.exists(f"/tmp/.X11-unix/X{display}") or os.path.exists(f"/tmp/.X{display}-lock"):
        display += 1
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{display}"), 10)
        env, home, store = fresh_env(work, "desktop", free_port())
        env["DISPLAY"] = f":{display}"
        desktop = measure("desktop", ["--key-store", "file", "--bind", "127.0.0.1"], env, home, store)
    finally:
        xvfb.terminate()
        xvfb.wait()

    if headless and desktop:
        print(f"desktop/headless: RSS x{desktop[0] / headless[0]:.1f}, CPU +{desktop[1] - headless[1]:.2f} points")
        print(f"desktop goal (< 120 MiB, < 1 % of a core): "
              f"{'MET' if desktop[0] < 120 and desktop[1] < 1.0 else 'NOT MET'}")
