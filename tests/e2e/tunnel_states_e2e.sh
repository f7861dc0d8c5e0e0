#!/usr/bin/env bash
# The tunnel's state through a dead peer and through a quit in the middle of a connect, end to
# end: the local service as a WireGuard server in one network namespace, brem-tunneld (with its
# stale and reconnect limits shortened to seconds) and the real brem-vpn in another, the kill
# switch on as it is by default. Needs root; exits 77 (skipped) otherwise.
#
#  1. Connected, the server forgets our peer while traffic goes on: the program says
#     reconnecting, then not connected and blocked, with the service's cause; it never says
#     connected-and-not-reconnecting again once reconnecting was shown. Disconnect lifts it.
#  2. Quit while a connect is on its way, at several moments: when the program has ended,
#     no interface, route, rule, firewall table or kill-switch wish is left.
#
# Usage: tunnel_states_e2e.sh DEVSERVICE BREM_VPN BREM_TUNNELD
set -euo pipefail
devservice=$1
program=$2
tunneld=$3
work=$(mktemp -d)
program_pid=
traffic_pid=
source "$(dirname "$0")/lib/real_tunnel.sh"

cleanup() {
  set +e
  [ -n "$traffic_pid" ] && kill "$traffic_pid" 2>/dev/null && wait "$traffic_pid" 2>/dev/null
  [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  rt_cleanup
  [ -n "${BREM_E2E_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

reason=$(rt_unavailable_reason)
[ -z "$reason" ] && ! command -v nft >/dev/null && reason="needs nft (Debian: nftables)"
if [ -n "$reason" ]; then
  echo "SKIP: the tunnel-state test $reason (run it as root on a machine with network namespaces)"
  exit 77
fi

email=states@brem-vpn.test
password=states-password
rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" || fail "the service did not start"
rt_start_tunneld --handshake-timeout 6 --stale-after 4 --reconnect-timeout 4 || fail "brem-tunneld did not start"
before=$(rt_snapshot)
our_table() { rt_in_client nft list table inet brem_vpn 2>/dev/null; }
cli() { timeout 60 ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" "$@"; }

rt_program_environment
set +e
ZORIVER_SMOKE_TEST=1 ZORIVER_SMOKE_EMAIL="$email" ZORIVER_SMOKE_PASSWORD="$password" \
  timeout 120 ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" >"$work/program-smoke.log" 2>&1
code=$?
set -e
[ "$code" -eq 0 ] || fail "the self-check (the sign-in) ended with $code"

start_program() {
  ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" >>"$work/program-run.log" 2>&1 &
  program_pid=$!
  local _
  for _ in $(seq 1 200); do
    cli status >/dev/null 2>&1 && return 0
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended"
    sleep 0.1
  done
  fail "the program did not answer its command line"
}
quit_program() {
  cli quit >/dev/null 2>&1 || true
  set +e; timeout 30 tail --pid="$program_pid" -f /dev/null; set -e
  kill -0 "$program_pid" 2>/dev/null && fail "the program did not quit"
  wait "$program_pid" 2>/dev/null || true
  program_pid=
}

# 1. A dead peer.
start_program
cli connect europe-west3 >/dev/null || fail "connect failed"
grep -q '"reconnecting":false' <<<"$(cli --json status)" || fail "not settled: $(cli --json status)"
peer=$(rt_in_client wg show "$rt_wg_client" public-key)
rt_in_server wg set "$rt_wg_server" peer "$peer" remove
# Traffic into the tunnel, bounded, so WireGuard keeps asking for a handshake nobody answers.
rt_in_client ping -q -c 60 -i 0.5 -W 1 "$rt_server_tunnel_address" >/dev/null 2>&1 &
traffic_pid=$!
seen_reconnecting=
protected_after=
final=
for _ in $(seq 1 150); do
  json=$(cli --json status 2>/dev/null || true)
  if grep -q '"reconnecting":true' <<<"$json"; then
    [ -n "$seen_reconnecting" ] || echo "reconnecting: $(cli status 2>&1 | head -1)"
    seen_reconnecting=1
  elif [ -n "$seen_reconnecting" ] && grep -q '"connected":true' <<<"$json"; then
    protected_after=$json
  fi
  if grep -q 'The server stopped answering' <<<"$json"; then final=$json; break; fi
  sleep 0.2
done
[ -n "$seen_reconnecting" ] || fail "the program never said reconnecting: $(cli --json status 2>&1)"
[ -z "$protected_after" ] || fail "connected again after reconnecting, with no peer: $protected_after"
[ -n "$final" ] || fail "no error with the service's cause: $(cli --json status 2>&1)"
grep -q '"connected":false' <<<"$final" || fail "an error that reads connected: $final"
grep -q '"blocking":true' <<<"$final" || fail "the kill switch does not block after the error: $final"
echo "after the error: $(cli status 2>&1 | head -3 | tr '\n' ' ')"
grep -q 'policy drop' <<<"$(our_table)" || fail "no block in the firewall: $(our_table)"
kill "$traffic_pid" 2>/dev/null || true
wait "$traffic_pid" 2>/dev/null || true
traffic_pid=
cli disconnect >/dev/null || fail "disconnect failed after the error"
[ -z "$(our_table)" ] || fail "the disconnect did not lift the block"
quit_program
[ "$(rt_snapshot)" = "$before" ] || fail "the dead peer left changes: $(diff <(echo "$before") <(rt_snapshot))"

# 2. Quit while a connect is on its way.
for delay in 0.2 0.8 1.5; do
  start_program
  cli connect europe-west3 >/dev/null 2>&1 &
  connect_pid=$!
  sleep "$delay"
  quit_program
  wait "$connect_pid" 2>/dev/null || true
  sleep 0.5  # anything still on its way to brem-tunneld would have arrived by now
  [ -z "$(our_table)" ] || fail "quit $delay s into a connect left the firewall: $(our_table)"
  [ "$(rt_snapshot)" = "$before" ] || fail "quit $delay s into a connect left changes: $(diff <(echo "$before") <(rt_snapshot))"
  [ ! -e "$work/tunneld/tunneld.state.killswitch" ] || fail "quit $delay s into a connect left the kill-switch wish"
  echo "quit $delay s into a connect: nothing left"
done
echo "PASS"
