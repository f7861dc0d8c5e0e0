#!/usr/bin/env python3
"""A small StatusNotifierItem host for the tray tests, on the session bus in
DBUS_SESSION_BUS_ADDRESS (a private bus the test started).

  sni_host.py watch                 owns org.kde.StatusNotifierWatcher, says a host is there
                                    (Qt only exports its tray when one is) and records every
                                    RegisterStatusNotifierItem; prints "ready" once it owns the
                                    name and one line per registration. Runs until killed.
  sni_host.py item [PID]            waits (30 s) for one registered item, checks its properties
                                    (and that process PID owns it) and prints them as JSON (the
                                    pixmaps as a summary).
  sni_host.py menu STATUS [--connected|--disconnected]
                                    waits (30 s) until the exported menu's status line reads
                                    STATUS, then checks every row, the tooltip and the icon's
                                    red dot against it.
  sni_host.py click LABEL           sends the dbusmenu "clicked" event to the row LABEL.
  sni_host.py activate              a left click on the icon (Activate).

Failures exit 1 with the reason on standard error.
"""
import json
import sys
import time

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"

SERVERS = [
    "⚡ Auto (fastest)",
    "🇺🇸 United States • Iowa",
    "🇺🇸 United States • South Carolina",
    "🇺🇸 United States • Oregon",
    "🇳🇱 Netherlands • Amsterdam",
    "🇩🇪 Germany • Frankfurt",
    "🇸🇬 Singapore • Singapore",
    "🇯🇵 Japan • Tokyo",
    "🇦🇺 Australia • Sydney",
    "🇧🇷 Brazil • Sao Paulo",
    "🇿🇦 South Africa • Johannesburg",
]


def fail(message):
    print("sni_host: " + message, file=sys.stderr)
    sys.exit(1)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.items = []
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either a bus name, well-known or its connection's unique one (the object
        # then sits at the usual path), or only its path on the caller's connection.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        # Only the owner of a name may register it: another client cannot plant an item there.
        owner = name if name.startswith(":") else self.bus.get_name_owner(name)
        if owner != sender:
            raise dbus.exceptions.DBusException("not the owner of " + name,
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        entry = name + path
        if entry not in self.items:
            self.items.append(entry)
            print("registered " + entry, flush=True)
            self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, entry):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, entry):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def owner_changed(self, name, old, new):
        if new:
            return
        for entry in [e for e in self.items if e.startswith(name + "/")]:
            self.items.remove(entry)
            print("unregistered " + entry, flush=True)
            self.StatusNotifierItemUnregistered(entry)

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    # Qt reads IsStatusNotifierHostRegistered through an introspected proxy, so the properties
    # must be in the introspection data (dbus-python lists only methods and signals).
    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="out" type="v"/></method>
    <method name="GetAll"><arg direction="in" type="s"/><arg direction="out" type="a{sv}"/></method>
  </interface>
  <interface name="%s">
    <method name="RegisterStatusNotifierItem"><arg name="service" direction="in" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" direction="in" type="s"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>""" % WATCHER

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def watch():
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


