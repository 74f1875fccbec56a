"""The tray menu of the running program: the desktop's menu request, "Open Ostrel", and a
program that finds no tray watcher.

Run inside tests/support/desktop_session.py with the fake watcher; OSTREL_PROGRAM names the
built program.
"""
import signal
import subprocess
import unittest

import tray_client
from start_test import Installation, finish, shows_page, visible_windows
from tray_client import TrayItem, wait_until

BLACK = (0, 0, 0)  # the bare root window of the test's screen
NO_WATCHER = ("Ostrel: no system tray is running (no StatusNotifierWatcher on the session bus); "
              "the tray icon appears when one starts.")


def hide_with_close_request():
    subprocess.run(["wmctrl", "-c", "Ostrel"], check=True)
    wait_until(lambda: not visible_windows(), what="the window to hide")


class TrayMenu(unittest.TestCase):
    def test_both_menus_bring_the_hidden_window_back(self):
        bus = tray_client.session_bus()
        process = Installation(self).start()
        self.addCleanup(lambda: process.poll() is None and process.kill())
        entries = wait_until(lambda: tray_client.registered_items(bus), timeout=60, what="the tray item")
        item = TrayItem(bus, entries[0])
        window = wait_until(visible_windows, timeout=60, what="the main window")[0]
        hide_with_close_request()

        # The host asks the program to show its own menu: it opens at the point, its first entry
        # just below the corner.
        item.context_menu(100, 100)
        wait_until(lambda: tray_client.pixel(120, 112) != BLACK, what="the menu to show")
        tray_client.screenshot("context-menu")
        subprocess.run(["xdotool", "mousemove", "120", "112"], check=True)
        wait_until(lambda: tray_client.pixel(105, 112) != (255, 255, 255), what="the entry to light up")
        subprocess.run(["xdotool", "click", "1"], check=True)
        wait_until(lambda: visible_windows() == [window], what="the window from the context menu")
        wait_until(lambda: shows_page(window), what="the page")

        # The menu the host shows itself, through the exported layout.
        hide_with_close_request()
        item.click("Open Ostrel")
        wait_until(lambda: visible_windows() == [window], what="the window from the exported menu")
        tray_client.screenshot("after-open")

        code, err = finish(self, process, signal.SIGTERM)
        self.assertEqual(code, 0, err)


class TrayMenuWithoutWatcher(unittest.TestCase):
    def test_the_program_runs_says_so_once_and_quits_from_its_menu(self):
        bus = tray_client.session_bus()
        process = Installation(self).start()
        self.addCleanup(lambda: process.poll() is None and process.kill())
        window = wait_until(visible_windows, timeout=60, what="the main window")[0]
        wait_until(lambda: shows_page(window), timeout=60, what="the page")
        # No host lists the item, but it is on the bus and its menu answers.
        item = TrayItem(bus, f"org.kde.StatusNotifierItem-{process.pid}-1")
        self.assertEqual(item.prop("Id"), "emberquail")
        item.click("Quit")
        _out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual([line for line in err.splitlines() if "StatusNotifierWatcher" in line], [NO_WATCHER])


if __name__ == "__main__":
    unittest.main()
