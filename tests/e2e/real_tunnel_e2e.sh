#!/usr/bin/env bash
# The real tunnel end to end: the local service as a WireGuard server in one network namespace,
# brem-tunneld and the real brem-vpn (offscreen, linux tunnel layer) in another, joined by a
# veth pair. Needs root; exits 77 (skipped) with the reason otherwise.
#
#  1. The self-check passes; the echo address it reports changes to the tunnel address; the
#     client namespace is byte-for-byte as before once it has stopped.
#  2. A connect with post-quantum protection on: the service agreed a pre-shared key, the echo
#     address is the tunnel's, a ping crosses the tunnel; after the stop everything is as
#     before. The real program connected again, brem-tunneld is killed and started again:
#     nothing is left behind.
#  3. A server holding a wrong pre-shared key: the start fails with a last error, never
#     "connected", and nothing is left behind.
#
# Usage: real_tunnel_e2e.sh DEVSERVICE BREM_VPN BREM_TUNNELD PQ_TUNNEL_CHECK
set -euo pipefail
devservice=$1
program=$2
tunneld=$3
pq_check=$4
source "$(dirname "$0")/lib/real_tunnel.sh"
rt_begin "the real-tunnel test"

email=e2e@brem-vpn.test
password=e2e-password
rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" || fail "the service did not start"
# A short handshake deadline keeps the wrong-key case quick; a good handshake takes well under it.
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start"
before=$(rt_snapshot)
outside=$(rt_echo_address) || fail "the service is not reachable from the client namespace"
[ "$outside" = "$rt_client_address" ] || fail "echo before the tunnel: '$outside'"

# 1. The self-check, post-quantum off (it never asks for it).
rt_program_environment
rt_sign_in "$email" "$password"
grep -q '^\[SMOKE\] PASS$' "$work/program-smoke.log" || fail "no [SMOKE] PASS line"
grep -qx "\[SMOKE\] Public IP before connect: $rt_client_address" "$work/program-smoke.log" ||
  fail "the self-check did not see the namespace's own address before connecting"
grep -qx '\[SMOKE\] Public IP after connect:  10\.98\.0\.[0-9]*' "$work/program-smoke.log" ||
  fail "the self-check did not see a tunnel address after connecting"
rt_expect_snapshot "$before" "the self-check"

# 2. Post-quantum on: the self-check never asks for it, so the client's connect pieces run
#    from pq_tunnel_check over the same tunnel service. The handshake completes only when
#    both ends hold the same derived pre-shared key.
coproc ip netns exec "$rt_ns_client" "$pq_check" "$work/tunneld/tunneld.sock" "$email" "$password"
pq_pid=$COPROC_PID
rt_track_pid "$pq_pid"
read -r -t 60 -u "${COPROC[0]}" line || true
[[ "$line" =~ ^connected\ (10\.98\.0\.[0-9]+)\ [0-9]+$ ]] || fail "pq_tunnel_check: $line"
tunnel_address=${BASH_REMATCH[1]}
grep '/v1/vpn/clients/provision' "$work/requests.jsonl" | tail -1 | grep -q '"pq":true' ||
  fail "the last provisioning did not ask for post-quantum protection"
grep '/v1/vpn/clients/provision' "$work/requests.jsonl" | tail -1 | grep -q '"pskSha256":"[0-9a-f]\{64\}"' ||
  fail "the service derived no pre-shared key"
inside=$(rt_echo_address) || fail "no echo through the tunnel"
[ "$inside" = "$tunnel_address" ] || fail "echo through the tunnel: '$inside', not $tunnel_address"
rt_in_client ping -c 1 -W 2 "$rt_server_tunnel_address" >/dev/null || fail "no ping through the tunnel"
# The key itself is never printed; only whether the peer has one.
psk_field=$(rt_in_client wg show "$rt_wg_client" preshared-keys | cut -f2)
[ -n "$psk_field" ] && [ "$psk_field" != "(none)" ] || fail "the tunnel has no pre-shared key"
psk_field=
echo stop >&"${COPROC[1]}"
read -r -t 30 -u "${COPROC[0]}" line || true
[ "$line" = stopped ] || fail "pq_tunnel_check did not stop: $line"
wait "$pq_pid" || fail "pq_tunnel_check failed"
rt_untrack_pid "$pq_pid"
rt_expect_snapshot "$before" "the stop"

# The real program again, connected from the command line (with the self-check's last
# configuration), then brem-tunneld killed and started again: nothing may be left behind.
rt_start_program
rt_connect >/dev/null || fail "connect from the command line failed"
[ "$(rt_snapshot)" != "$before" ] || fail "connected, yet nothing changed"
rt_stop_tunneld KILL
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start again"
rt_expect_snapshot "$before" "a restart after a kill"
[ ! -e "$work/tunneld/tunneld.state" ] || fail "the state file outlived the restart"
rt_quit_program || true

# 3. The server holds a wrong pre-shared key: no handshake, a last error, nothing left behind.
rt_stop_service
rt_start_service "$email" "$password" --wg-wrong-psk || fail "the service did not start with --wg-wrong-psk"
rt_program_environment "$work/home-wrong"
code=$(rt_self_check "$email" "$password" "$work/program-wrong.log")
[ "$code" -eq 1 ] || fail "self-check against a wrong key: exit code $code, not 1"
grep -q '^\[SMOKE\] FAIL: ' "$work/program-wrong.log" || fail "no [SMOKE] FAIL line"
if grep -q 'Public IP after connect' "$work/program-wrong.log"; then fail "the wrong key counted as connected"; fi
last_error=$(find "$work/home-wrong/data" -name last-error.txt | head -1)
[ -n "$last_error" ] || fail "no last-error.txt was written"
grep -q "No handshake with $rt_server_address:$rt_wg_port" "$last_error" || fail "last error: $(cat "$last_error")"
rt_expect_snapshot "$before" "the failed start"
echo "PASS"
