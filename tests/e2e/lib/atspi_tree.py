#!/usr/bin/env python3
"""Prints what a screen reader finds in the running program's windows: one line per showing
accessible object, indented by depth, as ROLE "NAME" [description] (states that matter).

Usage: atspi_tree.py [--expect ROLE:NAME ...]
  With --expect, waits (at most 30 s) until every ROLE:NAME pair is showing (e.g.
  "push button:Connect"; NAME may also be the label a field is labelled by, as "combo
  box:Location") and exits 1 naming the ones that never appeared; the tree is printed either
  way.

The accessibility bus is the one the session bus's org.a11y.Bus names (a desktop's, or the
private one tests/e2e/lib/desktop_session.sh starts), or AT_SPI_BUS_ADDRESS when set.
"""
import sys
import time

import dbus

from atspi_bus import ACCESSIBLE, ROOT, accessibility_bus, applications, has_state

PROPERTIES = "org.freedesktop.DBus.Properties"
# Bits of AT-SPI's state set worth printing; "showing" decides what is printed at all.
STATES = {"checked": 4, "focused": 12, "enabled": 8, "showing": 25}
RELATION_LABELLED_BY = 2


def lines(bus, app, path=ROOT, depth=0):
    if depth > 40:
        return
    node = bus.get_object(app, path, introspect=False)
    try:
        role = str(node.GetRoleName(dbus_interface=ACCESSIBLE))
        name = str(node.Get(ACCESSIBLE, "Name", dbus_interface=PROPERTIES))
        description = str(node.Get(ACCESSIBLE, "Description", dbus_interface=PROPERTIES))
        states = node.GetState(dbus_interface=ACCESSIBLE)
        children = node.GetChildren(dbus_interface=ACCESSIBLE)
        relations = node.GetRelationSet(dbus_interface=ACCESSIBLE)
    except dbus.DBusException:
        return
    labels = []
    for kind, targets in relations:
        if int(kind) != RELATION_LABELLED_BY:
            continue
        for target_app, target_path in targets:
            try:
                labels.append(str(bus.get_object(target_app, target_path, introspect=False).Get(
                    ACCESSIBLE, "Name", dbus_interface=PROPERTIES)))
            except dbus.DBusException:
                continue
    # The application and its windows are printed even when a window reads as not showing.
    if depth > 1 and not has_state(states, STATES["showing"]):
        return
    flags = [label for label in ("checked", "focused") if has_state(states, STATES[label])]
    if not has_state(states, STATES["enabled"]):
        flags.append("disabled")
    text = "  " * depth + role + (' "' + name + '"' if name else "")
    if description:
        text += " [" + description + "]"
    if labels:
        text += " labelled " + ", ".join('"' + label + '"' for label in labels)
    if flags:
        text += " (" + ", ".join(flags) + ")"
    yield role, name, text
    for label in labels:
        yield role, label, None
    for child_app, child_path in children:
        if str(child_app) == str(app):
            yield from lines(bus, app, child_path, depth + 1)


def read(bus):
    found = []
    for app in applications(bus):
        found.extend(lines(bus, app))
    return found


def main(argv):
    expected = []
    if argv[:1] == ["--expect"]:
        expected = [tuple(item.split(":", 1)) for item in argv[1:]]
    elif argv:
        print(__doc__, file=sys.stderr)
        return 2
    bus = accessibility_bus()
    deadline = time.monotonic() + 30
    while True:
        found = read(bus)
        seen = {(role, name) for role, name, _ in found}
        missing = [pair for pair in expected if pair not in seen]
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    for _, _, text in found:
        if text is not None:
            print(text)
    for role, name in missing:
        print("atspi_tree: no showing %s named %r" % (role, name), file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
