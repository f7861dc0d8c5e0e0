#!/usr/bin/env bash
# Browser sign-in end to end, driven from the keyboard: the local service and the real program
# (simulated tunnel) drawing on a VNC screen in a private network namespace. The browser is a
# script that records the address it is asked to open; the test presses Login with Return,
# checks the portal address, signs in on the portal page as a browser would, and hands the
# zoriver:// address the portal redirects to to the running program with a second
# `brem-vpn URL`, as the desktop does. Checks: a callback with a wrong state value is refused
# (still signed out, nothing stored); the right one signs in (the login screen is gone, the
# session is stored in the private settings file); the same callback handed over again changes
# nothing.
#
# With --wayland the program draws as a Wayland client of a real compositor instead (weston,
# headless backend, pixman renderer, on a private session bus), and the test also takes the
# compositor's own picture of the screen to check that weston mapped the window. A headless
# weston has no input device a test could type on (its key-injection module is only built for
# weston's own test suite), so Login is pressed through the program's accessibility tree the
# way a screen reader or switch-access user presses it: the session's real AT-SPI bus
# (at-spi2-core's launcher and registry, on the private bus) and the button's own press action,
# so the same clicked handler runs as for Return. What the keyboard adds (focus starting on
# Login) stays covered by the VNC run.
# Usage: signin_e2e.sh [--wayland] DEVSERVICE BREM_VPN
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/local_service.sh"
run_in_private_network "$@"

wayland=
[ "${1:-}" = --wayland ] && { wayland=1; shift; }
devservice=$1
program=$2
if [ -n "$wayland" ]; then
  source "$here/lib/desktop_session.sh"
  for tool in weston weston-screenshooter dbus-daemon /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/lib/deps.sh)" >&2; exit 77; }
  done
  "$dbus_python" -c 'import dbus' 2>/dev/null || { echo "SKIP: python3-dbus is needed" >&2; exit 77; }
fi
work=$(mktemp -d)
service_pid=
program_pid=
cleanup() {
  stop_local_run
  [ -n "$wayland" ] && stop_desktop_session
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- program output" >&2; cat "$work/program.log" >&2 || true
  [ -z "$wayland" ] || { echo "--- weston" >&2; cat "$work/weston.log" >&2 || true; }
  exit 1
}

isolate_xdg
start_local_service
export_program_environment
vnc_port=5900
if [ -n "$wayland" ]; then
  start_private_bus
  start_accessibility_bus
  start_weston --debug 900x700
else
  use_vnc_screen "$vnc_port"
fi

# The "browser": records each address on its own line.
cat >"$work/browser" <<'SCRIPT'
#!/bin/sh
printf '%s\n' "$1" >>"$(dirname "$0")/opened"
SCRIPT
chmod +x "$work/browser"
export BREM_URL_OPENER="$work/browser"
touch "$work/opened"

cli() { timeout 60 "$program" "$@"; }
keys() { timeout 30 python3 "$here/lib/vnc_keys.py" "$vnc_port" "$@" || fail "could not type $*"; }
# Login: Return (the keyboard focus starts there) on the VNC screen, the button's press action
# under Wayland.
press_login() {
  if [ -n "$wayland" ]; then
    timeout 60 "$dbus_python" "$here/lib/atspi_press.py" Login || fail "could not press Login"
  else
    keys Return
  fi
}
settings="$XDG_CONFIG_HOME/brem-vpn/client-settings.json"
# Whether the settings file holds a session; prints nothing of it.
stored_session() {
  python3 - "$settings" <<'PY'
import json, sys
try:
    with open(sys.argv[1]) as f:
        data = json.load(f)
except FileNotFoundError:
    sys.exit(1)
sys.exit(0 if data.get("auth.idToken") and data.get("auth.email") == "e2e@brem-vpn.test" else 1)
PY
}
# Waits (at most 30 s) until `status --json` matches the extended regular expression $1.
wait_for_status() {
  local status=
  for _ in $(seq 1 150); do
    status=$(cli --json status 2>/dev/null) && echo "$status" | grep -Eq "$1" && return 0
    sleep 0.2
  done
  fail "status never matched $1; last: $status"
}
# Waits (at most 30 s) until the browser has been asked to open $1 addresses; prints the last.
wait_for_opened() {
  for _ in $(seq 1 150); do
    [ "$(wc -l <"$work/opened")" -ge "$1" ] && { tail -1 "$work/opened"; return 0; }
    sleep 0.2
  done
  fail "the browser was not asked to open address number $1"
}

