"""Two real installations in one network namespace that has nothing but loopback, so no local
announcement reaches anyone: each finds the others only through a record relay of its own
(`ostrel-record-relay --plain-http`, named by OSTREL_RECORD_RELAY). Each is the program under a
desktop of its own (X display and session bus) with a seeded data folder, its pages reachable
through the accessibility bus; unless a test answers B's offers in its window, B accepts every
offer (OSTREL_TEST_ACCEPT, the checked build's stand-in for the user's click). Root only; skipped
otherwise.

OSTREL_PROGRAM, OSTREL_SEED_FRIENDS and OSTREL_RECORD_RELAY_PROGRAM name the built programs.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import two_installations_test as pair
from two_installations_test import PROGRAM, PYTHON, SEED, SUPPORT, Side, run, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.environ.get("OSTREL_RECORD_RELAY_PROGRAM", "")
RELAY_PORT = 18443


class RelaySide(Side):
    """An installation of the shared namespace that finds its friends through the relay; with
    `accept`, it accepts every offer by itself."""

    def __init__(self, label, ns, root, relay_url, folder, accept=True):
        super().__init__(label, ns, None, None, root, folder)
        self.relay_url = relay_url
        self.accept = accept

    def env(self):
        return super().env() + ["OSTREL_RECORD_RELAY=" + self.relay_url]

    def display(self):
        try:
            with open(os.path.join(self.artifacts, "display")) as named:
                return named.read().strip()
        except OSError:
            return ""

    def on_desktop(self, *command, **kwargs):
        """Runs `command` on this side's desktop."""
        return subprocess.run(["ip", "netns", "exec", self.ns, "env", "DISPLAY=" + self.display(), *command],
                              capture_output=True, text=True, timeout=60, **kwargs)

    def on_desktop_started(self, *command):
        return subprocess.Popen(["ip", "netns", "exec", self.ns, "env", "DISPLAY=" + self.display(), *command],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def start(self):
        # As Side starts it, with the accessibility bridge left on: the test finds the page's
        # elements on screen through it.
        self.log = open(self.artifacts + ".log", "w")
        accept = ["OSTREL_TEST_ACCEPT=1"] if self.accept else []
        command = ["ip", "netns", "exec", self.ns, *self.env(), *accept,
                   PYTHON, os.path.join(SUPPORT, "desktop_session.py"), "--artifacts", self.artifacts,
                   "--", "env", "-u", "NO_AT_BRIDGE", PROGRAM]
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def session_bus(self):
        """The private session bus of this side's desktop, from the program's own environment."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                with open(f"/proc/{pid}/environ") as named:
                    env = named.read().split("\0")
            except OSError:
                continue
            if exe.endswith("ostrel-app") and "HOME=" + self.home in env:
                return next((e for e in env if e.startswith("DBUS_SESSION_BUS_ADDRESS=")), None)
        return None

    def on_bus(self, *command):
        """Runs `command` on this side's desktop and session bus."""
        bus = wait_until(self.session_bus, self.label + "'s session bus")
        return self.on_desktop("env", bus, *command)

    def main_window(self):
        """The main window, shown by a second start as a user's second click would; its geometry."""
        done = subprocess.run(["ip", "netns", "exec", self.ns, *self.env(), "DISPLAY=" + self.display(), PROGRAM],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("the second start failed: " + done.stderr)

        def shown():
            found = self.on_desktop("xdotool", "search", "--onlyvisible", "--name", "^Ostrel$").stdout.split()
            return found[0] if found else None

        window = wait_until(shown, "the main window")
        out = self.on_desktop("xdotool", "getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def on_screen(self, name):
        """The centre of the element of this side's pages called `name`, once the page shows it."""
        def found():
            out = self.on_bus(PYTHON, os.path.join(HERE, "accessible_at.py"), name).stdout.split()
            return (int(out[0]), int(out[1])) if len(out) == 2 else None

        return wait_until(found, name + " on screen")

    def elements(self):
        """Every named or texted element of the program's windows, as accessible_at.py --all lists them."""
        done = self.on_bus(PYTHON, os.path.join(HERE, "accessible_at.py"), "--all")
        if done.returncode != 0:
            raise AssertionError("accessible_at.py --all failed: " + done.stderr)
        # The last list read stays beside the logs, for a test that timed out waiting for a text.
        with open(os.path.join(self.artifacts, "elements.json"), "w") as kept:
            kept.write(done.stdout)
        return json.loads(done.stdout) if done.stdout.strip() else []

    def click(self, point):
        self.on_desktop("xdotool", "mousemove", str(point[0]), str(point[1]), "click", "1")

    def screenshot(self, name="screen.png"):
        """The whole screen of this side's desktop, as `name` beside its logs."""
        self.on_desktop("import", "-window", "root", os.path.join(self.artifacts, name))

    def drag(self, paths, to):
        """A file manager's drag of `paths` from its window to the screen point `to`."""
        # On this desktop's session bus and without an accessibility bridge: a GTK program with
        # neither starts a bus of its own, whose accessibility bus then takes the program's place
        # on the display and goes with it.
        bus = wait_until(self.session_bus, self.label + "'s session bus")
        source = self.on_desktop_started("env", bus, "NO_AT_BRIDGE=1", PYTHON, os.path.join(SUPPORT, "drag_source.py"),
                                         "20", "20", *("file://" + path for path in paths))
        try:
            if source.stdout.readline().strip() != "ready":
                raise AssertionError("the drag source did not start")
            steps = [("mousemove", 80, 80), ("mousedown",)]
            steps += [("mousemove", 80 + (to[0] - 80) * i // 12, 80 + (to[1] - 80) * i // 12) for i in range(1, 13)]
            steps += [("mousemove", to[0] + 2, to[1] + 2), ("mouseup",)]
            for step in steps:
                args = [str(v) for v in step[1:]] if step[0] == "mousemove" else ["1"]
                self.on_desktop("xdotool", step[0], *args)
            if source.stdout.readline().strip() != "ended":
                raise AssertionError("the drag did not end on a target")
        finally:
            source.stdin.close()
            source.wait(timeout=30)
            source.stdout.close()


class RelayDesktopTest(unittest.TestCase):
    """Two installations A and B in one namespace, each with a desktop the test drives."""

    FOLDER = "relay"  # the artifacts folder of the test's sides
    SEEDED = True  # whether A and B start as friends, else as fresh installations
    B_ACCEPTS = True  # whether B accepts offers by itself, else they wait for its window

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a network namespace")
        tag = str(os.getpid())
        self.ns = "ostrel-" + self.FOLDER + "-" + tag
        self.root = tempfile.mkdtemp(prefix="ostrel-" + self.FOLDER + "-")
        self.addCleanup(shutil.rmtree, self.root, True)
        run("ip", "netns", "add", self.ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns])
        run("ip", "-n", self.ns, "link", "set", "lo", "up")

        relay_url = f"http://127.0.0.1:{RELAY_PORT}"
        self.relay = subprocess.Popen(["ip", "netns", "exec", self.ns, RELAY, "--listen", f"127.0.0.1:{RELAY_PORT}",
                                       "--plain-http"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.stop_relay)
        self.assertIn("listening on", self.relay.stdout.readline())

        self.a = RelaySide("a", self.ns, self.root, relay_url, self.FOLDER)
        self.b = RelaySide("b", self.ns, self.root, relay_url, self.FOLDER, self.B_ACCEPTS)
        if self.SEEDED:
            self.a.id, self.b.id = run(SEED, self.a.data, "Ann", self.a.downloads, self.b.data, "Bob",
                                       self.b.downloads).stdout.split()
        for side in (self.a, self.b):
            self.addCleanup(side.stop)
            side.start()
            self.addCleanup(self.screenshot_on_failure, side)

    def stop_relay(self):
        self.relay.terminate()
        self.relay.wait(timeout=10)
        self.relay.stdout.close()

    # As the pair of installations does (its class is reached through the module, so that this
    # module does not run its tests too).
    screenshot_on_failure = pair.TwoInstallationsTest.screenshot_on_failure
    online = pair.TwoInstallationsTest.online

    def transfers(self):
        reply, code = self.a.agent("transfers")
        self.assertEqual(code, 0, reply)
        return reply["transfers"]

    def main_window(self):
        """A's main window, shown as a user's second click would; its geometry."""
        return self.a.main_window()

    def session_bus(self):
        return self.a.session_bus()

    def on_screen(self, name):
        """The centre of the element of A's pages called `name`, once the page shows it."""
        return self.a.on_screen(name)
