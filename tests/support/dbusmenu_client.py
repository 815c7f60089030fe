#!/usr/bin/python3
"""A tray host's side of a dbusmenu, through libdbusmenu-glib's own client.

  dbusmenu_client.py <bus name> layout
      prints the menu as JSON: [{"label", "type", "enabled", "toggle-type",
      "toggle-state", "children"}, ...]
  dbusmenu_client.py <bus name> click <label> [<label> ...]
      clicks the entry found by following the labels from the top, e.g.
      "Profile" "work", and waits until the item answered

Reads DBUS_SESSION_BUS_ADDRESS. Exit status 3 when the menu did not arrive
within 10 seconds, 4 when no entry has the labels.
"""

import json
import sys

import gi

gi.require_version("Dbusmenu", "0.4")
from gi.repository import Dbusmenu, Gio, GLib  # noqa: E402

LIMIT_S = 10


def describe(item):
    out = {"label": item.property_get("label") or "",
           "type": item.property_get("type") or "standard",
           "enabled": item.property_get_bool("enabled") if item.property_exist("enabled") else True,
           "toggle-type": item.property_get("toggle-type") or "",
           "toggle-state": item.property_get_int("toggle-state") if item.property_exist("toggle-state") else -1,
           "children": [describe(c) for c in item.get_children()]}
    return out


def find(item, labels):
    if not labels:
        return item
    for child in item.get_children():
        if child.property_get("label") == labels[0]:
            return find(child, labels[1:])
    return None


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    name, action, labels = sys.argv[1], sys.argv[2], sys.argv[3:]
    loop = GLib.MainLoop()
    client = Dbusmenu.Client.new(name, "/MenuBar")
    outcome = {"status": 3}

    def timed_out():
        loop.quit()
        return False

    def act():
        root = client.get_root()
        if root is None or not root.get_children():
            return False
        if action == "layout":
            print(json.dumps([describe(c) for c in root.get_children()]))
            outcome["status"] = 0
            loop.quit()
            return False
        target = find(root, labels)
        if target is None:
            outcome["status"] = 4
            loop.quit()
            return False

        def answered(*_args):
            outcome["status"] = 0
            loop.quit()

        client.connect("event-result", answered)
        target.handle_event("clicked", GLib.Variant("i", 0), 0)
        return False

    started = []
    # Entries whose properties have not arrived yet: the client reads them
    # with a call of its own after the layout.
    unrealized = set()

    def ready(*_args):
        # Once, as soon as the root has arrived with its entries and each
        # entry with its properties.
        root = client.get_root()
        if not started and not unrealized and root is not None and root.get_children():
            started.append(True)
            GLib.idle_add(settle, priority=GLib.PRIORITY_LOW)
        return False

    # The client asks for the entries' remaining properties in calls of its
    # own, from an idle callback. A call of ours on the same connection, made
    # after that, is answered after those calls: once it is, their answers
    # are in.
    def settle():
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        bus.call(name, "/MenuBar", "org.freedesktop.DBus.Peer", "Ping", None, None,
                 Gio.DBusCallFlags.NONE, LIMIT_S * 1000, None,
                 lambda *_args: GLib.idle_add(act, priority=GLib.PRIORITY_LOW))
        return False

    def new_item(_client, item):
        key = item.get_id()
        unrealized.add(key)

        def realized(*_args):
            unrealized.discard(key)
            ready()

        item.connect("realized", realized)

    client.connect("new-menuitem", new_item)
    client.connect("layout-updated", ready)
    GLib.timeout_add_seconds(LIMIT_S, timed_out)
    GLib.idle_add(ready)
    loop.run()
    sys.exit(outcome["status"])


if __name__ == "__main__":
    main()
