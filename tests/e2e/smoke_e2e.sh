#!/usr/bin/env bash
# Starts the local service and the real program with the self-check, then checks the exit code,
# the "[SMOKE] PASS" line and, in the service's request log, that the client really signed in,
# read its entitlements and provisioned a peer. Usage: smoke_e2e.sh DEVSERVICE BREM_VPN
set -euo pipefail
devservice=$1
program=$2
fail() { echo "FAIL: $*" >&2; echo "--- program output" >&2; cat "$work/program.log" >&2 || true; exit 1; }

source "$(dirname "$0")/lib/local_service.sh"
begin_local_run
isolate_xdg
start_local_service

set +e
export_program_environment
env ZORIVER_SMOKE_TEST=1 ZORIVER_SMOKE_EMAIL=e2e@brem-vpn.test ZORIVER_SMOKE_PASSWORD=e2e-password \
  timeout 120 "$program" >"$work/program.log" 2>&1
code=$?
set -e

[ "$code" -eq 0 ] || fail "exit code $code"
grep -q '^\[SMOKE\] PASS$' "$work/program.log" || fail "no [SMOKE] PASS line"
grep -q 'accounts:signInWithPassword' "$work/requests.jsonl" || fail "the service saw no sign-in"
grep -q '/v1/entitlements/me' "$work/requests.jsonl" || fail "the service saw no entitlement read"
grep -q '/v1/vpn/clients/provision' "$work/requests.jsonl" || fail "the service saw no provisioning"
grep -q '"region":"europe-west3"' "$work/requests.jsonl" || fail "provisioning did not ask for europe-west3"
if grep -q 'e2e-password' "$work/requests.jsonl"; then fail "the request log holds the password"; fi
