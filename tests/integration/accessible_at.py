#!/usr/bin/python3
"""Where an element of a running program is on screen, as the accessibility bus tells it.

usage: accessible_at.py NAME

Prints the centre of the first element called NAME (exactly), as "X Y" in screen pixels, or
nothing when there is none. Reads the session bus of DBUS_SESSION_BUS_ADDRESS.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node, name, depth=0):
    if node is None or depth > 60:
        return None
    try:
        if node.get_name() == name:
            extents = node.get_extents(Atspi.CoordType.SCREEN)
            return extents.x + extents.width // 2, extents.y + extents.height // 2
        children = node.get_child_count()
    except gi.repository.GLib.Error:
        return None
    for index in range(children):
        found = find(node.get_child_at_index(index), name, depth + 1)
        if found:
            return found
    return None


def main():
    found = find(Atspi.get_desktop(0), sys.argv[1])
    if found:
        print(*found)


if __name__ == "__main__":
    main()
