#!/usr/bin/env python3
"""Presses a button of the running program through its accessibility tree (AT-SPI), as a
screen reader or switch-access user does, where no keyboard can be typed into the screen.

Usage: atspi_press.py NAME   (a push button's accessible name, e.g. Login)

The accessibility bus is the one the session bus's org.a11y.Bus names (the test runs the real
at-spi-bus-launcher on its private session bus), or AT_SPI_BUS_ADDRESS when set. The script
finds the application whose accessible root answers on that bus, waits (at most 30 s) until a
push button NAME is showing and enabled, and runs its "Press" action. Exit 1 with the reason
otherwise.
"""
import sys
import time

import dbus

from atspi_bus import ACCESSIBLE, ROOT, accessibility_bus, applications, has_state

ACTION = "org.a11y.atspi.Action"
STATE_ENABLED, STATE_SENSITIVE, STATE_SHOWING = 8, 24, 25


def fail(message):
    print("atspi_press: " + message, file=sys.stderr)
    sys.exit(1)


def walk(bus, name, path, depth=0):
    if depth > 40:
        return
    node = bus.get_object(name, path, introspect=False)
    yield node
    for child_name, child_path in node.GetChildren(dbus_interface=ACCESSIBLE):
        if str(child_name) == str(name):
            yield from walk(bus, name, child_path, depth + 1)


def find_button(bus, label):
    for app in applications(bus):
        for node in walk(bus, app, ROOT):
            try:
                if node.GetRoleName(dbus_interface=ACCESSIBLE) != "push button":
                    continue
                if node.Get(ACCESSIBLE, "Name", dbus_interface="org.freedesktop.DBus.Properties") != label:
                    continue
                states = node.GetState(dbus_interface=ACCESSIBLE)
                if all(has_state(states, bit) for bit in (STATE_ENABLED, STATE_SENSITIVE, STATE_SHOWING)):
                    return node
            except dbus.DBusException:
                continue
    return None


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    label = sys.argv[1]
    bus = accessibility_bus()
    deadline = time.time() + 30
    button = None
    while button is None and time.time() < deadline:
        button = find_button(bus, label)
        if button is None:
            time.sleep(0.25)
    if button is None:
        fail("no showing, enabled button %r in any application on the bus" % label)
    actions = [str(name).lower() for name, _, _ in button.GetActions(dbus_interface=ACTION)]
    if "press" not in actions:
        fail("button %r offers no press action: %s" % (label, actions))
    if not button.DoAction(actions.index("press"), dbus_interface=ACTION):
        fail("the press action on %r was refused" % label)


if __name__ == "__main__":
    main()
