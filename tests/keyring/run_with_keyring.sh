#!/bin/sh
# Runs a test program on a private session bus with its own gnome-keyring-daemon, unlocked with
# a throw-away password, in temporary XDG and home folders:
#   run_with_keyring.sh <program> [arguments...]
# The bus has no service activation, so a killed daemon stays gone. Exits 77 (skipped) when the
# bus or the daemon cannot be had.
set -u
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (packages dbus, gnome-keyring, libglib2.0-bin)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brem-keyring-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/config" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The daemon leaves with the bus, which dbus-run-session ends when the program does.
dbus-run-session --config-file="$work/bus.conf" -- sh -c '
  if ! printf %s brem-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    echo "SKIP: gnome-keyring-daemon did not start"
    exit 77
  fi
  tries=0
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    if [ "$tries" -ge 50 ]; then
      echo "SKIP: gnome-keyring-daemon did not take the Secret Service name within 5 s"
      exit 77
    fi
    sleep 0.1
  done
  BREM_TEST_KEYRING=1 "$@"
' sh "$@"
