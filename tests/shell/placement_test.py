"""The main window beside the tray of the running program: where a click on the tray icon shows
it with the taskbar at the bottom, the left and the right, and what further clicks do.

Run inside tests/support/desktop_session.py (a 1280 x 800 screen with openbox and the fake
watcher); OSTREL_PROGRAM names the built program. tests/support/dock.py stands in for the
taskbar.
"""
import os
import subprocess
import sys
import unittest

import tray_client
from start_test import Installation, finish, visible_windows
from tray_client import TrayItem, wait_until

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
GAP = 10  # logical pixels between the window and the work area's edges, at scale 1


def geometry(window):
    """The window's outer rectangle on the screen, as xwininfo reports it."""
    out = subprocess.run(["xwininfo", "-id", window], check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    border = int(values["Border width"])
    return (int(values["Absolute upper-left X"]) - border, int(values["Absolute upper-left Y"]) - border,
            int(values["Width"]) + 2 * border, int(values["Height"]) + 2 * border)


def clamp(value, low, high):
    return max(low, min(value, max(high, low)))


class Dock:
    """A taskbar along one edge, until closed."""

    def __init__(self, test, side):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "dock.py"), side],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.close)
        line = self.process.stdout.readline().strip()
        if line != "ready":
            raise AssertionError(f"the dock did not start: {line!r}")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=10)
            self.process.stdout.close()


class Placement(unittest.TestCase):
    def setUp(self):
        bus = tray_client.session_bus()
        self.process = Installation(self).start()
        self.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        entries = wait_until(lambda: tray_client.registered_items(bus), timeout=60, what="the tray item")
        self.item = TrayItem(bus, entries[0])
        self.window = wait_until(visible_windows, timeout=60, what="the main window")[0]

    def tearDown(self):
        code, err = finish(self, self.process)
        self.assertEqual(code, 0, err)

    def hide(self):
        subprocess.run(["wmctrl", "-c", "Ostrel"], check=True)
        wait_until(lambda: not visible_windows(), what="the window to hide")

    def shown_at(self, expected, what):
        wait_until(lambda: visible_windows() == [self.window], what=what)
        wait_until(lambda: geometry(self.window)[:2] == expected, what=f"{what} at {expected}, "
                   f"not {geometry(self.window)[:2]}")

    def test_a_click_shows_the_window_beside_the_taskbar(self):
        _x, _y, w, h = geometry(self.window)
        cases = [  # (taskbar, click, where the window's corner goes)
            # Centred on the click, 10 px above the bar; near the end kept 10 px inside.
            ("bottom", (640, 785), (640 - w // 2, 770 - GAP - h)),
            ("bottom", (1275, 785), (1280 - GAP - w, 770 - GAP - h)),
            # 10 px from the bar, centred vertically on the click.
            ("left", (15, 400), (30 + GAP, 400 - h // 2)),
            ("right", (1265, 300), (1250 - GAP - w, clamp(300 - h // 2, GAP, 800 - GAP - h))),
        ]
        for side, click, expected in cases:
            with self.subTest(side=side, click=click):
                dock = Dock(self, side)
                self.hide()
                self.item.activate(*click)
                self.shown_at(expected, "the window")
                tray_client.screenshot(f"placed-{side}-{click[0]}")
                dock.close()

    def test_clicks_hide_a_focused_window_and_restore_a_minimized_one(self):
        Dock(self, "bottom")
        _x, _y, w, h = geometry(self.window)
        self.hide()
        self.item.activate(400, 785)
        self.shown_at((400 - w // 2, 770 - GAP - h), "the window")
        wait_until(lambda: focused() == self.window, what="the focus")
        # Shown and focused: the next click hides it.
        self.item.activate(400, 785)
        wait_until(lambda: not visible_windows(), what="the window to hide")

        # Minimized: a click restores it next to the new click and focuses it.
        self.item.activate(400, 785)
        self.shown_at((400 - w // 2, 770 - GAP - h), "the window")
        subprocess.run(["xdotool", "windowminimize", self.window], check=True)
        wait_until(lambda: not visible_windows(), what="the window to minimize")
        self.item.activate(900, 785)
        self.shown_at((900 - w // 2, 770 - GAP - h), "the restored window")
        wait_until(lambda: focused() == self.window, what="the focus on the restored window")

    def test_a_host_that_sends_no_position_places_the_window_at_the_pointer(self):
        Dock(self, "bottom")
        _x, _y, w, h = geometry(self.window)
        self.hide()
        subprocess.run(["xdotool", "mousemove", "300", "790"], check=True)
        self.item.activate(0, 0)
        self.shown_at((300 - w // 2, 770 - GAP - h), "the window at the pointer")


def focused():
    out = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
    return out


if __name__ == "__main__":
    unittest.main()
