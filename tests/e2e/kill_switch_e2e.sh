#!/usr/bin/env bash
# The kill switch through a fault, end to end: the local service as a WireGuard server in one
# network namespace, brem-tunneld and the real brem-vpn (offscreen, linux tunnel layer, kill
# switch on as it is by default) in another. The program reaches the service by name, served
# by a DNS server in the service's namespace. Needs root; exits 77 (skipped) otherwise.
#
#  1. The self-check connects and disconnects with the kill switch on; nothing of the
#     service's firewall stays behind and other tables are untouched.
#  2. Connected from the command line, brem-tunneld is killed with SIGKILL: the program shows
#     not connected within 2 s; a capture on the client's veth sees nothing leave outside the
#     tunnel (WireGuard to the endpoint and the service's API excepted, and those must show)
#     while the client keeps trying; starting brem-tunneld again leaves no stale interface,
#     route or rule and keeps blocking, and `brem-vpn status` says blocked.
#  3. Through the block, where the service's name no longer resolves, connecting again works
#     (the addresses the program reached last); killed and restarted once more, the user's
#     `brem-vpn disconnect` lifts the block and the echo is reachable again.
#
# Usage: kill_switch_e2e.sh DEVSERVICE BREM_VPN BREM_TUNNELD
set -euo pipefail
devservice=$1
program=$2
tunneld=$3
source "$(dirname "$0")/lib/real_tunnel.sh"
rt_begin "the kill-switch test" nft=nftables tcpdump

email=e2e@brem-vpn.test
password=e2e-password
rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" || fail "the service did not start"
rt_serve_service_name || fail "the service's name is not served"
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start"
# Someone else's table, which the service must never touch.
printf 'table inet othertest {\n chain out {\n type filter hook output priority 10; policy accept;\n counter\n }\n}\n' |
  rt_in_client nft -f -
foreign=$(rt_in_client nft --stateless list table inet othertest)
before=$(rt_snapshot)
outside_ping() { rt_in_client ping -c 1 -W 1 "$rt_server_address" >/dev/null 2>&1; }

# 1. The self-check, kill switch on by default.
rt_program_environment
rt_sign_in "$email" "$password"
grep -qx '\[SMOKE\] Public IP after connect:  10\.98\.0\.[0-9]*' "$work/program-smoke.log" ||
  fail "the self-check did not see a tunnel address"
[ -z "$(rt_our_table)" ] || fail "the self-check's disconnect left the kill switch: $(rt_our_table)"
rt_expect_snapshot "$before" "the self-check"

# 2. Connected, then brem-tunneld killed.
rt_start_program
rt_connect >/dev/null || fail "connect from the command line failed"
grep -q 'policy drop' <<<"$(rt_our_table)" || fail "connected with the kill switch on, yet no block: $(rt_our_table)"
outside_ping && fail "a ping beside the tunnel got out while connected"

