#!/usr/bin/env bash
# The real program's self-check against a failing local service, over real HTTP: nothing
# listening, a sign-in answered 500, provisioning answered with garbage, and provisioning
# answered only after 30 s (past its 25 s time-out). Each run must end by itself — exit code 1
# with one "[SMOKE] FAIL: " line naming the failure — not hang (timeout's 124) or crash.
# (A refused sign-in makes the self-check try to register, so that is the failure it names.)
# Usage: service_faults_e2e.sh DEVSERVICE BREM_VPN
set -euo pipefail
devservice=$1
program=$2
fail() { echo "FAIL: $*" >&2; echo "--- program output" >&2; cat "$work/program.log" >&2 || true; exit 1; }

source "$(dirname "$0")/lib/local_service.sh"
begin_local_run

# Starts the service with one entitled account and the given --fault flags; sets base.
start_faulty_service() {
  local flags=()
  local fault
  for fault in "$@"; do flags+=(--fault "$fault"); done
  start_local_service "${flags[@]}"
}

# Runs the self-check in fresh XDG folders; expects exit 1 and a FAIL line matching $2.
expect_failure() {
  local name=$1 pattern=$2
  rm -rf "$work/config" "$work/data" "$work/runtime"
  isolate_xdg
  export_program_environment
  local started code
  started=$(date +%s)
  set +e
  env ZORIVER_SMOKE_TEST=1 ZORIVER_SMOKE_EMAIL=e2e@brem-vpn.test ZORIVER_SMOKE_PASSWORD=e2e-password \
    timeout 120 "$program" >"$work/program.log" 2>&1
  code=$?
  set -e
  [ "$code" -ne 124 ] || fail "$name: the self-check hung"
  [ "$code" -eq 1 ] || fail "$name: exit code $code, not 1"
  grep -Eq "^\[SMOKE\] FAIL: .*$pattern" "$work/program.log" ||
    fail "$name: no FAIL line matching '$pattern'"
  echo "$name: $(grep -m1 '^\[SMOKE\] FAIL: ' "$work/program.log") ($(( $(date +%s) - started )) s)"
}

# Nothing listening: the service's port, once the service is gone.
start_faulty_service
stop_local_service KILL
expect_failure "service down" "SocketException"

start_faulty_service "/identitytoolkit/v1/accounts:signInWithPassword=500"
expect_failure "sign-in 500" "(Login|Registration) failed: "
stop_local_service KILL

start_faulty_service "/v1/vpn/clients/provision=garbage"
expect_failure "provisioning garbage" "FormatException"
stop_local_service KILL

start_faulty_service "/v1/vpn/clients/provision=delay:30"
expect_failure "provisioning after 30 s" "TimeoutException"
stop_local_service KILL
echo "PASS"
