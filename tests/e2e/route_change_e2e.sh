#!/usr/bin/env bash
# HTTP connections across the real tunnel's changes, against a local service that keeps its
# connections alive as hosted services do. A connection opened on one side of a change is dead
# on the other (its packets carry the old source address), so a request that reused it would
# wait for its whole time-out. Needs root; exits 77 (skipped) with the reason otherwise.
#
#  1. The self-check: the first request after the tunnel comes up ("Public IP after connect")
#     answers with the tunnel's address.
#  2. route_change_check: one HTTP client asks the address echo before the tunnel, right after it
#     reads connected and right after it reads disconnected; each answer comes in under 2 s and
#     names that side's address.
#
# Usage: route_change_e2e.sh DEVSERVICE BREM_VPN BREM_TUNNELD ROUTE_CHANGE_CHECK
set -euo pipefail
devservice=$1
program=$2
tunneld=$3
route_check=$4
source "$(dirname "$0")/lib/real_tunnel.sh"
rt_begin "the route-change test"

email=e2e@brem-vpn.test
password=e2e-password
rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" --keep-alive 30 || fail "the service did not start"
rt_start_tunneld || fail "brem-tunneld did not start"
before=$(rt_snapshot)

# 1. The self-check, as a new user would run it.
rt_program_environment
rt_sign_in "$email" "$password"
grep -qx '\[SMOKE\] Public IP after connect:  10\.98\.0\.[0-9]*' "$work/program-smoke.log" ||
  fail "the first request after connect did not come through the tunnel: $(grep 'Public IP after' "$work/program-smoke.log")"
rt_expect_snapshot "$before" "the self-check"

# 2. One client, each side of each change, timed.
code=0
ip netns exec "$rt_ns_client" "$route_check" "$work/tunneld/tunneld.sock" "$email" "$password" >"$work/route-check.log" 2>&1 ||
  code=$?
cat "$work/route-check.log"
check() {  # label, address pattern
  local line
  line=$(grep "^$1 " "$work/route-check.log") || fail "route_change_check gave no '$1' line"
  read -r _ ms address <<<"$line"
  [[ "$address" =~ ^$2$ ]] || fail "$1: '$address'"
  [ "$ms" -lt 2000 ] || fail "$1 took $ms ms"
}
check before "$rt_client_address"
check after-connect '10\.98\.0\.[0-9]+'
check inside '10\.98\.0\.[0-9]+'
check after-disconnect "$rt_client_address"
[ "$code" -eq 0 ] || fail "route_change_check exit code $code"
rt_expect_snapshot "$before" "the check"
echo "PASS"