api_port=${base##*:}
rt_in_client tcpdump -i "$rt_veth_client" -Q out -nn -U --immediate-mode -w "$work/fault.pcap" >/dev/null 2>"$work/tcpdump.err" &
capture_pid=$!
rt_track_pid "$capture_pid"
# Only once it says it listens does it see every packet (a busy machine starts it slowly).
for _ in $(seq 1 100); do grep -q "listening on" "$work/tcpdump.err" 2>/dev/null && break; sleep 0.05; done
grep -q "listening on" "$work/tcpdump.err" || fail "tcpdump did not start: $(cat "$work/tcpdump.err")"
killed_at=$(date +%s%N)
rt_stop_tunneld KILL
shown=
for _ in $(seq 1 40); do
  if rt_status_has '"connected":false'; then shown=$(date +%s%N); break; fi
  sleep 0.05
done
[ -n "$shown" ] || fail "the program still shows connected 2 s after brem-tunneld was killed"
elapsed_ms=$(( (shown - killed_at) / 1000000 ))
[ "$elapsed_ms" -le 2000 ] || fail "the program showed not connected only after $elapsed_ms ms"
echo "not connected shown after $elapsed_ms ms"
echo "while brem-tunneld is down: $(rt_cli status 2>&1 | tr '\n' ' ')"

# While nobody runs the service, and again after its restart, the client keeps trying to get out.
try_out() {
  outside_ping || true
  rt_in_client bash -c "echo leak >/dev/udp/$rt_server_address/53; echo leak >/dev/udp/$rt_server_address/9" 2>/dev/null || true
  rt_in_client curl -sS --max-time 2 "http://$rt_server_address:9/" >/dev/null 2>&1 || true
  rt_in_client getent hosts "$rt_service_name" >/dev/null 2>&1 && fail "a name was resolved outside the tunnel" || true
  # The positive control: the service's API stays allowed and must show in the capture.
  rt_in_client curl -sS --max-time 3 "http://$rt_service_address:$api_port/ip-echo" >/dev/null 2>&1 || true
}
try_out
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start again"
rt_expect_snapshot "$before" "the restart"
grep -q 'policy drop' <<<"$(rt_our_table)" || fail "the restart did not keep the block"
try_out
# Immediate mode hands each packet over as it comes; a moment more lets the last be written.
sleep 1
rt_end_pid "$capture_pid"
allowed="(udp and dst host $rt_server_address and dst port $rt_wg_port) or (tcp and dst host $rt_service_address and dst port $api_port)"
leaks=$(tcpdump -nn -r "$work/fault.pcap" "(ip or ip6) and not ($allowed)" 2>/dev/null | wc -l)
[ "$leaks" -eq 0 ] || fail "$leaks packets left outside the tunnel: $(tcpdump -nn -r "$work/fault.pcap" 2>/dev/null | head -5)"
passed=$(tcpdump -nn -r "$work/fault.pcap" "tcp and dst host $rt_service_address and dst port $api_port" 2>/dev/null | wc -l)
[ "$passed" -gt 0 ] || fail "the capture saw not even the allowed requests to the service's API (wish: $(cat "$work/tunneld/tunneld.state.killswitch" 2>&1); table: $(rt_our_table))"

# The restarted service says blocked, and so does the program, within the watch's retry.
wait_blocked() { rt_wait_until 6 rt_status_has '"blocking":true'; }
wait_blocked || fail "the program does not say blocked: $(rt_cli --json status 2>&1)"
status_text=$(rt_cli status 2>&1)
grep -q 'blocked by the kill switch' <<<"$status_text" || fail "status does not say blocked: $status_text"
echo "after the restart: $status_text"

# 3. Through the block the name no longer resolves; the program connects at the addresses it
# reached last, and the block stays.
rt_in_client getent hosts "$rt_service_name" >/dev/null 2>&1 && fail "the service's name resolves through the block"
rt_cli connect europe-west3 >/dev/null || fail "connecting again through the block failed"
grep -q 'policy drop' <<<"$(rt_our_table)" || fail "the new session dropped the block"
rt_stop_tunneld KILL
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start a third time"
wait_blocked || fail "the program does not say blocked after the second restart"
rt_cli disconnect >/dev/null || fail "disconnect failed while blocked"
[ -z "$(rt_our_table)" ] || fail "disconnect answered before the block was lifted"
outside_ping || fail "after the disconnect the link is still blocked"
[ -n "$(rt_echo_address)" ] || fail "after the disconnect the echo is not reachable"
rt_status_has '"blocking":false' || fail "status still says blocking: $(rt_cli --json status 2>&1)"
[ "$(rt_in_client nft --stateless list table inet othertest)" = "$foreign" ] || fail "another table was changed"
rt_quit_program || true
[ ! -e "$work/tunneld/tunneld.state.killswitch" ] || fail "the kill-switch wish outlived the disconnect"
rt_expect_snapshot "$before" "the session"
echo "PASS"
