#!/usr/bin/python3
"""A taskbar stand-in: a dock window along one edge of the screen that reserves a strut, so the
window manager shrinks the work area by its thickness.

usage: dock.py bottom|left|right|top [thickness]

Prints "ready" once the root window's work area leaves the strut out, and runs until its standard
input closes. Run inside tests/support/desktop_session.py on a 1280 x 800 screen.
"""
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

WIDTH, HEIGHT = 1280, 800


def geometry(side, t):
    """The dock's rectangle, its _NET_WM_STRUT_PARTIAL and the work area it leaves."""
    if side == "bottom":
        return (0, HEIGHT - t, WIDTH, t), [0, 0, 0, t, 0, 0, 0, 0, 0, 0, 0, WIDTH - 1], (0, 0, WIDTH, HEIGHT - t)
    if side == "top":
        return (0, 0, WIDTH, t), [0, 0, t, 0, 0, 0, 0, 0, 0, WIDTH - 1, 0, 0], (0, t, WIDTH, HEIGHT - t)
    if side == "left":
        return (0, 0, t, HEIGHT), [t, 0, 0, 0, 0, HEIGHT - 1, 0, 0, 0, 0, 0, 0], (t, 0, WIDTH - t, HEIGHT)
    if side == "right":
        return (WIDTH - t, 0, t, HEIGHT), [0, t, 0, 0, 0, 0, 0, HEIGHT - 1, 0, 0, 0, 0], (0, 0, WIDTH - t, HEIGHT)
    raise SystemExit("usage: dock.py bottom|left|right|top [thickness]")


def work_area():
    out = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True).stdout
    if "=" not in out:
        return None
    return tuple(int(v) for v in out.split("=", 1)[1].split(",")[:4])


def main():
    side = sys.argv[1] if len(sys.argv) > 1 else ""
    thickness = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    (x, y, w, h), strut, expected = geometry(side, thickness)
    window = Gtk.Window(title="dock")
    window.set_type_hint(Gdk.WindowTypeHint.DOCK)
    window.set_decorated(False)
    window.set_default_size(w, h)
    window.move(x, y)
    window.show_all()

    def on_mapped(*_):
        xid = str(window.get_window().get_xid())
        subprocess.run(["xprop", "-id", xid, "-f", "_NET_WM_STRUT_PARTIAL", "32c", "-set", "_NET_WM_STRUT_PARTIAL",
                        ",".join(map(str, strut))], check=True)
        subprocess.run(["xprop", "-id", xid, "-f", "_NET_WM_STRUT", "32c", "-set", "_NET_WM_STRUT",
                        ",".join(map(str, strut[:4]))], check=True)
        deadline = time.monotonic() + 20
        while work_area() != expected:
            if time.monotonic() > deadline:
                print(f"work area {work_area()}, expected {expected}", file=sys.stderr)
                Gtk.main_quit()
                return False
            time.sleep(0.02)
        print("ready", flush=True)
        return False

    GLib.timeout_add(100, on_mapped)
    threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(Gtk.main_quit)), daemon=True).start()
    Gtk.main()


if __name__ == "__main__":
    main()
