#!/usr/bin/python3
"""Plays systemd-logind's sleep signal on a private bus, for the sleep and wake test.

  logind_emitter.py ADDRESS logind     owns org.freedesktop.login1, prints "ready", then reads
                                       lines from standard input: "sleep" and "wake" emit
                                       PrepareForSleep(true) and (false), each answered with
                                       "sent"; ends at the end of its input
  logind_emitter.py ADDRESS stranger SIGNAL
                                       emits one PrepareForSleep (SIGNAL: sleep or wake)
                                       without owning the name, and ends

Needs python3-dbus (Debian), hence /usr/bin/python3.
"""
import sys

import dbus
import dbus.bus
import dbus.lowlevel

LOGIND = "org.freedesktop.login1"


def emit(bus, sleeping):
    message = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          "PrepareForSleep")
    message.append(dbus.Boolean(sleeping), signature="b")
    bus.send_message(message)
    bus.flush()


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    bus = dbus.bus.BusConnection(argv[1])
    if argv[2] == "stranger" and len(argv) == 4:
        emit(bus, argv[3] == "sleep")
        return 0
    if argv[2] != "logind":
        print(__doc__, file=sys.stderr)
        return 2
    if bus.request_name(LOGIND, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("cannot own " + LOGIND, file=sys.stderr)
        return 1
    print("ready", flush=True)
    for line in sys.stdin:
        word = line.strip()
        if word in ("sleep", "wake"):
            emit(bus, word == "sleep")
            print("sent", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