# Weston's picture of its screen before and after the program's window came up: the window must
# be on the compositor's screen (mapped), not only drawn into a buffer of the program's own.
if [ -n "$wayland" ]; then
  sleep 1  # the desktop shell's first frame
  compositor_screenshot "$work/desktop.png" || fail "no compositor screenshot"
fi
expect_window_on_screen() {
  sleep 1
  compositor_screenshot "$work/login.png" || fail "no compositor screenshot"
  timeout 120 python3 "$here/lib/screen_change.py" "$work/desktop.png" "$work/login.png" 300 400 ||
    fail "the login window is not on weston's screen"
}

"$program" >"$work/program.log" 2>&1 &
program_pid=$!
wait_for_status '"screen":"login".*"busy":false|"busy":false.*"screen":"login"'

[ -z "$wayland" ] || expect_window_on_screen
# Return on the login screen presses Login: the keyboard focus starts there.
press_login
first=$(wait_for_opened 1)
python3 - "$first" "$base" <<'PY' || fail "portal address: $first"
import sys, urllib.parse
url, base = sys.argv[1], sys.argv[2]
parts = urllib.parse.urlsplit(url)
assert f"{parts.scheme}://{parts.netloc}{parts.path}" == base + "/portal", parts
pairs = urllib.parse.parse_qsl(parts.query, strict_parsing=True)
assert [k for k, _ in pairs] == ["desktop_callback", "auth_state", "platform", "callback_mode"], pairs
values = dict(pairs)
assert values["desktop_callback"] == "zoriver://auth", values
assert values["platform"] == "linux" and values["callback_mode"] == "compact", values
alphabet = set("0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._")
state = values["auth_state"]
assert len(state) == 24 and set(state) <= alphabet, state
PY
wait_for_status '"busy":true'

# A page that answers with another state value (a stale tab, or someone else's sign-in) is
# refused: the waiting ends and nobody is signed in.
forged=$(timeout 30 python3 "$here/lib/portal_form.py" "$first" e2e@brem-vpn.test e2e-password --state forged-state-value-0000) ||
  fail "the portal did not sign in"
case "$forged" in zoriver://auth\?*auth_state=forged-state-value-0000*) ;; *) fail "unexpected redirect" ;; esac
cli "$forged" || fail "handing over the forged callback failed"
wait_for_status '"screen":"login".*"busy":false|"busy":false.*"screen":"login"'
if stored_session; then fail "a callback with a wrong state value was imported"; fi

# Login again (Return: the focus is back on the button), a new state value, the right answer.
press_login
second=$(wait_for_opened 2)
[ "$second" != "$first" ] || fail "a second Login reused the state value"
callback=$(timeout 30 python3 "$here/lib/portal_form.py" "$second" e2e@brem-vpn.test e2e-password) ||
  fail "the portal did not sign in"
case "$callback" in zoriver://auth\?*) ;; *) fail "the portal sent the browser somewhere else" ;; esac
cli "$callback" || fail "handing over the callback failed"
for _ in $(seq 1 150); do
  status=$(cli --json status 2>/dev/null) || true
  if [ -n "$status" ] && ! echo "$status" | grep -q 'login_required' && stored_session; then break; fi
  sleep 0.2
done
echo "$status" | grep -q 'login_required' && fail "still on the login screen: $status"
stored_session || fail "no session stored"
if [ -n "$wayland" ]; then
  # What a screen reader finds on the dashboard: the actions by name, the menus by their label.
  timeout 60 "$dbus_python" "$here/lib/atspi_tree.py" --expect "push button:Connect" "push button:Refresh" \
    "combo box:Location" "list:Servers" >"$work/atspi.txt" || { cat "$work/atspi.txt" >&2; fail "the dashboard is not readable"; }
fi
[ "$(stat -c %a "$settings")" = 600 ] || fail "the settings file holding the session is not private"

# The same callback again (the desktop may deliver it twice): still signed in, same session.
before=$(sha256sum "$settings")
cli "$callback" || fail "handing over the callback again failed"
cli status >/dev/null || fail "the program stopped answering"
status=$(cli --json status)
echo "$status" | grep -q 'login_required' && fail "signed out by a repeated callback: $status"
[ "$(sha256sum "$settings")" = "$before" ] || fail "a repeated callback changed the stored session"

cli quit >/dev/null || fail "quit failed"
set +e; timeout 30 tail --pid="$program_pid" -f /dev/null; wait "$program_pid"; code=$?; set -e
program_pid=
[ "$code" -eq 0 ] || fail "exit code $code"
if grep -q "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["auth.idToken"][:24])' "$settings")" \
  "$work/program.log" "$work/service.out" "$work/service.err"; then
  fail "a token was written to the output"
fi
echo "PASS"
