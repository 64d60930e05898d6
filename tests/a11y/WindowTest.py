#!/usr/bin/python3
"""The window as a screen reader and a keyboard-only user meet it.

Runs the real nookbox window on the display and the accessibility bus that
tests/support/with-atspi provides, reads it through AT-SPI (pyatspi) the way a screen reader
does, and drives it with key presses only (xdotool). A device pairs over HTTP on loopback with
the code read from the accessible tree.

usage: with-atspi WindowTest.py NOOKBOX_BINARY
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import pyatspi
from gi.repository import GLib
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

BINARY = None

# What a screen reader may call a switch.
TOGGLE_ROLES = ("toggle button", "check box", "switch")


def wait_for(what, timeout=30.0, step=0.1):
    """The first truthy value of what() within timeout seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(step)


class Node:
    """One accessible object as read at one moment."""

    def __init__(self, acc, depth):
        self.acc = acc
        self.depth = depth
        self.role = acc.getRoleName()
        self.name = acc.name or ""
        self.description = acc.description or ""
        states = acc.getState()
        self.focusable = states.contains(pyatspi.STATE_FOCUSABLE)
        self.focused = states.contains(pyatspi.STATE_FOCUSED)
        self.checked = states.contains(pyatspi.STATE_CHECKED)
        try:
            e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            self.box = (e.x, e.y, e.width, e.height)
        except NotImplementedError:
            self.box = None

    def __repr__(self):
        return f"{self.role} {self.name!r}" + (f" ({self.description!r})" if self.description else "")

    def press(self):
        self.acc.queryAction().doAction(0)


class Window:
    """The nookbox window in a fresh home folder, in English."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="nookbox-a11y-")
        passphrase = os.path.join(self.home, "passphrase")
        with open(passphrase, "w") as f:
            f.write("accessibility test passphrase")
        run = os.path.join(self.home, "run")
        os.mkdir(run, 0o700)
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=run, NOOKBOX_KEY_PASSPHRASE_FILE=passphrase)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env.pop(name, None)
        self.log = open(os.path.join(self.home, "nookbox.log"), "w+")
        self.process = subprocess.Popen([BINARY, "--key-store", "file", "--bind", "127.0.0.1", "--lang", "en"],
                                        env=env, stdout=self.log, stderr=subprocess.STDOUT)
        # The sanitizer build under a full parallel suite can take most of a minute to show it.
        self.app = wait_for(self._find_app, 120)
        if not self.app:
            raise AssertionError("the window did not show on the accessibility bus:\n" + self.output())
        self.frame = wait_for(lambda: self._frame(), 60)
        self.window_id = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^nookbox"],
                                                         capture_output=True, text=True).stdout.split(), 30)[0]

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == "nookbox":
                return app
        return None

    def _frame(self):
        for i in range(self.app.childCount):
            child = self.app.getChildAtIndex(i)
            if child is not None and child.getRoleName() == "frame":
                return child
        return None

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-4000:]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def objects(self, attempts=20):
        """Every object on screen in the window (popups included), in tree order. A page that
        is replaced while the tree is read takes objects away under the walk: read it again."""
        for attempt in range(attempts):
            out = []

            def walk(acc, depth):
                for i in range(acc.childCount):
                    child = acc.getChildAtIndex(i)
                    if child is None or not child.getState().contains(pyatspi.STATE_VISIBLE):
                        continue
                    out.append(Node(child, depth))
                    walk(child, depth + 1)

            try:
                walk(self.frame, 0)
                return out
            except GLib.GError as e:
                if attempt == attempts - 1:
                    state = "running" if self.process.poll() is None else f"ended with {self.process.returncode}"
                    raise AssertionError(f"the window left the accessibility bus ({e}); the program is {state}:\n"
                                         + self.output()) from e
                time.sleep(0.1)

    def find(self, role=None, name=None, timeout=15.0, match=None):
        """The first object on screen of that role whose name is name (or matches match)."""

        def look():
            for n in self.objects():
                if role is not None and n.role not in ((role,) if isinstance(role, str) else role):
                    continue
                if name is not None and n.name != name:
                    continue
                if match is not None and not re.search(match, n.name):
                    continue
                return n
            return None

        return wait_for(look, timeout, 0.2)

    def focused(self):
        """The control with the keyboard focus: the innermost focused object (a list that holds
        the focused row's button counts as focused too)."""
        return next((n for n in reversed(self.objects()) if n.focused), None)

    def settled_focus(self, timeout=5, quiet=0.25):
        """The focused control once the focus has stayed on it for quiet seconds (or the last
        one seen when timeout ends): focus events may still be on their way after a key."""
        end = time.monotonic() + timeout
        last = self.focused()
        while time.monotonic() < end:
            time.sleep(quiet)
            now = self.focused()
            same = (now is None and last is None) or (
                now is not None and last is not None and now.name == last.name and now.box == last.box)
            if same and now is not None:
                return now
            last = now
        return last

    def resize(self, width, height):
        subprocess.run(["xdotool", "windowsize", "--sync", self.window_id, str(width), str(height)], check=True)
        time.sleep(0.5)

    def key(self, *keys):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window_id], check=True)
        subprocess.run(["xdotool", "key", "--delay", "80", *keys], check=True)

    def tab_to(self, test, role, name, limit=60):
        """Presses Tab until the focus is on that object; every object passed has a name.
        Returns the objects the focus went through, the last one included."""
        passed = []
        # What had the focus before the first Tab, once it has settled: a focus event that
        # arrives late (a loaded machine) must not be taken for where Tab went.
        before = self.settled_focus()
        for _ in range(limit):
            self.key("Tab")
            now = self.settled_focus()
            test.assertIsNotNone(now, "Tab left nothing focused after " + repr(passed))
            last = passed[-1] if passed else before
            if last is not None and now.name == last.name and now.box == last.box:
                now = wait_for(lambda: (lambda f: f if f and f.box != last.box else None)(self.focused()), 2) or now
            passed.append(now)
            test.assertTrue(now.name, f"a focused {now.role} without a name after {passed[:-1]}")
            if now.role in ((role,) if isinstance(role, str) else role) and now.name == name:
                return passed
        test.fail(f"Tab never reached {role} {name!r}; went through {passed}")


