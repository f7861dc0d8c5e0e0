#!/usr/bin/env bash
# WireGuard over TCP end to end, in the two namespaces of the real-tunnel test, with the local
# service also taking WireGuard over TCP at the endpoint's host, port 443. Needs root; exits 77
# (skipped) with the reason otherwise.
#
#  1. UDP to the service's WireGuard port is dropped by a firewall rule in the client
#     namespace. The real program's connect flow falls back to TCP; the tunnel comes up over
#     the relay and the echo shows the tunnel address.
#  2. The relay's connection is reset mid-session: the status shows reasserting, the relay
#     reconnects once the path is back, and traffic crosses the tunnel again. After the
#     disconnect the client namespace is as before.
#  3. A hostile relay peer (a huge length, text, a length of 0, a flood of frames): brem-tunneld
#     logs why it dropped each connection, keeps answering status and its memory stays bounded.
#
# Usage: tcp_fallback_e2e.sh DEVSERVICE BREM_VPN BREM_TUNNELD
set -euo pipefail
devservice=$1
program=$2
tunneld=$3
rt_tag=$(( $$ + 50000 ))
source "$(dirname "$0")/lib/real_tunnel.sh"
rt_begin "the TCP transport test" nft=nftables python3
rt_fail_logs=("$work/hostile.out")

email=tcp@brem-vpn.test
password=tcp-password
rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" --wg-tcp-listen "$rt_server_address:443" || fail "the service did not start"
grep -qx "wireguard tcp $rt_server_address:443" "$work/service.out" || fail "the service takes no WireGuard over TCP"
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start"
before=$(rt_snapshot)

# The self-check signs in (the session stays stored for the program) and proves plain UDP.
rt_program_environment
rt_sign_in "$email" "$password"

# 1. UDP to the WireGuard port is dropped from now on; TCP stays open.
rt_in_client nft -f - <<NFT || fail "cannot add the firewall rule"
table inet bremtcptest {
  chain output {
    type filter hook output priority 0;
    udp dport $rt_wg_port drop
  }
}
NFT
before_blocked=$(rt_snapshot)
# A connect that falls back to TCP first waits out its attempt over UDP.
rt_cli_timeout=150
rt_start_program
rt_connect 2>"$work/connect.out" || fail "connect did not fall back to TCP: $(cat "$work/connect.out")"
grep -q "TCP relay $rt_server_address:443: connected" "$work/tunneld.err" || fail "the tunnel did not run over the relay"
[ "$(rt_tunneld_field status)" = 3 ] || fail "brem-tunneld's status is $(rt_tunneld_field status), not connected"
inside=$(rt_echo_address) || fail "no echo through the tunnel over TCP"
[[ "$inside" =~ ^10\.98\.0\.[0-9]+$ ]] || fail "echo over TCP: '$inside', not a tunnel address"
rt_in_client ping -c 3 -i 0.2 -W 2 "$rt_server_tunnel_address" >/dev/null || fail "no ping through the tunnel over TCP"

# 2. Every packet to the relay port is answered by a reset: the relay's connection dies and
#    its reconnects are refused until the rule goes.
rt_in_client nft add rule inet bremtcptest output tcp dport 443 reject with tcp reset
rt_in_client ping -c 2 -i 0.2 -W 1 "$rt_server_tunnel_address" >/dev/null 2>&1 || true
rt_wait_until 10 rt_tunneld_field_is status 4 || fail "a dropped relay did not show as reasserting (status $(rt_tunneld_field status))"
rt_in_client nft flush chain inet bremtcptest output
rt_in_client nft add rule inet bremtcptest output udp dport "$rt_wg_port" drop
rt_wait_until 20 rt_tunneld_field_is status 3 || fail "the relay did not reconnect (status $(rt_tunneld_field status))"
[ "$(grep -c "TCP relay $rt_server_address:443: connected" "$work/tunneld.err")" -ge 2 ] || fail "no second relay connection"
again=
for _ in $(seq 1 20); do
  again=$(rt_echo_address 2>/dev/null) && [ "$again" = "$inside" ] && break
  sleep 0.5
done
[ "$again" = "$inside" ] || fail "after the reconnect the echo says '$again', not $inside"

rt_cli disconnect >/dev/null || fail "disconnect failed"
rt_wait_until 20 rt_tunneld_field_is status 1 || fail "the tunnel did not stop"
rt_expect_snapshot "$before_blocked" "the TCP tunnel"
rt_quit_program || true

# 3. A hostile relay peer. A long handshake deadline keeps the start alive through all of it.
rt_stop_tunneld
rt_start_tunneld --handshake-timeout 40 || fail "brem-tunneld did not start again"
rss() { rt_rss_kib "$rt_tunneld_pid"; }
rss_before=$(rss)
coproc HOSTILE { rt_in_server python3 "$rt_lib/relay_tools.py" hostile-relay "$rt_server_address" 8443 30; }
hostile_pid=$HOSTILE_PID
rt_track_pid "$hostile_pid"
read -r -t 10 -u "${HOSTILE[0]}" line || true
[ "$line" = listening ] || fail "the hostile relay did not start: $line"
answer=$(python3 "$rt_lib/relay_tools.py" start-tcp "$work/tunneld/tunneld.sock" "$rt_server_address:8443" 51999)
grep -qx 'errno=0' <<<"$answer" || fail "the TCP start was refused: $answer"
rss_peak=$rss_before
seen=0
: >"$work/hostile.out"
while [ "$seen" -lt 8 ] && read -r -t 30 -u "${HOSTILE[0]}" line; do
  echo "$line" >>"$work/hostile.out"
  seen=$((seen + 1))
  kill -0 "$rt_tunneld_pid" 2>/dev/null || fail "brem-tunneld died under the hostile relay ($line)"
  status=$(rt_tunneld_field status) || fail "brem-tunneld stopped answering after $line"
  [ "$status" = 2 ] || fail "status $status during the hostile relay"
  now=$(rss)
  [ "$now" -gt "$rss_peak" ] && rss_peak=$now
done
[ "$seen" -ge 8 ] || fail "the hostile relay served only $seen connections"
rt_end_pid "$hostile_pid"
for expected in "above the largest datagram (65507)" "no WireGuard message" "a frame of length 0"; do
  grep -q "TCP relay $rt_server_address:8443: the relay peer sent .*$expected" "$work/tunneld.err" ||
    fail "no logged reason naming '$expected'"
done
growth=$(( rss_peak - rss_before ))
echo "brem-tunneld RSS: $rss_before KiB before, $rss_peak KiB at most under the hostile relay"
[ "$growth" -lt 65536 ] || fail "brem-tunneld grew by $growth KiB under the hostile relay"
rt_tunneld_ask stop=1 >/dev/null
rt_wait_until 10 rt_tunneld_field_is status 1 || fail "the hostile session did not stop"
echo "PASS"
