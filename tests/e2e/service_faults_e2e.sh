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
work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- program output" >&2; cat "$work/program.log" >&2 || true; exit 1; }

source "$(dirname "$0")/lib/local_service.sh"

# Starts the service with one entitled account and the given --fault flags; sets base.
start_faulty_service() {
  local flags=()
  local fault
  for fault in "$@"; do flags+=(--fault "$fault"); done
  "$devservice" --port 0 --request-log "$work/requests.jsonl" --create-account "e2e@brem-vpn.test:e2e-password" \
    --entitle-all "${flags[@]}" >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  local port=
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/service.out" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/service.err" >&2; fail "service did not start"; }
  base="http://127.0.0.1:$port"
}

stop_service() {
  kill -KILL "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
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
stop_service
expect_failure "service down" "SocketException"

start_faulty_service "/identitytoolkit/v1/accounts:signInWithPassword=500"
expect_failure "sign-in 500" "(Login|Registration) failed: "
stop_service

start_faulty_service "/v1/vpn/clients/provision=garbage"
expect_failure "provisioning garbage" "FormatException"
stop_service

start_faulty_service "/v1/vpn/clients/provision=delay:30"
expect_failure "provisioning after 30 s" "TimeoutException"
stop_service
echo "PASS"
