"""Two real installations in one network namespace that has nothing but loopback, so no local
announcement reaches anyone: each finds the others only through a record relay of its own
(`ostrel-record-relay --plain-http`, named by OSTREL_RECORD_RELAY). A is the program under its own
desktop with a seeded data folder, its pages reachable through the accessibility bus; B accepts
every offer (OSTREL_TEST_ACCEPT, the checked build's stand-in for the user's click). Root only;
skipped otherwise.

OSTREL_PROGRAM, OSTREL_SEED_FRIENDS and OSTREL_RECORD_RELAY_PROGRAM name the built programs.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import two_installations_test as pair
from two_installations_test import ARTIFACTS, PROGRAM, PYTHON, SEED, SUPPORT, Side, run, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.environ.get("OSTREL_RECORD_RELAY_PROGRAM", "")
RELAY_PORT = 18443


class RelaySide(Side):
    """An installation of the shared namespace that finds its friends through the relay."""

    def __init__(self, label, ns, root, relay_url, folder):
        super().__init__(label, ns, None, None, root)
        self.artifacts = os.path.join(ARTIFACTS, folder, label)
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        self.relay_url = relay_url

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
        command = ["ip", "netns", "exec", self.ns, *self.env(), "OSTREL_TEST_ACCEPT=1",
                   PYTHON, os.path.join(SUPPORT, "desktop_session.py"), "--artifacts", self.artifacts,
                   "--", "env", "-u", "NO_AT_BRIDGE", PROGRAM]
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)


class RelayDesktopTest(unittest.TestCase):
    """Two installations A and B in one namespace, A with a desktop the test drives."""

    FOLDER = "relay"  # the artifacts folder of the test's sides
    SEEDED = True  # whether A and B start as friends, else as fresh installations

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

        self.a, self.b = (RelaySide(label, self.ns, self.root, relay_url, self.FOLDER) for label in ("a", "b"))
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
        """A's main window, shown by a second start as a user's second click would; its geometry."""
        done = subprocess.run(["ip", "netns", "exec", self.ns, *self.a.env(), "DISPLAY=" + self.a.display(), PROGRAM],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

        def shown():
            found = self.a.on_desktop("xdotool", "search", "--onlyvisible", "--name", "^Ostrel$").stdout.split()
            return found[0] if found else None

        window = wait_until(shown, "the main window")
        out = self.a.on_desktop("xdotool", "getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def session_bus(self):
        """The private session bus of A's desktop, from the program's own environment."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                with open(f"/proc/{pid}/environ") as named:
                    env = named.read().split("\0")
            except OSError:
                continue
            if exe.endswith("ostrel-app") and "HOME=" + self.a.home in env:
                return next((e for e in env if e.startswith("DBUS_SESSION_BUS_ADDRESS=")), None)
        return None

    def on_screen(self, name):
        """The centre of the element of A's pages called `name`, once the page shows it."""
        bus = wait_until(self.session_bus, "A's session bus")

        def found():
            out = self.a.on_desktop("env", bus, PYTHON, os.path.join(HERE, "accessible_at.py"), name).stdout.split()
            return (int(out[0]), int(out[1])) if len(out) == 2 else None

        return wait_until(found, name + " on screen")
