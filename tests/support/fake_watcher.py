#!/usr/bin/python3
"""A stand-in for the desktop's StatusNotifierWatcher, for tests on a private session bus.

It owns org.kde.StatusNotifierWatcher, accepts every RegisterStatusNotifierItem, lists the
registered items in RegisteredStatusNotifierItems (as a real watcher does, dropping an item whose
owner leaves the bus) and writes one JSON line per registration to --log. It prints "ready" on
standard output once it owns its name, and runs until it is terminated.
"""
import argparse
import json
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


class Watcher:
    def __init__(self, bus, log):
        self.bus = bus
        self.log = log
        self.items = {}  # entry -> name watch id
        info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
        bus.register_object(PATH, info, self.on_call, self.on_property, None)

    def on_call(self, bus, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item may name itself by bus name or by object path on its own connection.
            entry = sender + service if service.startswith("/") else service
            owner = entry.split("/", 1)[0]
            if entry not in self.items:
                self.items[entry] = Gio.bus_watch_name_on_connection(
                    bus, owner, Gio.BusNameWatcherFlags.NONE, None,
                    lambda _bus, _name, entry=entry: self.drop(entry))
            self.record({"service": service, "sender": sender, "entry": entry})
            invocation.return_value(None)
            self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (entry,)))
        else:
            invocation.return_value(None)

    def on_property(self, bus, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(self.items))
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def drop(self, entry):
        watch = self.items.pop(entry, None)
        if watch is not None:
            Gio.bus_unwatch_name(watch)
            self.record({"unregistered": entry})
            self.emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (entry,)))

    def emit(self, signal_name, params):
        self.bus.emit_signal(None, PATH, NAME, signal_name, params)

    def record(self, event):
        if self.log:
            with open(self.log, "a") as out:
                out.write(json.dumps(event) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", help="append one JSON line per registration here")
    args = parser.parse_args()
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus, args.log)

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("fake_watcher: could not own " + NAME, file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, lambda: loop.quit() or False)
    loop.run()
    del watcher
    return 0


if __name__ == "__main__":
    sys.exit(main())
