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
source "$(dirname "$0")/lib/real_tunnel.sh"
rt_begin "the tunnel-state test" nft=nftables

email=states@brem-vpn.test
password=states-password
rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" || fail "the service did not start"
rt_start_tunneld --handshake-timeout 6 --stale-after 4 --reconnect-timeout 4 || fail "brem-tunneld did not start"
before=$(rt_snapshot)

rt_program_environment
rt_sign_in "$email" "$password"

# 1. A dead peer.
rt_start_program
rt_connect >/dev/null || fail "connect failed"
grep -q '"reconnecting":false' <<<"$(rt_cli --json status)" || fail "not settled: $(rt_cli --json status)"
peer=$(rt_in_client wg show "$rt_wg_client" public-key)
rt_in_server wg set "$rt_wg_server" peer "$peer" remove
# Traffic into the tunnel, bounded, so WireGuard keeps asking for a handshake nobody answers.
rt_in_client ping -q -c 60 -i 0.5 -W 1 "$rt_server_tunnel_address" >/dev/null 2>&1 &
traffic_pid=$!
rt_track_pid "$traffic_pid"
seen_reconnecting=
protected_after=
final=
for _ in $(seq 1 150); do
  json=$(rt_cli --json status 2>/dev/null || true)
  if grep -q '"reconnecting":true' <<<"$json"; then
    [ -n "$seen_reconnecting" ] || echo "reconnecting: $(rt_cli status 2>&1 | head -1)"
    seen_reconnecting=1
  elif [ -n "$seen_reconnecting" ] && grep -q '"connected":true' <<<"$json"; then
    protected_after=$json
  fi
  if grep -q 'The server stopped answering' <<<"$json"; then final=$json; break; fi
  sleep 0.2
done
[ -n "$seen_reconnecting" ] || fail "the program never said reconnecting: $(rt_cli --json status 2>&1)"
[ -z "$protected_after" ] || fail "connected again after reconnecting, with no peer: $protected_after"
[ -n "$final" ] || fail "no error with the service's cause: $(rt_cli --json status 2>&1)"
grep -q '"connected":false' <<<"$final" || fail "an error that reads connected: $final"
grep -q '"blocking":true' <<<"$final" || fail "the kill switch does not block after the error: $final"
echo "after the error: $(rt_cli status 2>&1 | head -3 | tr '\n' ' ')"
grep -q 'policy drop' <<<"$(rt_our_table)" || fail "no block in the firewall: $(rt_our_table)"
rt_end_pid "$traffic_pid"
rt_cli disconnect >/dev/null || fail "disconnect failed after the error"
[ -z "$(rt_our_table)" ] || fail "the disconnect did not lift the block"
rt_quit_program || fail "the program did not quit"
rt_expect_snapshot "$before" "the dead peer"

# 2. Quit while a connect is on its way.
for delay in 0.2 0.8 1.5; do
  rt_start_program
  rt_cli connect europe-west3 >/dev/null 2>&1 &
  connect_pid=$!
  sleep "$delay"
  rt_quit_program || fail "the program did not quit"
  wait "$connect_pid" 2>/dev/null || true
  sleep 0.5  # anything still on its way to brem-tunneld would have arrived by now
  [ -z "$(rt_our_table)" ] || fail "quit $delay s into a connect left the firewall: $(rt_our_table)"
  rt_expect_snapshot "$before" "quit $delay s into a connect"
  [ ! -e "$work/tunneld/tunneld.state.killswitch" ] || fail "quit $delay s into a connect left the kill-switch wish"
  echo "quit $delay s into a connect: nothing left"
done
echo "PASS"
