"""The tray icon as a desktop's tray host sees it, on a private bus with the fake watcher.

Run inside tests/support/desktop_session.py; OSTREL_TRAY_PROBE names tests/desktop/tray_probe.
"""
import os
import queue
import subprocess
import sys
import threading
import unittest

import tray_client
from tray_client import TrayItem, wait_until

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
NO_WATCHER = ("Ostrel: no system tray is running (no StatusNotifierWatcher on the session bus); "
              "the tray icon appears when one starts.")


class Probe:
    """tray_probe with its standard output read line by line on a thread."""

    def __init__(self):
        self.process = subprocess.Popen([os.environ["OSTREL_TRAY_PROBE"]], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.errors = []
        self.pumps = [threading.Thread(target=self._pump, args=(self.process.stdout, self.lines.put), daemon=True),
                      threading.Thread(target=self._pump, args=(self.process.stderr, self.errors.append), daemon=True)]
        for pump in self.pumps:
            pump.start()
        self.expect("ready")
        self.name = f"org.kde.StatusNotifierItem-{self.process.pid}-1"

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))

    def expect(self, line, timeout=10):
        got = self.lines.get(timeout=timeout)
        if got != line:
            raise AssertionError(f"expected {line!r} from the probe, got {got!r}")

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def run(self, command):
        self.send(command)
        self.expect("done " + command)

    def close(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.wait(timeout=30)
        for pump in self.pumps:
            pump.join(timeout=10)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        return self.process.returncode


class TrayWithWatcher(unittest.TestCase):
    def setUp(self):
        self.bus = tray_client.session_bus()
        self.probe = Probe()
        self.addCleanup(self.probe.close)
        entries = wait_until(lambda: tray_client.registered_items(self.bus), what="the registration")
        self.assertEqual(entries, [self.probe.name])
        self.item = TrayItem(self.bus, entries[0])

    def test_properties_read_back_as_registered(self):
        self.assertEqual(self.item.prop("Id"), "emberquail")
        self.assertEqual(self.item.prop("Title"), "Ostrel")
        self.assertEqual(self.item.prop("Status"), "Active")
        self.assertEqual(self.item.prop("ToolTip"), ("", [], "Ostrel", ""))
        self.assertFalse(self.item.prop("ItemIsMenu"))
        [(width, height, pixels)] = self.item.prop("IconPixmap")
        self.assertEqual((width, height, len(pixels)), (64, 64, 64 * 64 * 4))
        # Network byte order: A, R, G, B. The corner is transparent; the body's middle is #B054E5.
        self.assertEqual(pixels[0], 0)
        middle = (40 * 64 + 32) * 4
        self.assertEqual(bytes(pixels[middle:middle + 4]), bytes([0xFF, 0xB0, 0x54, 0xE5]))
        tray_client.save_pixmap(width, height, pixels, "tray-icon")

    def test_clicks_reach_the_handlers_on_the_main_thread_with_their_position(self):
        cases = [  # (call, x, y, line)
            (self.item.activate, 12, 34, "activate 12 34 main"),
            (self.item.activate, -5, 2000, "activate -5 2000 main"),
            (self.item.context_menu, 640, 790, "context-menu 640 790 main"),
        ]
        for call, x, y, line in cases:
            with self.subTest(line=line):
                call(x, y)
                self.probe.expect(line)

    def test_menu_lists_its_entries_and_clicks_reach_the_handler(self):
        layout = self.item.menu_layout()
        self.assertEqual([entry.get("label") for entry in layout], ["Open Ostrel", "Quit"])
        for entry in layout:
            self.assertTrue(entry.get("enabled", True))
            self.assertTrue(entry.get("visible", True))
            self.assertNotIn("shortcut", entry)
        for label, line in [("Open Ostrel", "menu open main"), ("Quit", "menu quit main")]:
            with self.subTest(label=label):
                self.item.click(label)
                self.probe.expect(line)

    def test_popup_menu_entries_reach_the_handler(self):
        self.probe.run("popup 600 400")
        # The menu opens with its corner at the point, the first entry just below it, on the
        # black root window of the test's screen.
        wait_until(lambda: tray_client.pixel(620, 412) != (0, 0, 0), what="the menu to show")
        tray_client.screenshot("tray-popup-menu")
        subprocess.run(["xdotool", "mousemove", "620", "412"], check=True)
        wait_until(lambda: tray_client.pixel(605, 412) != (255, 255, 255), what="the entry to light up")
        subprocess.run(["xdotool", "click", "1"], check=True)
        self.probe.expect("menu open main")

    def test_setters_change_the_properties_and_tell_the_host(self):
        cases = [  # (command, signal, its arguments, property, value read back)
            ("status attention", "NewStatus", ("NeedsAttention",), "Status", "NeedsAttention"),
            ("status active", "NewStatus", ("Active",), "Status", "Active"),
            ("tooltip Ana · sent a file", "NewToolTip", (), "ToolTip", ("", [], "Ana · sent a file", "")),
        ]
        for command, signal, arguments, prop, value in cases:
            with self.subTest(command=command):
                self.item.signals.clear()
                self.probe.run(command)
                wait_until(lambda: self.item.signals, what=signal)
                self.assertEqual(self.item.signals, [(signal, arguments)])
                self.assertEqual(self.item.prop(prop), value)
        self.item.signals.clear()
        self.probe.run("icon")
        wait_until(lambda: self.item.signals, what="NewIcon")
        self.assertEqual(self.item.signals, [("NewIcon", ())])
        [(width, height, _pixels)] = self.item.prop("IconPixmap")
        self.assertEqual((width, height), (32, 32))

    def test_ending_the_program_takes_the_item_off_the_bus(self):
        self.assertEqual(self.probe.close(), 0)
        wait_until(lambda: not tray_client.registered_items(self.bus), what="the item to leave")
        self.assertFalse(tray_client.has_owner(self.bus, self.probe.name))
        self.assertEqual(self.probe.errors, [])


class TrayWithoutWatcher(unittest.TestCase):
    def test_runs_without_a_watcher_and_registers_with_one_that_starts_later(self):
        bus = tray_client.session_bus()
        probe = Probe()
        self.addCleanup(probe.close)
        wait_until(lambda: probe.errors, what="the message on standard error")
        self.assertEqual(probe.errors, [NO_WATCHER])
        # Still running, and the item answers a host directly.
        probe.send("ping")
        probe.expect("pong")
        item = TrayItem(bus, probe.name)
        item.activate(1, 2)
        probe.expect("activate 1 2 main")

        # A watcher that starts later gets the registration; after it goes and another comes,
        # that one does too, and the message is not repeated.
        for round_number in (1, 2):
            with self.subTest(watcher=round_number):
                watcher = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "fake_watcher.py")],
                                           stdout=subprocess.PIPE, text=True)
                self.assertEqual(watcher.stdout.readline().strip(), "ready")
                wait_until(lambda: tray_client.registered_items(bus) == [probe.name], what="the registration")
                watcher.terminate()
                watcher.wait(timeout=10)
                watcher.stdout.close()
                wait_until(lambda: not tray_client.has_owner(bus, tray_client.WATCHER), what="the watcher to go")
        probe.send("ping")
        probe.expect("pong")
        self.assertEqual(probe.errors, [NO_WATCHER])
        self.assertEqual(probe.close(), 0)


if __name__ == "__main__":
    unittest.main()
