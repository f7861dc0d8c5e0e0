# Shared by the end-to-end scripts that need more of a desktop than the offscreen screen: a
# private D-Bus session bus and a headless Wayland compositor (weston). Sourced after
# lib/local_service.sh and isolate_xdg; the caller defines $work and calls
# stop_desktop_session from its own cleanup.

desktop_pids=()
# The Python with Debian's D-Bus bindings (python3-dbus, python3-gi): the system's one where
# another python3 comes first in PATH.
dbus_python=python3
python3 -c 'import dbus, gi' 2>/dev/null || dbus_python=/usr/bin/python3

# Starts a session bus of its own (nothing of the machine's session can answer, nothing is
# activated on demand) and exports DBUS_SESSION_BUS_ADDRESS.
start_private_bus() {
  command -v dbus-daemon >/dev/null || { echo "FAIL: dbus-daemon missing (scripts/lib/deps.sh)" >&2; exit 1; }
  cat >"$work/session-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/session-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$work/session-bus.conf" --nofork --nopidfile --print-address=1 \
    >"$work/session-bus.address" 2>"$work/session-bus.log" &
  desktop_pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/session-bus.address" ] && break; sleep 0.05; done
  [ -s "$work/session-bus.address" ] || { cat "$work/session-bus.log" >&2; echo "FAIL: the session bus did not start" >&2; exit 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/session-bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

# Starts weston on its headless backend (pixman renderer, so that there are pixels to take
# pictures of) with a socket of its own in $XDG_RUNTIME_DIR, exports WAYLAND_DISPLAY and makes
# Qt draw there. $1: extra weston options (e.g. --debug for its screenshooter), $2: WIDTHxHEIGHT.
start_weston() {
  command -v weston >/dev/null || { echo "FAIL: weston missing (scripts/lib/deps.sh)" >&2; exit 1; }
  local size=${2:-1280x800}
  local socket="brem-wayland-$$"
  # shellcheck disable=SC2086
  weston --backend=headless-backend.so --use-pixman --no-config --shell=desktop-shell.so --idle-time=0 \
    --width="${size%x*}" --height="${size#*x}" --socket="$socket" ${1:-} >"$work/weston.log" 2>&1 &
  desktop_pids+=($!)
  for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/$socket" ] && break; sleep 0.05; done
  [ -S "$XDG_RUNTIME_DIR/$socket" ] || { cat "$work/weston.log" >&2; echo "FAIL: weston did not start" >&2; exit 1; }
  export WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland
  unset DISPLAY
}

# Starts the session's accessibility bus the way a desktop does (at-spi2-core's launcher, which
# runs the accessibility bus and its registry and answers org.a11y.Bus on the session bus), with
# the screen-reader flag set, so that Qt programs started after it export their widget tree.
start_accessibility_bus() {
  local launcher=/usr/libexec/at-spi-bus-launcher
  [ -x "$launcher" ] || { echo "FAIL: at-spi2-core missing (scripts/lib/deps.sh)" >&2; exit 1; }
  "$launcher" --launch-immediately --a11y=1 --screen-reader=1 >"$work/at-spi.log" 2>&1 &
  desktop_pids+=($!)
  for _ in $(seq 1 100); do
    "$dbus_python" - <<'PY' 2>/dev/null && return 0
import dbus
dbus.SessionBus().get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
PY
    sleep 0.1
  done
  cat "$work/at-spi.log" >&2
  echo "FAIL: the accessibility bus did not start" >&2
  exit 1
}

# The process $1 and everything it started (the accessibility launcher's bus, for one).
process_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do process_tree "$child"; done
  echo "$1"
}

stop_desktop_session() {
  local pid tree
  for pid in "${desktop_pids[@]}"; do
    tree=$(process_tree "$pid")
    # shellcheck disable=SC2086
    kill $tree 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  desktop_pids=()
  return 0
}

# The compositor's own picture of its screen, saved as $1 (weston started with --debug, which
# lets its screenshooter client in). Being the compositor's, it shows only what weston mapped.
compositor_screenshot() {
  local dir="$work/compositor-shots"
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && timeout 20 weston-screenshooter) >"$work/screenshooter.log" 2>&1 &&
    mv "$dir"/wayland-screenshot-*.png "$1" 2>/dev/null || {
    cat "$work/screenshooter.log" >&2
    echo "FAIL: weston took no screenshot" >&2
    return 1
  }
}
