"""Two real installations in one network namespace that has nothing but loopback, so no local
announcement reaches anyone: each finds the others only through a record relay of its own
(`ostrel-record-relay --plain-http`, named by OSTREL_RECORD_RELAY). Each is the program under a
desktop of its own (X display and session bus) with a seeded data folder, its pages reachable
through the accessibility bus, where the test answers offers as the user would
(two_installations_test.py: `Side`). Root only; skipped otherwise.

OSTREL_PROGRAM, OSTREL_SEED_FRIENDS and OSTREL_RECORD_RELAY_PROGRAM name the built programs.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import two_installations_test as pair
# PYTHON, SEED, run and wait_until are the tests' as well.
from two_installations_test import PYTHON, SEED, Side, run, wait_until  # noqa: F401

RELAY = os.environ.get("OSTREL_RECORD_RELAY_PROGRAM", "")
RELAY_PORT = 18443


class RelaySide(Side):
    """An installation of the shared namespace that finds its friends through the relay."""

    def __init__(self, label, ns, root, relay_url, folder):
        super().__init__(label, ns, None, None, root, folder)
        self.relay_url = relay_url

    def env(self):
        return super().env() + ["OSTREL_RECORD_RELAY=" + self.relay_url]


class RelayDesktopTest(unittest.TestCase):
    """Two installations A and B in one namespace, each with a desktop the test drives."""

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

        self.a = RelaySide("a", self.ns, self.root, relay_url, self.FOLDER)
        self.b = RelaySide("b", self.ns, self.root, relay_url, self.FOLDER)
        if self.SEEDED:
            self.seed()
        for side in (self.a, self.b):
            self.addCleanup(side.stop)
            side.start()
            self.addCleanup(self.screenshot_on_failure, side)

    def seed(self):
        """Makes A and B friends in their data folders, before either starts."""
        self.a.id, self.b.id = run(SEED, self.a.data, "Ann", self.a.downloads, self.b.data, "Bob",
                                   self.b.downloads).stdout.split()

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
