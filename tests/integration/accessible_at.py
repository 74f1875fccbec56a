#!/usr/bin/python3
"""Where an element of a running program is on screen, as the accessibility bus tells it.

usage: accessible_at.py NAME
       accessible_at.py --all

Prints the centre of the first element called NAME (exactly), as "X Y" in screen pixels, or
nothing when there is none. With --all, prints every element that has a name or a text as a JSON
list of {"role", "name", "text", "enabled", "x", "y"} (the centre), in the order of the tree.
Reads the session bus of DBUS_SESSION_BUS_ADDRESS.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def centre(node):
    extents = node.get_extents(Atspi.CoordType.SCREEN)
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def walk(node, depth=0):
    """Each node of the tree below `node`, depth first."""
    if node is None or depth > 60:
        return
    yield node
    try:
        children = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for index in range(children):
        try:
            child = node.get_child_at_index(index)
        except gi.repository.GLib.Error:
            continue
        yield from walk(child, depth + 1)


def text_of(node):
    try:
        text = node.get_text_iface()
        return text.get_text(0, text.get_character_count()) if text else ""
    except gi.repository.GLib.Error:
        return ""


def describe(node):
    try:
        name, text = node.get_name() or "", text_of(node)
        if not name and not text.strip():
            return None
        x, y = centre(node)
        enabled = node.get_state_set().contains(Atspi.StateType.ENABLED)
        return {"role": node.get_role_name(), "name": name, "text": text, "enabled": enabled, "x": x, "y": y}
    except gi.repository.GLib.Error:
        return None


def find(name):
    for node in walk(Atspi.get_desktop(0)):
        try:
            if node.get_name() == name:
                return centre(node)
        except gi.repository.GLib.Error:
            continue
    return None


def main():
    if sys.argv[1] == "--all":
        print(json.dumps([found for found in map(describe, walk(Atspi.get_desktop(0))) if found]))
        return
    found = find(sys.argv[1])
    if found:
        print(*found)


if __name__ == "__main__":
    main()
