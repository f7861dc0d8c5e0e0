"""What the AT-SPI scripts share: the accessibility bus as assistive technology finds it, the
applications whose accessible root answers there, and the state-set test. Imported by
atspi_press.py and atspi_tree.py (their folder is on sys.path when they run)."""
import os

import dbus

ROOT = "/org/a11y/atspi/accessible/root"
ACCESSIBLE = "org.a11y.atspi.Accessible"


def accessibility_bus():
    # Where assistive technology finds it: the session's org.a11y.Bus, unless given.
    address = os.environ.get("AT_SPI_BUS_ADDRESS") or dbus.SessionBus().get_object(
        "org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
    return dbus.bus.BusConnection(address)


def applications(bus):
    names = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").ListNames(
        dbus_interface="org.freedesktop.DBus")
    for name in names:
        if not name.startswith(":") or name == bus.get_unique_name():
            continue
        try:
            root = bus.get_object(name, ROOT, introspect=False)
            if root.GetRoleName(dbus_interface=ACCESSIBLE, timeout=2) == "application":
                yield name
        except dbus.DBusException:
            continue


def has_state(states, bit):
    return bool(int(states[bit // 32]) & (1 << (bit % 32)))
