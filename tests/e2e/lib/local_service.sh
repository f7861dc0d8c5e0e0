# Shared by the end-to-end scripts: isolated XDG folders and the local service on a free port.
# Sourced; the caller defines $devservice, and $work and its clean-up (begin_local_run, or its
# own that calls stop_local_run).

# The start of a test script: a private $work, removed on every way out once the program
# ($program_pid, when the script sets it) and the service have been ended.
begin_local_run() {
  work=$(mktemp -d)
  service_pid=
  program_pid=
  trap 'stop_local_run; rm -rf "$work"' EXIT
}

# Points every XDG folder the program uses into $work.
isolate_xdg() {
  export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
  # The keyring is not behind XDG: a desktop's own must not collect test sessions, and the
  # checks read the session from the settings file.
  export BREM_SECRET_STORE=file
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# Starts the local service with one entitled test account and any further flags; sets
# service_pid and base.
start_local_service() {
  "$devservice" --port 0 --request-log "$work/requests.jsonl" --create-account "e2e@brem-vpn.test:e2e-password" \
    --entitle-all "$@" >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  local port=
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/service.out" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/service.err" >&2; echo "FAIL: service did not start" >&2; exit 1; }
  base="http://127.0.0.1:$port"
}

# Stops the service with signal $1 (default TERM) and waits for it.
stop_local_service() {
  [ -n "${service_pid:-}" ] || return 0
  kill "-${1:-TERM}" "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

# For a script's clean-up: kills the program it started ($program_pid, when set) and the
# service; nothing of either is kept, and a service still holding a delayed answer would make a
# gentler stop wait for it.
stop_local_run() {
  if [ -n "${program_pid:-}" ]; then
    kill -KILL "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=
  fi
  stop_local_service KILL
}

# Exports the settings that point the program at the service, offscreen, on the simulated tunnel.
export_program_environment() {
  export BREM_API_BASE_URL="$base" BREM_WEB_BASE_URL="$base" BREM_IDENTITY_TOOLKIT_URL="$base/identitytoolkit/v1" \
    BREM_SECURE_TOKEN_URL="$base/securetoken" BREM_IP_ECHO_URL="$base/ip-echo" BREM_TRACE_URL="$base/cdn-cgi/trace" \
    QT_QPA_PLATFORM=offscreen BREM_PLATFORM=simulated ASAN_OPTIONS=detect_leaks=0
}

# Re-runs the calling script ("$0" with its arguments) in a network namespace of its own with
# only loopback up, so that whatever the test listens on (the VNC screen of a program driven
# from the keyboard, for one) cannot be reached from outside. Needs user namespaces or root;
# without either the test is skipped (exit 77).
run_in_private_network() {
  if [ "${BREM_E2E_PRIVATE_NETWORK:-}" = 1 ]; then
    ip link set lo up || { echo "FAIL: loopback would not come up" >&2; exit 1; }
    return 0
  fi
  local flags=-rn
  [ "$(id -u)" -eq 0 ] && flags=-n
  if ! unshare "$flags" true 2>/dev/null; then
    echo "SKIP: needs a private network namespace (root or unprivileged user namespaces)" >&2
    exit 77
  fi
  BREM_E2E_PRIVATE_NETWORK=1 exec unshare "$flags" bash "$0" "$@"
}

# Makes the program draw on a VNC screen on loopback port $1 instead of offscreen, so that
# keys can be typed into it with lib/vnc_keys.py. Only inside run_in_private_network: Qt's VNC
# server listens on every address.
use_vnc_screen() {
  [ "${BREM_E2E_PRIVATE_NETWORK:-}" = 1 ] || { echo "FAIL: use_vnc_screen outside a private network" >&2; exit 1; }
  export QT_QPA_PLATFORM="vnc:size=900x700:port=$1"
}
