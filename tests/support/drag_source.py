#!/usr/bin/python3
"""A file manager stand-in: a window that offers URIs as "text/uri-list" to whatever they are
dragged onto, for tests that drop files on the program's windows.

usage: drag_source.py X Y URI...

Shows a 120 x 120 window with its corner at (X, Y) and prints "ready" once it is on screen; a
drag that starts in it with the primary button carries the URIs (as given, in order). Prints
"dropped" when a drag has ended on a target that took it, "failed" when it was refused. Runs
until its standard input closes.
"""
import sys
import threading

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

SIZE = 120


def main():
    x, y, uris = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    window = Gtk.Window(title="drag source")
    window.set_decorated(False)
    window.set_default_size(SIZE, SIZE)
    window.move(x, y)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="files"))
    window.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                         Gdk.DragAction.COPY)

    def on_get(_widget, _context, data, _info, _time):
        # The bytes as given, so that a test can hand over what no file manager would.
        data.set(Gdk.Atom.intern("text/uri-list", False), 8, "".join(u + "\r\n" for u in uris).encode())

    def on_end(_widget, _context):
        print("ended", flush=True)

    def on_failed(_widget, _context, _result):
        print("failed", flush=True)
        return False

    area.connect("drag-data-get", on_get)
    area.connect("drag-end", on_end)
    area.connect("drag-failed", on_failed)
    window.connect("map-event", lambda *_: print("ready", flush=True))
    window.show_all()
    threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(Gtk.main_quit)), daemon=True).start()
    Gtk.main()


if __name__ == "__main__":
    main()
