"""The program as a user starts it: the start table, the tray, the single instance and the exit.

Run inside tests/support/desktop_session.py (a private bus with the fake watcher, Xvfb and a
window manager); OSTREL_PROGRAM names the built program. Every test gives the program a home and
a runtime folder of its own.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import tray_client
from tray_client import TrayItem, wait_until

PROGRAM = os.environ.get("OSTREL_PROGRAM", "")
DATA = ".local/share/app.emberquail.desktop"
WINDOW_TITLE = "^Ostrel$"
HEADER_BAR = (0x23, 0x13, 0x37)  # the main page's header bar


def visible_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", WINDOW_TITLE],
                           capture_output=True, text=True)
    return found.stdout.split()


def window_geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], check=True,
                         capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def shows_page(window):
    """True once the window's area holds the header bar's colour: the page has loaded and rendered."""
    x, y, width, height = window_geometry(window)
    pixels = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8",
                             "rgb:-"], check=True, capture_output=True, timeout=30).stdout
    return any(abs(pixels[i] - HEADER_BAR[0]) < 8 and abs(pixels[i + 1] - HEADER_BAR[1]) < 8
               and abs(pixels[i + 2] - HEADER_BAR[2]) < 8 for i in range(0, len(pixels), 3))


class Installation:
    """A home and a runtime folder for the program."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="ostrel-start-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)

    def env(self, **changes):
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def start(self, *args, **env):
        return subprocess.Popen([PROGRAM, *args], env=self.env(**env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def run(self, *args, cwd=None, **env):
        return subprocess.run([PROGRAM, *args], env=self.env(**env), capture_output=True, text=True, timeout=60,
                              cwd=cwd)


def finish(test, process, sig=signal.SIGTERM):
    """Ends a running program with `sig` and gives its exit code and standard error."""
    process.send_signal(sig)
    _out, err = process.communicate(timeout=30)
    return process.returncode, err


class Starts(unittest.TestCase):
    def setUp(self):
        self.bus = tray_client.session_bus()
        self.installation = Installation(self)

    def started(self, *args):
        """A tray application that has registered its item and shows its window with the page."""
        process = self.installation.start(*args)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        entries = wait_until(lambda: tray_client.registered_items(self.bus), timeout=60, what="the tray item")
        window = wait_until(visible_windows, timeout=60, what="the main window")[0]
        wait_until(lambda: shows_page(window), timeout=60, what="the page")
        return process, TrayItem(self.bus, entries[0]), window

    def test_agent_must_be_the_first_argument_exactly(self):
        # The agent client needs no display and no bus; alone it prints its help.
        agent = self.installation.run("--agent", DISPLAY=None, DBUS_SESSION_BUS_ADDRESS=None)
        self.assertEqual(agent.returncode, 0)
        self.assertTrue(agent.stdout.startswith('{"ok":true,"usage":'), agent.stdout)
        self.assertEqual(agent.stderr, "")
        self.assertFalse(os.listdir(self.installation.home))

        # Each start ends by another of the signals a log-out or a terminal sends.
        starts = [(["--Agent"], signal.SIGTERM), (["--agent=1"], signal.SIGINT), (["x", "--agent"], signal.SIGHUP)]
        for args, sig in starts:
            with self.subTest(args=args):
                process, item, _window = self.started(*args)
                self.assertEqual(item.prop("Id"), "emberquail")
                code, err = finish(self, process, sig)
                self.assertEqual(code, 0, err)
                wait_until(lambda: not tray_client.registered_items(self.bus), what="the item to leave")

    def test_tray_toggles_the_window_and_quit_ends_with_0(self):
        process, item, window = self.started()
        tray_client.screenshot("main-window")
        subprocess.run(["wmctrl", "-c", "Ostrel"], check=True)  # a close request only hides it
        wait_until(lambda: not visible_windows(), what="the window to hide")
        self.assertIsNone(process.poll())

        item.activate(640, 790)
        wait_until(lambda: visible_windows() == [window], what="the window to show")
        wait_until(lambda: shows_page(window), what="the page")
        tray_client.screenshot("after-activate")
        item.activate(640, 790)  # shown and focused: the click hides it
        wait_until(lambda: not visible_windows(), what="the window to hide again")

        item.click("Quit")
        _out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)

    def test_a_second_start_hands_over_and_the_first_shows_its_window(self):
        process, _item, window = self.started()
        subprocess.run(["wmctrl", "-c", "Ostrel"], check=True)
        wait_until(lambda: not visible_windows(), what="the window to hide")
        # The second start needs no display: it hands over before GTK starts.
        began = time.monotonic()
        second = self.installation.run("some", "arguments", DISPLAY=None)
        elapsed = time.monotonic() - began
        self.assertEqual(second.returncode, 0, second.stderr)
        print(f"second start: {elapsed * 1000:.0f} ms")
        wait_until(lambda: visible_windows() == [window], what="the first instance's window")
        tray_client.screenshot("after-second-start")
        code, err = finish(self, process)
        self.assertEqual(code, 0, err)


class FailedStarts(unittest.TestCase):
    def setUp(self):
        self.installation = Installation(self)

    def test_without_a_home_nothing_is_created_and_the_start_fails(self):
        cwd = os.path.join(self.installation.root, "cwd")
        os.makedirs(cwd)
        # Relative XDG values are ignored, so no folder resolves.
        result = self.installation.run(cwd=cwd, HOME=None, XDG_DATA_HOME="data", XDG_CONFIG_HOME="config")
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertIn("home folder", result.stderr)
        self.assertEqual(os.listdir(cwd), [])
        self.assertEqual(os.listdir(self.installation.home), [])

    def test_without_a_display_the_start_says_so_and_ends_with_1(self):
        result = self.installation.run(DISPLAY=None)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no X display", result.stderr)

    def test_a_missing_identity_beside_a_friends_list_stops_the_start(self):
        data = os.path.join(self.installation.home, DATA)
        os.makedirs(data)
        with open(os.path.join(data, "friends.json"), "w") as friends:
            friends.write("{}")
        result = self.installation.run()
        self.assertEqual(result.returncode, 101)
        self.assertIn("Your saved identity is missing.", result.stderr)
        self.assertEqual(os.listdir(data), ["friends.json"])


if __name__ == "__main__":
    unittest.main()