def pair_device(port, code, name):
    """Pairs a new device key with the code over HTTP; the answer's JSON."""
    key = Ed25519PrivateKey.generate()
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    body = json.dumps({"code": code, "peer_pubkey": "ed25519:" + base64.b64encode(raw).decode(),
                       "node_id": "kbd-device", "name": name}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/hvn/pair", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status, json.loads(answer.read() or b"{}")


class WindowTestCase(unittest.TestCase):
    def setUp(self):
        self.window = Window()

    def tearDown(self):
        # The window's log, for when the test fails (ctest shows output only then).
        sys.stderr.write(self.window.output())
        self.window.close()

    def expect_all_named(self, where):
        unnamed = [n for n in self.window.objects() if n.focusable and not n.name.strip()]
        self.assertEqual(unnamed, [], f"{where}: focusable objects without a name")

    def expect(self, role, name=None, match=None, where=""):
        found = self.window.find(role, name, match=match)
        self.assertIsNotNone(found, f"{where}: no {role} {name or match!r} in {self.window.objects()}")
        return found

    def onboard(self):
        self.expect("push button", "Continue", where="onboarding").press()
        return self.expect("label", "Storage ready", where="overview")


class ScreenReader(WindowTestCase):
    """Every page says what it shows and names each control, with the role a screen reader
    announces."""

    def test_every_page_names_its_controls_and_information(self):
        w = self.window
        # Tall enough for every page to be on screen at once, wide enough for the side navigation.
        w.resize(1000, 1900)
        self.expect("label", "Personal storage", where="onboarding")
        self.expect("label", match="^/.*nookbox", where="onboarding")
        self.expect("push button", "Choose another", where="onboarding")
        self.expect_all_named("onboarding")
        self.onboard()

        # Overview: the state, the switch, the code with its time and QR.
        self.expect("label", "Node running", where="navigation")
        self.expect("push button", "Expand menu", where="navigation")
        self.expect(TOGGLE_ROLES, "Server", where="overview")
        self.expect("push button", "Devices", where="overview")
        self.expect("push button", "Generate code", where="overview").press()
        code = self.expect("label", match=r"^Pairing code: (\d ){5}\d$", where="overview")
        self.expect("label", match=r"^\d+ s left$", where="overview")
        self.expect("image", "QR code for pairing", where="overview")
        self.expect("push button", "Copy: Fingerprint", where="overview")
        self.expect_all_named("overview")

        port = int(re.search(r"\d+", self.expect("label", match=r"^Port: \d+$").name).group())
        status, _ = pair_device(port, code.name.split(": ")[1].replace(" ", ""), "Screen reader phone")
        self.assertEqual(status, 200)

        # Devices: each device a list item with its name and state.
        self.expect("push button", "Devices", where="navigation").press()
        device = self.expect("list item", "Screen reader phone", where="devices")
        self.assertRegex(device.description, r"\d+ B · \d+ files?")
        self.expect("push button", "Disconnect device “Screen reader phone”", where="devices")
        self.expect("text", "Search by name or ID", where="devices")
        self.expect("label", "1 device", where="devices")
        self.expect_all_named("devices")

        # Events: each row of the history a list item.
        self.expect("push button", "Events", where="navigation").press()
        self.expect("list item", match=r"^PAIR · ok", where="events")
        self.expect("push button", "Pairings", where="events")
        self.expect_all_named("events")

        # Settings: the port field, the switches with what they do, the buttons.
        self.expect("push button", "Settings", where="navigation").press()
        self.expect("text", "HTTP port", where="settings")
        tray = self.expect(TOGGLE_ROLES, "Minimize to the tray on close", where="settings")
        self.assertTrue(tray.description, "the tray switch does not say what it does")
        self.expect(TOGGLE_ROLES, "Start at login", where="settings")
        self.expect("push button", "Key backup…", where="settings")
        self.expect_all_named("settings")

        # A dialog: its check box and buttons.
        self.expect("push button", "Devices", where="navigation").press()
        self.expect("push button", "Disconnect device “Screen reader phone”", where="devices").press()
        self.expect("check box", "Delete this peer’s blobs", where="disconnect dialog")
        self.expect("push button", "Cancel", where="disconnect dialog")
        self.expect_all_named("disconnect dialog")


class Keyboard(WindowTestCase):
    """Only keys: the first run, a pairing code read from the accessible tree, a device paired
    with it, and that device disconnected."""

    def page_view(self):
        """The part of the window where a page's content shows: under its title bar (64 px),
        above the navigation bar."""
        frame = self.window.frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        bar = self.expect("push button", "Overview", where="navigation")
        return frame.y + 64, bar.box[1]

    def assert_in_view(self, node, view):
        top, bottom = view
        self.assertGreaterEqual(node.box[1], top - 1, f"{node} is above the view {view}: {node.box}")
        self.assertLessEqual(node.box[1] + node.box[3], bottom + 1, f"{node} is below the view {view}: {node.box}")

    def test_first_run_pairing_and_disconnect_with_keys_only(self):
        w = self.window
        self.expect("push button", "Continue", where="onboarding")
        # Reading order: the folder choice, then the start.
        passed = w.tab_to(self, "push button", "Continue")
        self.assertEqual([n.name for n in passed], ["Choose another", "Continue"])
        w.key("Return")
        self.expect("label", "Storage ready", where="overview")

        # Down the overview to the code button: top to bottom, each control scrolled into view.
        view = self.page_view()
        passed = w.tab_to(self, "push button", "Generate code")
        page = [n for n in passed if n.box[1] < view[1]]
        self.assertEqual(page, passed, "the focus left the page before the code button")
        for earlier, later in zip(page, page[1:]):
            self.assertLessEqual((earlier.box[1], earlier.box[0]), (later.box[1] + 1, later.box[0]),
                                 f"{later} comes after {earlier} but stands above it")
        for n in page:
            self.assert_in_view(n, view)
        self.assertIn("Server", [n.name for n in page])

        # Enter issues a code; it and its QR are scrolled into view, and the tree says it.
        w.key("Return")
        code = self.expect("label", match=r"^Pairing code: (\d ){5}\d$", where="overview")
        self.assert_in_view(code, view)
        self.assert_in_view(self.expect("image", "QR code for pairing"), view)
        digits = code.name.split(": ")[1].replace(" ", "")

        # Home and End scroll the page from the keyboard; the port is read where it stands.
        w.key("Home")
        port = int(re.search(r"\d+", self.expect("label", match=r"^Port: \d+$").name).group())
        self.assert_in_view(self.expect("label", "Storage ready"), view)
        self.assertIsNone(w.find("image", "QR code for pairing", timeout=1), "Home left the QR code on screen")
        w.key("End")
        self.assert_in_view(self.expect("push button", "Copy: Public key"), view)

        status, answer = pair_device(port, digits, "Keyboard phone")
        self.assertEqual(status, 200, answer)
        # The arrows scroll back up to the notice that stands where the code was.
        notice = None
        for _ in range(30):
            notice = w.find("label", "Device “Keyboard phone” connected", timeout=0.3)
            if notice:
                break
            w.key("Up")
        self.assertIsNotNone(notice, "Up never brought the paired device's notice on screen")

        # To the devices page and the device's disconnect button.
        w.tab_to(self, "push button", "Devices")
        w.key("Return")
        self.expect("list item", "Keyboard phone", where="devices")
        revoke = "Disconnect device “Keyboard phone”"
        w.tab_to(self, "push button", revoke)

        # Space opens the dialog; Escape closes it and changes nothing.
        w.key("space")
        self.expect("check box", "Delete this peer’s blobs", where="disconnect dialog")
        w.key("Escape")
        self.assertTrue(wait_for(lambda: not w.find("check box", "Delete this peer’s blobs", timeout=0.1), 10),
                        "Escape did not close the dialog")
        self.expect("list item", "Keyboard phone", where="devices")

        # Again with Enter; Tab walks the dialog's controls to its action, which Enter takes.
        focused = wait_for(w.focused, 5)
        self.assertEqual(focused.name if focused else None, revoke, "the focus did not come back to the button")
        w.key("Return")
        self.expect("check box", "Delete this peer’s blobs", where="disconnect dialog")
        passed = w.tab_to(self, "push button", "Disconnect")
        self.assertEqual([n.name for n in passed], ["Delete this peer’s blobs", "Cancel", "Disconnect"])
        w.key("Return")
        self.expect("label", match=r"^No devices are connected yet", where="devices")
        self.assertIsNone(w.find("list item", "Keyboard phone", timeout=1))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
