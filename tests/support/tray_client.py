"""What a desktop's tray host does with a status notifier item, for tests on a private bus.

`TrayItem` reads an item's properties, calls Activate and ContextMenu, reads its dbusmenu
layout and clicks its entries; `registered_items` asks the watcher (tests/support/fake_watcher.py)
what registered. `wait_until` runs the GLib main context while it waits, so signals arrive.
"""
import os
import subprocess
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def wait_until(predicate, timeout=10.0, what="the condition"):
    """Runs the default main context until predicate() is true; fails after `timeout` seconds."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def call(bus, name, path, interface, method, params=None, reply=None):
    result = bus.call_sync(name, path, interface, method, params,
                           GLib.VariantType(reply) if reply else None,
                           Gio.DBusCallFlags.NONE, 5000, None)
    return result.unpack() if result is not None else None


def registered_items(bus):
    """The watcher's RegisteredStatusNotifierItems, or [] when no watcher runs."""
    try:
        return call(bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")[0]
    except GLib.Error:
        return []


def has_owner(bus, name):
    return call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]


class TrayItem:
    """An item by the entry a watcher lists: a bus name, or a bus name followed by a path."""

    def __init__(self, bus, entry):
        self.bus = bus
        name, slash, path = entry.partition("/")
        self.name = name
        self.path = slash + path if slash else "/StatusNotifierItem"
        self.signals = []
        # Subscribed by the owner's unique name, which signals carry, and followed by a round trip
        # to the bus, so that the match rule is in place before the test makes the item signal.
        owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetNameOwner", GLib.Variant("(s)", (name,)), "(s)")[0]
        bus.signal_subscribe(owner, ITEM_INTERFACE, None, self.path, None, Gio.DBusSignalFlags.NONE,
                             self._on_signal)
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId")

    def _on_signal(self, _bus, _sender, _path, _interface, signal_name, params):
        self.signals.append((signal_name, params.unpack()))

    def prop(self, name):
        return call(self.bus, self.name, self.path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (ITEM_INTERFACE, name)), "(v)")[0]

    def activate(self, x, y):
        call(self.bus, self.name, self.path, ITEM_INTERFACE, "Activate", GLib.Variant("(ii)", (x, y)))

    def context_menu(self, x, y):
        call(self.bus, self.name, self.path, ITEM_INTERFACE, "ContextMenu", GLib.Variant("(ii)", (x, y)))

    def menu_layout(self):
        """The menu's top-level entries as dicts of their properties, with their numeric "id"."""
        _revision, (_root, _props, children) = call(
            self.bus, self.name, self.prop("Menu"), MENU_INTERFACE, "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [dict(props, id=number) for number, props, _children in children]

    def click(self, label):
        """Sends the "clicked" event to the entry with this label, as a host does on a click."""
        entry = next(e for e in self.menu_layout() if e.get("label") == label)
        call(self.bus, self.name, self.prop("Menu"), MENU_INTERFACE, "Event",
             GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)))


def artifact(name):
    folder = os.environ.get("OSTREL_DESKTOP_ARTIFACTS", ".")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


def save_pixmap(width, height, argb, name):
    """Keeps an item's pixmap (ARGB in network byte order) as <artifacts>/<name>.png."""
    from PIL import Image
    rgba = bytearray(len(argb))
    rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = argb[1::4], argb[2::4], argb[3::4], argb[0::4]
    path = artifact(name + ".png")
    Image.frombytes("RGBA", (width, height), bytes(rgba)).save(path)
    return path


def pixel(x, y):
    """The colour of one pixel of the X screen as (r, g, b), 8 bits each."""
    out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"],
                         check=True, capture_output=True, timeout=30).stdout
    return tuple(out[:3])


def screenshot(name):
    """Saves the whole X screen as <artifacts>/<name>.png and returns the path."""
    path = artifact(name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
    return path
