#!/usr/bin/env bash
# The tray as a StatusNotifierItem, the way KDE, GNOME (AppIndicator extension), XFCE and the
# Wayland panels show it: the real program (simulated tunnel, signed in by its self-check) on a
# headless Wayland compositor (weston) with a private session bus, where a small watcher
# (lib/sni_host.py) stands in for the desktop's tray host. That stand-in is the only one: the
# program, Qt's D-Bus tray, the compositor and the bus are the real ones; a desktop shell with a
# real host is not something a test machine can run headless.
# Checks: the item registers with the watcher; its id, title, status, tooltip and pixmaps; the
# exported menu's rows (title, status line, location, Connect, the servers with one checked,
# post-quantum, Open, Quit); a click on Connect sent as a desktop does (dbusmenu Event)
# connects, and the status line, tooltip and icon's red dot follow; a left click (Activate)
# changes nothing of it; Disconnect; Quit ends the program (exit 0) and the item goes.
# Usage: tray_sni_e2e.sh DEVSERVICE BREM_VPN
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/local_service.sh"
source "$here/lib/desktop_session.sh"

devservice=$1
program=$2
for tool in weston dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/lib/deps.sh)" >&2; exit 77; }
done
"$dbus_python" -c 'import dbus, gi' 2>/dev/null || { echo "SKIP: python3-dbus and python3-gi are needed" >&2; exit 77; }
work=$(mktemp -d)
service_pid=
program_pid=
watcher_pid=
cleanup() {
  stop_local_run
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null && wait "$watcher_pid" 2>/dev/null || true
  stop_desktop_session
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in program.log watcher.log weston.log; do echo "--- $log" >&2; cat "$work/$log" >&2 || true; done
  exit 1
}

isolate_xdg
start_local_service
export_program_environment
cli() { timeout 60 "$program" "$@"; }
sni() { timeout 60 "$dbus_python" "$here/lib/sni_host.py" "$@" || fail "sni_host.py $*"; }

# Signed in first, by the self-check (offscreen), so that the menu can connect.
ZORIVER_SMOKE_TEST=1 ZORIVER_SMOKE_EMAIL=e2e@brem-vpn.test ZORIVER_SMOKE_PASSWORD=e2e-password \
  timeout 120 "$program" >"$work/smoke.log" 2>&1 || { cat "$work/smoke.log" >&2; fail "the self-check did not sign in"; }

# The host is on the bus before the program starts: Qt looks for one once, at its first tray.
start_private_bus
"$dbus_python" "$here/lib/sni_host.py" watch >"$work/watcher.log" 2>&1 &
watcher_pid=$!
for _ in $(seq 1 100); do grep -q '^ready' "$work/watcher.log" && break; sleep 0.1; done
grep -q '^ready' "$work/watcher.log" || fail "the watcher did not start"
start_weston

"$program" >"$work/program.log" 2>&1 &
program_pid=$!
for _ in $(seq 1 150); do cli status >/dev/null 2>&1 && break; sleep 0.2; done
cli status >/dev/null 2>&1 || fail "the program does not answer"

sni item "$program_pid"
sni menu "NOT CONNECTED" --disconnected
# The checked server row again: its checkmark is the program's to keep, not the row's to toggle.
sni click "⚡ Auto (fastest)"
sleep 1.5
sni menu "NOT CONNECTED" --disconnected

sni click "Secure my connection"
sni menu CONNECTED --connected
cli --json status | grep -q '"connected":true' || fail "the menu's connect did not reach the client"

# A left click brings the window up (already shown here: without a seat the test cannot hide
# it); nothing of the menu or the connection changes.
sni activate
cli status >/dev/null || fail "the program stopped answering after Activate"
sni menu CONNECTED --connected

sni click "Disconnect"
sni menu "NOT CONNECTED" --disconnected

sni click "Quit"
set +e; timeout 30 tail --pid="$program_pid" -f /dev/null; wait "$program_pid"; code=$?; set -e
program_pid=
[ "$code" -eq 0 ] || fail "exit code $code after Quit"
for _ in $(seq 1 50); do grep -q '^unregistered' "$work/watcher.log" && break; sleep 0.1; done
grep -q '^unregistered' "$work/watcher.log" || fail "the item stayed registered after Quit"
echo "PASS"
