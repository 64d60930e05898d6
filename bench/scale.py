#!/usr/bin/env python3
"""Scale: a node whose folder holds a million blob rows over a hundred devices, against an empty
node, measured side by side in the same run.

The large folder is built in seconds: one start of the node makes its schema and identity, then
the rows go in through SQL in one transaction (in key order), with the kept usage figures
counted in the same transaction. 10 % of the rows are released (waiting for collection), and an
unclean stop is imitated with 100,000 tiny blob files that no row records.

Printed, each next to the empty folder's figure:
  - headless start to the first health answer and the first `ctl status`, after a clean stop and
    after an unclean one with the unrecorded files (and how long their background removal took);
  - signed stat requests one after another while 100,000 unrecorded files of one device are
    removed after an unclean stop, with the page cache warm and dropped first (median and p99);
  - desktop start to the first health answer (Xvfb);
  - `ctl peers`, `ctl usage`, `ctl audit`, process start included (median of 5);
  - how long the GUI thread is held when the window switches to the devices page: the latency
    of a `ctl status` sent right after a click on it (the control socket is served on that thread);
  - idle CPU of the desktop over 20 s on the overview and on the devices page;
  - the longest holds of the GUI thread (the node's probe logs them with NOOKBOX_LOG_LOOP_STEPS,
    in desktop runs of their own) during page switches and during 300 signed uploads made while
    the devices page is shown;
  - p99 latency of signed 4 KiB GETs while the 100,000 released blobs are collected, against the
    same load on the same node afterwards.

usage: scale.py NOOKBOX_BINARY BENCH_SIGN_BINARY
Every process started here is stopped by its PID; every wait and load is bounded.
"""
import base64
import hashlib
import http.client
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from loopback import free_port, stop

binary, signer = sys.argv[1], sys.argv[2]
ROWS = int(os.environ.get("BENCH_SCALE_ROWS", "1000000"))
DEVICES = 100
ORPHANS = int(os.environ.get("BENCH_SCALE_ORPHANS", "100000"))
LIMIT = 120.0
UPLOADS = int(os.environ.get("BENCH_SCALE_UPLOADS", "300"))
TICKS = os.sysconf("SC_CLK_TCK")
results = []


def say(line):
    print(line, flush=True)


