#!/usr/bin/env bash
# The command line and quitting, end to end: the local service and the real program
# (offscreen, simulated tunnel). Signs in through the unattended self-check (which leaves the
# session stored), starts the program, then drives it with `brem-vpn` commands: connect to
# europe-west3, status --json, disconnect; connects again and sends SIGTERM, which must stop the
# tunnel before the process ends; finally `quit`. Usage: cli_e2e.sh DEVSERVICE BREM_VPN
set -euo pipefail
devservice=$1
program=$2
fail() { echo "FAIL: $*" >&2; echo "--- program output" >&2; cat "$work"/program*.log >&2 || true; exit 1; }

source "$(dirname "$0")/lib/local_service.sh"
begin_local_run
isolate_xdg
start_local_service
export_program_environment

cli() { timeout 150 "$program" "$@"; }

# No instance yet: exit code 3.
set +e; cli status >/dev/null 2>&1; code=$?; set -e
[ "$code" -eq 3 ] || fail "status without an instance gave $code, not 3"
set +e; cli --json >/dev/null 2>&1; code=$?; set -e
[ "$code" -eq 2 ] || fail "--json alone gave $code, not 2"

# Sign in through the self-check; it leaves the session stored, and its connect leaves the last
# configuration with the host.
ZORIVER_SMOKE_TEST=1 ZORIVER_SMOKE_EMAIL=e2e@brem-vpn.test ZORIVER_SMOKE_PASSWORD=e2e-password \
  timeout 120 "$program" >"$work/program-smoke.log" 2>&1 || fail "self-check sign-in failed"

start_program() {
  "$program" >"$work/program-$1.log" 2>&1 &
  program_pid=$!
  for _ in $(seq 1 200); do
    if cli status >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  fail "the program did not answer status"
}

start_program run
cli connect europe-west3 >/dev/null || fail "connect europe-west3 failed"
status=$(cli --json status) || fail "status failed"
echo "$status" | grep -q '"connected":true' || fail "status after connect: $status"
# Through the home screen the client names the region; without one answering, the host connects
# alone with the last provisioned configuration (the self-check's, europe-west3) and names its label.
echo "$status" | grep -Eq '"connectedRegionId":"europe-west3"|"regionLabel":"(Germany • Frankfurt|europe-west3)"' ||
  fail "status does not name the region: $status"
cli disconnect >/dev/null || fail "disconnect failed"
status=$(cli --json status)
echo "$status" | grep -q '"connected":false' || fail "status after disconnect: $status"
set +e; cli connect nowhere-1 >/dev/null 2>&1; code=$?; set -e
[ "$code" -eq 2 ] || fail "an unknown region gave $code, not 2"

# Connected, then SIGTERM: the tunnel is stopped before the process ends, and the exit is clean.
cli connect europe-west3 >/dev/null || fail "second connect failed"
kill -TERM "$program_pid"
set +e; wait "$program_pid"; code=$?; set -e
program_pid=
[ "$code" -eq 0 ] || fail "exit code after SIGTERM: $code"
grep -q '^\[ZORIVER\] Quit: tunnel stopped$' "$work/program-run.log" || fail "no tunnel stop before exit on SIGTERM"

# `quit` stops it the same way.
start_program quit
cli connect >/dev/null || fail "connect to the selected region failed"
cli quit >/dev/null || fail "quit failed"
set +e; wait "$program_pid"; code=$?; set -e
program_pid=
[ "$code" -eq 0 ] || fail "exit code after quit: $code"
grep -q '^\[ZORIVER\] Quit: tunnel stopped$' "$work/program-quit.log" || fail "no tunnel stop before exit on quit"
echo "PASS"
