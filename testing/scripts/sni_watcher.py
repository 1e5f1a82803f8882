#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in for one test's private session bus (python3-dbus).

It owns org.kde.StatusNotifierWatcher, takes item registrations, and offers the test a control
object /Control (interface org.scrivanta.TestWatcher):
  Items() -> JSON text: [{"service", "path", "id", "title", "label", "menu": [labels, "-" for a
             separator]}] read from each item and its dbusmenu
  Click(label)         sends the menu entry with that label a "clicked" event
  SecondaryActivate()  calls SecondaryActivate on the first item
Prints "ready" once both names are owned.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
CONTROL = "org.scrivanta.TestWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items = [i for i in self.items if i != (name, path)] + [(name, path)]
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def menu_entries(layout, out):
    _id, props, children = layout
    for child in children:
        cid, cprops, grandchildren = child
        if cprops.get("visible", True) is False:
            continue
        if cprops.get("type", "") == "separator":
            out.append(("-", int(cid)))
        else:
            out.append((str(cprops.get("label", "")).replace("_", ""), int(cid)))
    return out


class Control(dbus.service.Object):
    def __init__(self, bus, watcher):
        super().__init__(bus, "/Control")
        self.bus = bus
        self.watcher = watcher

    def describe(self, name, path):
        item = self.bus.get_object(name, path)
        props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        menu_path = props.get("Menu", "/")
        entries = []
        if menu_path and menu_path != "/":
            menu = self.bus.get_object(name, menu_path)
            _rev, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
            entries = menu_entries(layout, [])
        label = props.get("XAyatanaLabel", "")
        return {"service": str(name), "path": str(path), "id": str(props.get("Id", "")),
                "title": str(props.get("Title", "")), "label": str(label), "menu_path": str(menu_path),
                "menu": [e[0] for e in entries], "ids": [e[1] for e in entries]}

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Items(self):
        return json.dumps([self.describe(n, p) for n, p in self.watcher.items])

    @dbus.service.method(CONTROL, in_signature="s", out_signature="b")
    def Click(self, label):
        for name, path in self.watcher.items:
            d = self.describe(name, path)
            for entry_label, entry_id in zip(d["menu"], d["ids"]):
                if entry_label == label:
                    menu = self.bus.get_object(name, d["menu_path"])
                    menu.Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                               dbus_interface=MENU)
                    return True
        return False

    @dbus.service.method(CONTROL, in_signature="", out_signature="b")
    def SecondaryActivate(self):
        for name, path in self.watcher.items:
            self.bus.get_object(name, path).SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
            return True
        return False


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    Control(bus, watcher)
    names = [dbus.service.BusName(WATCHER, bus), dbus.service.BusName("org.scrivanta.TestWatcher", bus)]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del names


if __name__ == "__main__":
    sys.exit(main())