def base_env(work, name):
    home = os.path.join(work, name + "-home")
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HVN_", "XDG_", "QT_"))}
    env.update(HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               DBUS_SESSION_BUS_ADDRESS="disabled:", DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus",
               HVN_INSECURE_KEYS="1", HVN_ALLOW_INSECURE_KEY_STORAGE="WE_ALLOW_KEYS_UNWRAPPED_OK",
               LANG="C.UTF-8")
    return env


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def health_ok(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        c.request("GET", "/hvn/health")
        return c.getresponse().status == 200
    except OSError:
        return False


def ctl(env, folder, *args):
    t0 = time.monotonic()
    r = subprocess.run([binary, "ctl", "--storage", folder, "--json"] + list(args), env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, (time.monotonic() - t0) * 1000, r.stdout


def start(env, folder, port, args=None, log=None):
    """Starts a node; returns (process, ms to the first health 200, ms to the first ctl status)."""
    out = {}
    t0 = time.monotonic()
    cmd = [binary] + (args if args is not None else ["--headless", "--storage", folder, "--port", str(port),
                                                       "--bind", "127.0.0.1"])
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=log or subprocess.DEVNULL)

    def poll_health():
        while time.monotonic() - t0 < LIMIT and proc.poll() is None:
            if health_ok(port):
                out["health"] = (time.monotonic() - t0) * 1000
                return
            time.sleep(0.002)

    def poll_ctl():
        while time.monotonic() - t0 < LIMIT and proc.poll() is None:
            if ctl(env, folder, "status")[0] == 0:
                out["ctl"] = (time.monotonic() - t0) * 1000
                return
            time.sleep(0.002)

    threads = [threading.Thread(target=poll_health), threading.Thread(target=poll_ctl)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if "health" not in out or "ctl" not in out:
        stop(proc)
        raise SystemExit(f"a node on {folder} did not answer within {LIMIT:.0f} s")
    return proc, out["health"], out["ctl"]


def make_folder(env, folder):
    """An empty node folder: one start and a clean stop."""
    proc, _, _ = start(env, folder, free_port())
    stop(proc)


def fill(folder):
    """A million rows, a hundred devices, 5,000 history rows, in one transaction."""
    db = sqlite3.connect(os.path.join(folder, "meta.db"))
    db.execute("PRAGMA journal_mode=WAL")
    triggers = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'trigger'")]
    for name in triggers:  # the node makes them again at its next start
        db.execute(f"DROP TRIGGER {name}")
    now = int(time.time())
    per = ROWS // DEVICES
    db.execute("BEGIN")
    for d in range(DEVICES):
        key = "ed25519:" + base64.b64encode(os.urandom(32)).decode()
        db.execute("INSERT OR REPLACE INTO peers (user_uuid, pubkey, name, added_at, quota_bytes, revoked) "
                   "VALUES (?, ?, ?, ?, 0, 0)", (f"device-{d:03d}", key, f"Device {d}", now - 86400 * (DEVICES - d)))
    db.execute(f"""WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {ROWS - 1})
        INSERT INTO blobs (user_uuid, hash, size, created_at, last_access, refcount, state)
        SELECT printf('device-%03d', i / {per}), printf('%064x', i), 1000 + i % 5000, {now} - 86400 * 60,
               {now} - (i * 7919) % (86400 * 30),
               CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END, CASE WHEN i % 10 = 0 THEN 'pending_delete' ELSE 'present' END
        FROM n""")
    db.execute(f"""WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
        INSERT INTO audit_log (ts, op, user_uuid, hash, size, result, detail)
        SELECT {now} - 5000 + i, 'PUT', printf('device-%03d', i % {DEVICES}), printf('%064x', i), 1000, 'ok', '' FROM n""")
    db.execute("DELETE FROM blob_usage")
    db.execute("DELETE FROM blob_access")
    db.execute("INSERT INTO blob_usage (user_uuid, bytes, files) SELECT user_uuid, SUM(size), COUNT(*) FROM blobs "
               "WHERE refcount > 0 AND state = 'present' GROUP BY user_uuid")
    db.execute("INSERT INTO blob_access (user_uuid, last_access, n) SELECT user_uuid, last_access, COUNT(*) "
               "FROM blobs GROUP BY user_uuid, last_access")
    db.execute("COMMIT")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def place_orphans(folder, count):
    for i in range(count):
        h = "%064x" % (0xF000000000000000000000000000000000000000000000000000000000000000 + i * 104729)
        d = os.path.join(folder, "users", f"device-{i % DEVICES:03d}", "blobs", h[:2], h[2:4])
        os.makedirs(d, exist_ok=True)
        open(os.path.join(d, h), "wb").close()


def place_orphans_in_one_device(folder, count):
    """count unrecorded files of one device, as a crash in the middle of its many uploads leaves them."""
    for i in range(count):
        h = "%064x" % (0xE000000000000000000000000000000000000000000000000000000000000000 + i * 104729)
        d = os.path.join(folder, "users", "device-000", "blobs", h[:2], h[2:4])
        os.makedirs(d, exist_ok=True)
        open(os.path.join(d, h), "wb").close()


def drop_caches():
    """The page cache emptied, as after a reboot; False when this process may not."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def stats_during_removal(env, folder, seed, cold):
    """Signed stat requests one after another while the unrecorded files go: (median, p99, count)."""
    if cold and not drop_caches():
        return None
    target = "/hvn/stat/bench-device/" + "ab" * 32
    lines = subprocess.run([signer, "headers", seed, "bench-device", "GET", target], stdout=subprocess.PIPE, text=True,
                           check=True, timeout=10).stdout.split("\n")
    headers = dict(line.split(": ", 1) for line in lines if ": " in line)
    log = open(os.path.join(os.path.dirname(folder), "removal.log"), "w+")
    port = free_port()
    proc, _, _ = start(env, folder, port, log=log)
    times = []
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        end = time.monotonic() + LIMIT
        while time.monotonic() < end and len(times) < 100000:
            t = time.monotonic()
            c.request("GET", target, headers=headers)
            r = c.getresponse()
            r.read()
            times.append((time.monotonic() - t) * 1000)
            if len(times) % 50 == 0:
                log.seek(0)
                if "without a record" in log.read():
                    break
    finally:
        stop(proc)
    times.sort()
    log.seek(0)
    m = re.search(r"without a record in ([\d.]+) s", log.read())
    took = float(m.group(1)) if m else float("nan")
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))], len(times), took


def median_starts(env, folder, n=3):
    hs, cs = [], []
    for _ in range(n):
        proc, h, c = start(env, folder, free_port())
        stop(proc)
        hs.append(h)
        cs.append(c)
    return statistics.median(hs), statistics.median(cs)


def ctl_times(env, folder):
    out = {}
    for cmd in (["peers"], ["usage"], ["audit"]):
        times = []
        for _ in range(5):
            code, ms, _ = ctl(env, folder, *cmd)
            if code != 0:
                raise SystemExit(f"ctl {cmd[0]} failed on {folder}")
            times.append(ms)
        out[cmd[0]] = statistics.median(times)
    return out


def wrk_p99(port, headers_file, target, seconds):
    headers = []
    with open(headers_file) as f:
        for line in f:
            if line.strip():
                headers += ["-H", line.strip()]
    r = subprocess.run(["wrk", "-t1", "-c4", f"-d{seconds}s", "--latency"] + headers + [f"http://127.0.0.1:{port}{target}"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=seconds + 30)
    m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", r.stdout, re.M)
    if not m:
        return None
    v = float(m.group(1))
    return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v


def signed_uploads(port, seed, work, count):
    """count signed uploads of new 4 KiB blobs, one after another; the number answered 200."""
    body_file = os.path.join(work, "upload.bin")
    ok = 0
    for _ in range(count):
        body = os.urandom(4096)
        with open(body_file, "wb") as f:
            f.write(body)
        target = f"/hvn/blob/bench-device/{hashlib.sha256(body).hexdigest()}"
        lines = subprocess.run([signer, "headers", seed, "bench-device", "PUT", target, body_file],
                               stdout=subprocess.PIPE, text=True, check=True, timeout=10).stdout.split("\n")
        headers = dict(line.split(": ", 1) for line in lines if ": " in line)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("PUT", target, body, headers)
        ok += c.getresponse().status == 200
        c.close()
    return ok


def loop_steps(path, offset):
    """The longest main-loop hold logged after offset (NOOKBOX_LOG_LOOP_STEPS), and how many."""
    with open(path) as f:
        f.seek(offset)
        steps = [float(v) for v in re.findall(r"event loop held for ([\d.]+) ms", f.read())]
    return max(steps, default=0.0), len(steps)


STEP_LOG_MS = 5  # main-loop holds longer than this are logged by the node


def desktop_window(env, folder, port, log=None):
    """Starts the desktop; returns (process, ms to health, click_page(index))."""
    conf = os.path.join(env["XDG_CONFIG_HOME"], "nookbox")
    os.makedirs(conf, exist_ok=True)
    with open(os.path.join(conf, "nookbox.conf"), "w") as f:
        f.write(f"[General]\nallowed_root={folder}\nport={port}\nonboarded=true\n")
    proc, h, _ = start(env, folder, port, args=["--bind", "127.0.0.1"], log=log)
    try:
        time.sleep(2.0)
        win = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(proc.pid)], env=env,
                             stdout=subprocess.PIPE, text=True, timeout=20).stdout.split()
        geometry = subprocess.run(["xdotool", "getwindowgeometry", win[-1]], env=env, stdout=subprocess.PIPE,
                                  text=True).stdout
        w, hgt = map(int, re.search(r"Geometry: (\d+)x(\d+)", geometry).group(1, 2))
    except BaseException:
        stop(proc)
        raise

    def click_page(index):
        # The bottom bar below 600 px of width, the rail on the left from there.
        if w < 600:
            x, y = int(w * (2 * index + 1) / 8), hgt - 40
        else:
            x, y = 40, 100 + 72 * index
        subprocess.run(["xdotool", "mousemove", "--window", win[-1], str(x), str(y), "click", "1"], env=env,
                       timeout=10)
    return proc, h, click_page


def desktop_figures(work, folder, label, display):
    """Desktop start to health, a page switch's hold on the GUI thread, idle CPU per page."""
    env = base_env(work, "desktop-" + label)
    env["DISPLAY"] = f":{display}"
    port = free_port()
    proc, h, click_page = desktop_window(env, folder, port)
    try:
        idle = {}
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(20)
        idle["overview"] = 100 * (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0)
        held = []
        for _ in range(3):
            click_page(1)
            held.append(ctl(env, folder, "status")[1])
            time.sleep(0.5)
            click_page(0)
            time.sleep(0.5)
        base = statistics.median([ctl(env, folder, "status")[1] for _ in range(5)])
        click_page(1)
        time.sleep(1.0)
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(20)
        idle["devices"] = 100 * (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0)
        return h, max(held), base, idle
    finally:
        stop(proc)


def desktop_steps(work, folder, label, display, seed):
    """The longest holds of the GUI thread (logged by the node's probe, NOOKBOX_LOG_LOOP_STEPS)
    during page switches and during signed uploads while the devices page follows them. A run of
    its own: the probe wakes the process 500 times a second, which the idle figures must not see."""
    # What earlier runs wrote (the large folder's database, encrypted again at each stop) is put
    # on disk first, so that its write-out does not fall into this run's figures.
    os.sync()
    env = base_env(work, "steps-" + label)
    env["DISPLAY"] = f":{display}"
    env["NOOKBOX_LOG_LOOP_STEPS"] = str(STEP_LOG_MS)
    log_path = os.path.join(work, f"steps-{label}.log")
    port = free_port()
    with open(log_path, "w") as log:
        proc, _, click_page = desktop_window(env, folder, port, log=log)
        try:
            time.sleep(1.0)
            offset = os.path.getsize(log_path)
            for page in (1, 2, 0, 1, 2, 0):
                click_page(page)
                time.sleep(0.7)
            switches = loop_steps(log_path, offset)
            click_page(1)
            time.sleep(1.0)
            offset = os.path.getsize(log_path)
            stored = signed_uploads(port, seed, work, UPLOADS)
            time.sleep(1.5)
            uploads = loop_steps(log_path, offset)
        finally:
            stop(proc)
    if stored != UPLOADS:
        raise SystemExit(f"only {stored} of {UPLOADS} uploads to the {label} desktop were stored")
    return switches, uploads


with tempfile.TemporaryDirectory(prefix="nookbox-scale.") as work:
    env = base_env(work, "headless")
    empty = os.path.join(work, "empty")
    large = os.path.join(work, "large")
    make_folder(env, empty)
    t0 = time.monotonic()
    make_folder(env, large)
    fill(large)
    seed = subprocess.run([signer, "setup", large, "bench-device"], stdout=subprocess.PIPE, text=True,
                          env=env, check=True).stdout.strip()
    empty_seed = subprocess.run([signer, "setup", empty, "bench-device"], stdout=subprocess.PIPE, text=True,
                                env=env, check=True).stdout.strip()
    size = os.path.getsize(os.path.join(large, "meta.db")) / 1e6
    say(f"large folder: {ROWS:,} blob rows over {DEVICES} devices ({ROWS // 10:,} released), "
        f"{size:.0f} MB database, built in {time.monotonic() - t0:.1f} s")

    # Start-up after a clean stop.
    eh, ec = median_starts(env, empty)
    lh, lc = median_starts(env, large)
    say(f"start, clean stop     : health {lh:6.0f} ms (empty {eh:4.0f}), ctl status {lc:6.0f} ms (empty {ec:4.0f})")
    goal = 1.5 * eh + 200
    results.append(("start to health <= 1.5 x empty + 200 ms", lh <= goal))

    # After an unclean stop with unrecorded files.
    t0 = time.monotonic()
    place_orphans(large, ORPHANS)
    placed = time.monotonic() - t0
    os.remove(os.path.join(large, ".clean-stop"))
    log = open(os.path.join(work, "unclean.log"), "w+")
    proc, uh, uc = start(env, large, free_port(), log=log)
    end = time.monotonic() + LIMIT
    removed = None
    while time.monotonic() < end and removed is None:
        log.seek(0)
        m = re.search(r"removed (\d+) blob file\(s\) without a record in ([\d.]+) s", log.read())
        if m:
            removed = (int(m.group(1)), float(m.group(2)))
        else:
            time.sleep(0.2)
    stop(proc)
    say(f"start, unclean stop   : health {uh:6.0f} ms, ctl status {uc:6.0f} ms, with {ORPHANS:,} unrecorded files "
        f"(placed in {placed:.1f} s); removed in the background: "
        + (f"{removed[0]:,} in {removed[1]:.1f} s" if removed else "NOT within the limit"))
    results.append(("start to health after an unclean stop <= 1.5 x empty + 200 ms", uh <= goal))
    results.append(("unrecorded files all removed in the background", bool(removed) and removed[0] == ORPHANS))

    # The same number of unrecorded files in one device's folder: signed requests meanwhile, with
    # the page cache warm and emptied first (as after a reboot).
    for cold in (False, True):
        place_orphans_in_one_device(large, ORPHANS)
        os.remove(os.path.join(large, ".clean-stop"))
        figure = stats_during_removal(env, large, seed, cold)
        label = "cache dropped" if cold else "cache warm   "
        if figure is None:
            say(f"stats during removal  : {label}: not measured (the page cache cannot be dropped here)")
            continue
        say(f"stats during removal  : {label}: median {figure[0]:.1f} ms, p99 {figure[1]:.1f} ms over {figure[2]:,} "
            f"signed stats, {ORPHANS:,} unrecorded files of one device removed in {figure[3]:.1f} s")
        results.append((f"p99 of signed stats during the removal < 50 ms ({label.strip()})", figure[1] < 50))

    # ctl with the node running.
    for label, folder in (("empty", empty), ("large", large)):
        proc, _, _ = start(env, folder, free_port())
        try:
            t = ctl_times(env, folder)
        finally:
            stop(proc)
        if label == "empty":
            et = t
        else:
            lt = t
    say("ctl (process included): " + ", ".join(f"{k} {lt[k]:.0f} ms (empty {et[k]:.0f})" for k in lt))
    results.append(("ctl peers < 100 ms", lt["peers"] < 100))
    results.append(("ctl usage < 50 ms", lt["usage"] < 50))

    # The desktop.
    display = 90
    while os.path.exists(f"/tmp/.X11-unix/X{display}") or os.path.exists(f"/tmp/.X{display}-lock"):
        display += 1
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 10
        while not os.path.exists(f"/tmp/.X11-unix/X{display}") and time.monotonic() < end:
            time.sleep(0.1)
        d_empty = desktop_figures(work, empty, "empty", display)
        d_large = desktop_figures(work, large, "large", display)
        s_empty = desktop_steps(work, empty, "empty", display, empty_seed)
        s_large = desktop_steps(work, large, "large", display, seed)
    finally:
        xvfb.terminate()
        xvfb.wait()
    say(f"desktop start, health : {d_large[0]:6.0f} ms (empty {d_empty[0]:4.0f})")
    say(f"page switch to devices: ctl status right after the click {d_large[1]:.0f} ms, without a click "
        f"{d_large[2]:.0f} ms (empty: {d_empty[1]:.0f} / {d_empty[2]:.0f} ms)")
    say(f"desktop idle, 20 s    : overview {d_large[3]['overview']:.2f} %, devices {d_large[3]['devices']:.2f} % of a core "
        f"(empty {d_empty[3]['overview']:.2f} / {d_empty[3]['devices']:.2f} %)")
    results.append(("desktop start to health <= 1.5 x empty + 200 ms", d_large[0] <= 1.5 * d_empty[0] + 200))
    results.append(("GUI thread held by a page switch < 100 ms", d_large[1] - d_large[2] < 100))
    results.append(("desktop idle < 1 % of a core on any page", max(d_large[3].values()) < 1.0))

    def steps(figure):
        longest, count = figure
        return f"{longest:.1f} ms, {count} over {STEP_LOG_MS} ms" if count else f"none over {STEP_LOG_MS} ms"
    say(f"GUI-thread holds      : page switches: longest {steps(s_large[0])} (empty: {steps(s_empty[0])}); "
        f"{UPLOADS} uploads on the devices page: longest {steps(s_large[1])} (empty: {steps(s_empty[1])})")
    results.append(("no GUI-thread hold over 16 ms during uploads", s_large[1][0] <= 16))

    # Collection of the released rows while signed 4 KiB GETs go on.
    blob = os.path.join(work, "blob4k")
    with open(blob, "wb") as f:
        f.write(os.urandom(4096))
    h = hashlib.sha256(open(blob, "rb").read()).hexdigest()
    target = f"/hvn/blob/bench-device/{h}"
    env_gc = dict(env, HVN_GC_ON_START="1")
    port = free_port()
    proc, _, _ = start(env, large, port)  # without a pass: store the blob first
    put_headers = subprocess.run([signer, "headers", seed, "bench-device", "PUT", target, blob],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout.split("\n")
    args = ["curl", "-sf", "-o", "/dev/null", "-X", "PUT", "--data-binary", "@" + blob]
    for line in put_headers:
        if line.strip():
            args += ["-H", line.strip()]
    subprocess.run(args + [f"http://127.0.0.1:{port}{target}"], check=True, timeout=30)
    stop(proc)
    hdr = os.path.join(work, "get.headers")
    with open(hdr, "w") as f:
        f.write(subprocess.run([signer, "headers", seed, "bench-device", "GET", target], stdout=subprocess.PIPE,
                               text=True, check=True).stdout)
    log = open(os.path.join(work, "gc.log"), "w+")
    port = free_port()
    proc, _, _ = start(env_gc, large, port, args=["--headless", "--storage", large, "--port", str(port), "--bind",
                                                   "127.0.0.1"], log=log)
    t0 = time.monotonic()
    during = wrk_p99(port, hdr, target, 3)
    collected = None
    end = time.monotonic() + LIMIT
    while time.monotonic() < end and collected is None:
        log.seek(0)
        m = re.search(r"garbage collection removed (\d+) blob\(s\)(?: in ([\d.]+) s)?", log.read())
        if m:
            collected = (int(m.group(1)), m.group(2))
        else:
            time.sleep(0.2)
    after = wrk_p99(port, hdr, target, 3)
    stop(proc)
    say(f"signed 4 KiB GET p99  : {during if during is not None else float('nan'):.1f} ms while collecting, "
        f"{after if after is not None else float('nan'):.1f} ms afterwards; collected "
        + (f"{collected[0]:,} rows" + (f" in {collected[1]} s" if collected[1] else "") if collected else "NOT within the limit"))
    results.append(("p99 during collection < 50 ms", during is not None and during < 50))

for name, ok in results:
    say(f"goal: {name}: {'MET' if ok else 'NOT MET'}")