def registered_item(bus, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            items = bus.get_object(WATCHER, WATCHER_PATH).Get(WATCHER, "RegisteredStatusNotifierItems",
                                                              dbus_interface=PROPS)
        except dbus.DBusException:
            items = []
        if items:
            if len(items) != 1:
                fail("more than one item registered: %s" % list(items))
            entry = str(items[0])
            slash = entry.index("/")
            return entry[:slash], entry[slash:]
        time.sleep(0.2)
    fail("no item registered with the watcher within %d s" % timeout)


def item_properties(bus):
    service, path = registered_item(bus)
    return service, bus.get_object(service, path).GetAll(ITEM_IFACE, dbus_interface=PROPS)


def pixel(width, data, x, y):
    offset = 4 * (y * width + x)
    a, r, g, b = data[offset:offset + 4]  # ARGB32 in network byte order
    return a, r, g, b


def icon_summary(pixmaps):
    sizes = []
    dots = []
    ink = []
    for width, height, data in pixmaps:
        data = bytes(data)
        if len(data) != 4 * width * height:
            fail("icon pixmap %dx%d carries %d bytes" % (width, height, len(data)))
        sizes.append([int(width), int(height)])
        a, r, g, b = pixel(width, data, width // 2, height // 2)
        dots.append(a > 200 and r > 200 and g < 100 and b < 100)
        ink.append(sum(1 for i in range(0, len(data), 4) if data[i] > 128))
    return {"sizes": sizes, "redDot": dots, "inkPixels": ink}


def layout_rows(bus, service, menu_path):
    revision, (root_id, root_props, children) = bus.get_object(service, menu_path).GetLayout(
        0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
    rows = []
    for child in children:
        row_id, props, _ = child
        rows.append({
            "id": int(row_id),
            "type": str(props.get("type", "standard")),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
            "toggle": str(props.get("toggle-type", "")),
            "checked": int(props.get("toggle-state", -1)) == 1,
        })
    return [r for r in rows if r["visible"]]


def item_and_menu(bus):
    service, props = item_properties(bus)
    menu_path = str(props["Menu"])
    if menu_path in ("", "/", "/NO_DBUSMENU"):
        fail("the item exports no menu (Menu = %r)" % menu_path)
    return service, props, menu_path


def command_item(bus, pid):
    service, props, menu_path = item_and_menu(bus)
    tooltip = props["ToolTip"]
    owner_pid = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetConnectionUnixProcessID(
        service, dbus_interface="org.freedesktop.DBus")
    summary = {
        "service": service,
        "pid": int(owner_pid),
        "Id": str(props["Id"]),
        "Title": str(props["Title"]),
        "Status": str(props["Status"]),
        "Category": str(props["Category"]),
        "ItemIsMenu": bool(props["ItemIsMenu"]),
        "IconName": str(props["IconName"]),
        "IconPixmap": icon_summary(props["IconPixmap"]),
        "ToolTipTitle": str(tooltip[2]),
        "Menu": menu_path,
    }
    print(json.dumps(summary, ensure_ascii=False))
    problems = []
    if pid is not None and summary["pid"] != pid:
        problems.append("the item belongs to process %d, not %d" % (summary["pid"], pid))
    if summary["Status"] != "Active":
        problems.append("status %r hides the item" % summary["Status"])
    if summary["Category"] != "ApplicationStatus":
        problems.append("category %r" % summary["Category"])
    if summary["Id"] != "brem-vpn" or summary["Title"] != "brem-vpn":
        problems.append("Id/Title are not the program's name")
    if not summary["ToolTipTitle"].startswith("BREM VPN"):
        problems.append("tooltip %r does not name the product" % summary["ToolTipTitle"])
    icon = summary["IconPixmap"]
    # Without a themed name the pixmaps are all a desktop has to draw.
    if not summary["IconName"] and not icon["sizes"]:
        problems.append("neither an icon name nor pixmaps")
    if not any(16 <= w <= 24 for w, _ in icon["sizes"]) or not any(w >= 48 for w, _ in icon["sizes"]):
        problems.append("no panel-sized and large pixmaps: %s" % icon["sizes"])
    if min(icon["inkPixels"], default=0) < 10:
        problems.append("an icon pixmap is empty")
    if summary["ItemIsMenu"]:
        problems.append("ItemIsMenu would swallow the left click")
    if problems:
        fail("; ".join(problems))


def expected_rows(status, connected):
    fixed = [("standard", "BREM VPN", False), ("standard", status, False), ("standard", None, False),
             ("separator", "", True),
             ("standard", "Disconnect" if connected else "Secure my connection", True),
             ("separator", "", True), ("standard", "Servers", False)]
    fixed += [("standard", server, True) for server in SERVERS]
    fixed += [("separator", "", True), ("standard", None, True), ("separator", "", True),
              ("standard", "Open BREM VPN", True), ("standard", "Quit", True)]
    return fixed


def command_menu(bus, status, connected):
    deadline = time.time() + 30
    rows = []
    while time.time() < deadline:
        service, props, menu_path = item_and_menu(bus)
        rows = layout_rows(bus, service, menu_path)
        # The item's properties were read a moment before the menu: both must have caught up.
        if len(rows) > 1 and rows[1]["label"] == status and str(props["ToolTip"][2]).endswith("— " + status):
            break
        time.sleep(0.25)
    else:
        fail("the status line and the tooltip never both read %r; rows: %s; tooltip: %r" %
             (status, [r["label"] for r in rows], str(props["ToolTip"][2]) if rows else None))
    expected = expected_rows(status, connected)
    if len(rows) != len(expected):
        fail("%d rows, expected %d: %s" % (len(rows), len(expected), [r["label"] for r in rows]))
    for row, (kind, label, enabled) in zip(rows, expected):
        if row["type"] != kind or (label is not None and row["label"] != label) or \
                (kind != "separator" and row["enabled"] != enabled):
            fail("row %s, expected %s %r enabled=%s" % (row, kind, label, enabled))
    if not rows[2]["label"].startswith("Location: "):
        fail("no location line: %r" % rows[2]["label"])
    if not rows[-4]["label"].startswith("Turn "):
        fail("no post-quantum row: %r" % rows[-4]["label"])
    servers = rows[7:7 + len(SERVERS)]
    if any(r["toggle"] not in ("checkmark", "radio") for r in servers):
        fail("the server rows cannot show a checkmark")
    if sum(r["checked"] for r in servers) != 1:
        fail("not exactly one server checked: %s" % [r["label"] for r in servers if r["checked"]])
    tooltip = str(props["ToolTip"][2])
    if not tooltip.endswith(status):
        fail("tooltip %r does not say %r" % (tooltip, status))
    dots = icon_summary(props["IconPixmap"])["redDot"]
    if connected is not None and any(dot != connected for dot in dots):
        fail("icon red dot %s while %s" % (dots, status))
    checked = [r["label"] for r in servers if r["checked"]][0]
    print(json.dumps({"status": status, "tooltip": tooltip, "checked": checked, "redDot": dots},
                     ensure_ascii=False))


def command_click(bus, label):
    service, _, menu_path = item_and_menu(bus)
    rows = [r for r in layout_rows(bus, service, menu_path) if r["label"] == label]
    if len(rows) != 1:
        fail("no single row %r" % label)
    menu = bus.get_object(service, menu_path)
    # Desktops announce the menu before sending a click into it.
    menu.AboutToShow(0, dbus_interface=MENU_IFACE)
    menu.Event(rows[0]["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
               dbus_interface=MENU_IFACE)


def command_activate(bus):
    service, path = registered_item(bus)
    bus.get_object(service, path).Activate(0, 0, dbus_interface=ITEM_IFACE)


def main():
    if len(sys.argv) < 2:
        fail(__doc__)
    command, args = sys.argv[1], sys.argv[2:]
    if command == "watch":
        watch()
        return
    bus = dbus.SessionBus()
    if command == "item":
        command_item(bus, int(args[0]) if args else None)
    elif command == "menu" and args:
        connected = {"--connected": True, "--disconnected": False}.get(args[1]) if len(args) > 1 else None
        command_menu(bus, args[0], connected)
    elif command == "click" and len(args) == 1:
        command_click(bus, args[0])
    elif command == "activate":
        command_activate(bus)
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
