"""The real program follows the desktop's colour scheme from the Settings portal, which
python3-dbusmock stands in on the private bus: the main window's page turns dark and light again
without a reload. Run inside tests/support/desktop_session.py; OSTREL_PROGRAM names the program.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import dbus
import dbusmock

import tray_client
from tray_client import wait_until

PROGRAM = os.environ.get("OSTREL_PROGRAM", "")
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
LIGHT, DARK = 2, 1
# The main panel's wash at the bottom of the window, where the view leaves it bare.
PANEL = {LIGHT: (0xFF, 0xFF, 0xFF), DARK: (0x17, 0x12, 0x1E)}
HEADER_BAR = (0x23, 0x13, 0x37)  # the same in both schemes


def main_window():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Ostrel$"], capture_output=True, text=True)
    windows = found.stdout.split()
    return windows[0] if windows else None


def pixel(window, x, y):
    """The colour at (x, y) of the window; negative coordinates count from its right or bottom edge."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], check=True, capture_output=True,
                         text=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    x = int(values["X"]) + (x if x >= 0 else int(values["WIDTH"]) + x)
    y = int(values["Y"]) + (y if y >= 0 else int(values["HEIGHT"]) + y)
    rgb = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"], check=True,
                         capture_output=True, timeout=30).stdout
    return tuple(rgb[:3])


def close_to(colour, expected):
    return all(abs(a - b) <= 2 for a, b in zip(colour, expected))


def shows(window, scheme):
    """The page is drawn (its header bar is there) in `scheme` (the panel at the bottom)."""
    return close_to(pixel(window, 4, 4), HEADER_BAR) and close_to(pixel(window, 4, -3), PANEL[scheme])


class FollowsThePortal(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrel-scheme-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.portal = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", PORTAL, PORTAL_PATH, SETTINGS],
                                       stdout=subprocess.DEVNULL)
        self.addCleanup(self.portal.wait)
        self.addCleanup(self.portal.terminate)
        bus = dbus.SessionBus()
        wait_until(lambda: bus.name_has_owner(PORTAL), what="the fake portal")
        self.mock = dbus.Interface(bus.get_object(PORTAL, PORTAL_PATH), dbusmock.MOCK_IFACE)

    def answer(self, scheme):
        self.mock.AddMethod(SETTINGS, "ReadOne", "ss", "v", f"ret = dbus.UInt32({scheme}, variant_level=1)")

    def change(self, scheme):
        self.answer(scheme)
        self.mock.EmitSignal(SETTINGS, "SettingChanged", "ssv",
                             ["org.freedesktop.appearance", "color-scheme", dbus.UInt32(scheme, variant_level=1)])

    def test_the_main_window_turns_dark_and_light_again(self):
        self.answer(DARK)
        home, runtime = os.path.join(self.root, "home"), os.path.join(self.root, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        window = wait_until(main_window, timeout=60, what="the main window")
        wait_until(lambda: shows(window, DARK), timeout=60, what="the dark page")
        tray_client.screenshot("main-dark")
        self.change(LIGHT)
        wait_until(lambda: shows(window, LIGHT), what="the light page")
        tray_client.screenshot("main-light")
        self.change(DARK)
        wait_until(lambda: shows(window, DARK), what="the dark page again")
        program.send_signal(signal.SIGTERM)
        _out, err = program.communicate(timeout=30)
        self.assertEqual(program.returncode, 0, err)


if __name__ == "__main__":
    unittest.main()
