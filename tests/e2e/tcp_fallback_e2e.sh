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
work=$(mktemp -d)
program_pid=
hostile_pid=
rt_tag=$(( $$ + 50000 ))
here=$(dirname "$0")
source "$here/lib/real_tunnel.sh"
tools() { python3 "$here/lib/relay_tools.py" "$@"; }

cleanup() {
  set +e
  [ -n "$hostile_pid" ] && kill -KILL "$hostile_pid" 2>/dev/null
  [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  rt_cleanup
  [ -n "${BREM_E2E_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/program*.log "$work/tunneld.err" "$work/service.err" "$work/hostile.out"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -40 "$log" >&2; }
  done
  exit 1
}

reason=$(rt_unavailable_reason)
[ -z "$reason" ] && ! command -v nft >/dev/null && reason="needs nft (Debian: nftables)"
[ -z "$reason" ] && ! command -v python3 >/dev/null && reason="needs python3"
if [ -n "$reason" ]; then
  echo "SKIP: the TCP transport test $reason (run it as root on a machine with network namespaces)"
  exit 77
fi

tunneld_status() { tools ask "$work/tunneld/tunneld.sock" status=1 | sed -n 's/^status=//p'; }
# Waits up to $2 seconds (bounded) for brem-tunneld's status to read $1.
wait_status() {
  local _
  for _ in $(seq 1 $(( $2 * 10 ))); do
    [ "$(tunneld_status)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

email=tcp@brem-vpn.test
password=tcp-password
rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" --wg-tcp-listen "$rt_server_address:443" || fail "the service did not start"
grep -qx "wireguard tcp $rt_server_address:443" "$work/service.out" || fail "the service takes no WireGuard over TCP"
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start"
before=$(rt_snapshot)

# The self-check signs in (the session stays stored for the program) and proves plain UDP.
rt_program_environment
set +e
ZORIVER_SMOKE_TEST=1 ZORIVER_SMOKE_EMAIL="$email" ZORIVER_SMOKE_PASSWORD="$password" \
  timeout 120 ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" >"$work/program-smoke.log" 2>&1
code=$?
set -e
[ "$code" -eq 0 ] || fail "self-check over UDP: exit code $code"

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
cli() { timeout 150 ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" "$@"; }
ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" >"$work/program-run.log" 2>&1 &
program_pid=$!
for _ in $(seq 1 200); do
  cli status >/dev/null 2>&1 && break
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended"
  sleep 0.1
done
cli connect europe-west3 >"$work/connect.out" 2>&1 || fail "connect did not fall back to TCP: $(cat "$work/connect.out")"
grep -q "TCP relay $rt_server_address:443: connected" "$work/tunneld.err" || fail "the tunnel did not run over the relay"
[ "$(tunneld_status)" = 3 ] || fail "brem-tunneld's status is $(tunneld_status), not connected"
inside=$(rt_echo_address) || fail "no echo through the tunnel over TCP"
[[ "$inside" =~ ^10\.98\.0\.[0-9]+$ ]] || fail "echo over TCP: '$inside', not a tunnel address"
rt_in_client ping -c 3 -i 0.2 -W 2 "$rt_server_tunnel_address" >/dev/null || fail "no ping through the tunnel over TCP"

# 2. Every packet to the relay port is answered by a reset: the relay's connection dies and
#    its reconnects are refused until the rule goes.
rt_in_client nft add rule inet bremtcptest output tcp dport 443 reject with tcp reset
rt_in_client ping -c 2 -i 0.2 -W 1 "$rt_server_tunnel_address" >/dev/null 2>&1 || true
wait_status 4 10 || fail "a dropped relay did not show as reasserting (status $(tunneld_status))"
rt_in_client nft flush chain inet bremtcptest output
rt_in_client nft add rule inet bremtcptest output udp dport "$rt_wg_port" drop
wait_status 3 20 || fail "the relay did not reconnect (status $(tunneld_status))"
[ "$(grep -c "TCP relay $rt_server_address:443: connected" "$work/tunneld.err")" -ge 2 ] || fail "no second relay connection"
again=
for _ in $(seq 1 20); do
  again=$(rt_echo_address 2>/dev/null) && [ "$again" = "$inside" ] && break
  sleep 0.5
done
[ "$again" = "$inside" ] || fail "after the reconnect the echo says '$again', not $inside"

cli disconnect >/dev/null || fail "disconnect failed"
wait_status 1 20 || fail "the tunnel did not stop"
[ "$(rt_snapshot)" = "$before_blocked" ] || fail "the TCP tunnel left changes behind: $(diff <(echo "$before_blocked") <(rt_snapshot))"
cli quit >/dev/null 2>&1 || true
set +e; timeout 20 tail --pid="$program_pid" -f /dev/null; set -e
kill -KILL "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true
program_pid=

# 3. A hostile relay peer. A long handshake deadline keeps the start alive through all of it.
rt_stop_tunneld
rt_start_tunneld --handshake-timeout 40 || fail "brem-tunneld did not start again"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$rt_tunneld_pid/status"; }
rss_before=$(rss)
coproc HOSTILE { rt_in_server python3 "$here/lib/relay_tools.py" hostile-relay "$rt_server_address" 8443 30; }
hostile_pid=$HOSTILE_PID
read -r -t 10 -u "${HOSTILE[0]}" line || true
[ "$line" = listening ] || fail "the hostile relay did not start: $line"
answer=$(tools start-tcp "$work/tunneld/tunneld.sock" "$rt_server_address:8443" 51999)
grep -qx 'errno=0' <<<"$answer" || fail "the TCP start was refused: $answer"
rss_peak=$rss_before
seen=0
: >"$work/hostile.out"
while [ "$seen" -lt 8 ] && read -r -t 30 -u "${HOSTILE[0]}" line; do
  echo "$line" >>"$work/hostile.out"
  seen=$((seen + 1))
  kill -0 "$rt_tunneld_pid" 2>/dev/null || fail "brem-tunneld died under the hostile relay ($line)"
  status=$(tunneld_status) || fail "brem-tunneld stopped answering after $line"
  [ "$status" = 2 ] || fail "status $status during the hostile relay"
  now=$(rss)
  [ "$now" -gt "$rss_peak" ] && rss_peak=$now
done
[ "$seen" -ge 8 ] || fail "the hostile relay served only $seen connections"
kill "$hostile_pid" 2>/dev/null || true
hostile_pid=
for expected in "above the largest datagram (65507)" "no WireGuard message" "a frame of length 0"; do
  grep -q "TCP relay $rt_server_address:8443: the relay peer sent .*$expected" "$work/tunneld.err" ||
    fail "no logged reason naming '$expected'"
done
growth=$(( rss_peak - rss_before ))
echo "brem-tunneld RSS: $rss_before KiB before, $rss_peak KiB at most under the hostile relay"
[ "$growth" -lt 65536 ] || fail "brem-tunneld grew by $growth KiB under the hostile relay"
tools ask "$work/tunneld/tunneld.sock" stop=1 >/dev/null
wait_status 1 10 || fail "the hostile session did not stop"
echo "PASS"
