#!/usr/bin/env bash
# Sleep and wake on the real tunnel: brem-tunneld (userspace WireGuard, kill switch on) in one
# network namespace, a wireguard-go server in another, and a private dbus-daemon standing in
# for the system bus (DBUS_SYSTEM_BUS_ADDRESS), on which a small emitter owns logind's name
# and sends PrepareForSleep. Needs root; exits 77 (skipped) otherwise.
#
#  1. Wake with the server there: the service asks for a handshake at once, the server sees a
#     new one, and the tunnel stays connected.
#  2. The same signal from a connection that does not own logind's name changes nothing.
#  3. Wake with the server gone (it forgot our peer): reconnecting within the bound, the kill
#     switch's rules in place throughout; the server back: connected again.
#
# Usage: sleep_wake_e2e.sh BREM_TUNNELD
set -euo pipefail
tunneld=$1
source "$(dirname "$0")/lib/real_tunnel.sh"
rt_begin "the sleep and wake test" nft=nftables dbus-daemon=dbus
/usr/bin/python3 -c 'import dbus' 2>/dev/null || rt_skip "the sleep and wake test" "needs python3-dbus"

server_handshake() { rt_in_server wg show "$rt_wg_server" latest-handshakes | awk '{print $2}'; }
woke_lines() { grep -c 'the machine woke' "$work/tunneld.err" || true; }

# The system bus's stand-in: anyone may own and send anything, as the test needs.
mkdir -p "$work/bus"
rt_open_bus_config "unix:path=$work/bus/socket" >"$work/bus/bus.conf"
dbus-daemon --nofork --nopidfile --config-file="$work/bus/bus.conf" 2>"$work/bus.err" &
rt_track_pid "$!"
rt_wait_until 5 test -S "$work/bus/socket" || fail "the private bus did not start"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus/socket"
coproc LOGIND { exec /usr/bin/python3 "$rt_lib/logind_emitter.py" "$DBUS_SYSTEM_BUS_ADDRESS" logind; }
rt_track_pid "$LOGIND_PID"
read -r -t 10 line <&"${LOGIND[0]}" && [ "$line" = ready ] || fail "the emitter does not own logind's name"
signal() {
  echo "$1" >&"${LOGIND[1]}"
  read -r -t 10 line <&"${LOGIND[0]}" && [ "$line" = sent ] || fail "the emitter did not send $1"
}

# The server: wireguard-go in its namespace, our peer known to it.
rt_setup_namespaces || fail "cannot build the namespaces"
server_key=$(wg genkey)
client_key=$(wg genkey)
client_public=$(wg pubkey <<<"$client_key")
rt_in_server wireguard-go -f "$rt_wg_server" >"$work/server-wg.log" 2>&1 &
rt_wait_until 5 test -S "/var/run/wireguard/$rt_wg_server.sock" || fail "the server's wireguard-go did not start"
rt_in_server wg set "$rt_wg_server" private-key <(echo "$server_key") listen-port "$rt_wg_port"
add_peer() { rt_in_server wg set "$rt_wg_server" peer "$client_public" allowed-ips 10.96.0.2/32; }
add_peer
rt_in_server ip address add 10.96.0.1/24 dev "$rt_wg_server"
rt_in_server ip link set "$rt_wg_server" up

rt_start_tunneld --wake-handshake-timeout 3 --reconnect-timeout 40 || fail "brem-tunneld did not start"
for _ in $(seq 1 50); do grep -q 'following sleep and wake' "$work/tunneld.err" && break; sleep 0.1; done
grep -q 'following sleep and wake on the system bus (org.freedesktop.login1 is :' "$work/tunneld.err" ||
  fail "brem-tunneld does not follow the bus"

# No PersistentKeepalive: after a wake only the service's own datagram makes WireGuard speak.
config=("[Interface]" "PrivateKey = $client_key" "Address = 10.96.0.2/32" "[Peer]"
  "PublicKey = $(wg pubkey <<<"$server_key")" "Endpoint = $rt_server_address:$rt_wg_port" "AllowedIPs = 10.96.0.0/24")
request=(start=1 UID=0 "BREMModeSignature=appex|packet-tunnel-provider" KillSwitch=1)
for line in "${config[@]}"; do request+=("WgQuickConfig=$line"); done
answer=$(rt_tunneld_ask "${request[@]}")
grep -q '^errno=0' <<<"$answer" || fail "the start was refused: $answer"
rt_in_client ping -q -c 3 -i 0.3 -W 1 10.96.0.1 >/dev/null 2>&1 || true
rt_wait_until 10 rt_tunneld_field_is state connected || fail "the tunnel did not connect: $(rt_tunneld_ask status=1)"
grep -q 'policy drop' <<<"$(rt_our_table)" || fail "no kill switch in the firewall"

# 1. Wake with the server there.
sleep 1.5  # so the next handshake falls in another second
before=$(server_handshake)
client_before=$(rt_tunneld_field last_handshake_time_sec)
signal sleep
woke_at=$(date +%s%N)
signal wake
for _ in $(seq 1 60); do [ "$(server_handshake)" -gt "$before" ] && break; sleep 0.05; done
seen_ms=$(( ($(date +%s%N) - woke_at) / 1000000 ))
after=$(server_handshake)
[ "$after" -gt "$before" ] || fail "no new handshake at the server after the wake ($before, then $after)"
sleep 3.5  # past the bound: still connected
[ "$(rt_tunneld_field state)" = connected ] || fail "not connected after a wake with the server there: $(rt_tunneld_ask status=1)"
client_after=$(rt_tunneld_field last_handshake_time_sec)
[ "$client_after" -gt "$client_before" ] || fail "the service's handshake time did not move ($client_before, $client_after)"
echo "wake with the server there: the server saw a new handshake within $seen_ms ms of the signal, still connected"

# 2. A stranger's signal.
woke=$(woke_lines)
/usr/bin/python3 "$rt_lib/logind_emitter.py" "$DBUS_SYSTEM_BUS_ADDRESS" stranger wake
for _ in $(seq 1 30); do grep -q 'ignored a PrepareForSleep' "$work/tunneld.err" && break; sleep 0.1; done
grep -q 'ignored a PrepareForSleep from :.*, which does not own org.freedesktop.login1' "$work/tunneld.err" ||
  fail "a stranger's PrepareForSleep was not refused"
[ "$(woke_lines)" = "$woke" ] || fail "a stranger's PrepareForSleep was taken for a wake"
echo "a stranger's signal: ignored"

# 3. Wake with the server gone.
rt_in_server wg set "$rt_wg_server" peer "$client_public" remove
signal sleep
signal wake
seen_reconnecting=
for _ in $(seq 1 60); do
  state=$(rt_tunneld_field state)
  [ "$state" = reconnecting ] && { seen_reconnecting=1; break; }
  [ "$state" = connected ] || fail "after a wake with the server gone: $state ($(rt_tunneld_ask status=1))"
  grep -q 'policy drop' <<<"$(rt_our_table)" || fail "the kill switch's rules went away while connected"
  sleep 0.1
done
[ -n "$seen_reconnecting" ] || fail "not reconnecting after a wake with the server gone: $(rt_tunneld_ask status=1)"
[ "$(rt_tunneld_field kill_switch)" = 1 ] || fail "the kill switch is no longer wished"
grep -q 'policy drop' <<<"$(rt_our_table)" || fail "no kill switch in the firewall while reconnecting"
# Nothing but the tunnel and its endpoint gets out while reconnecting.
if rt_in_client ping -q -c 1 -W 1 "$rt_service_address" >/dev/null 2>&1; then
  fail "traffic outside the tunnel got through while reconnecting"
fi
echo "wake with the server gone: reconnecting, the kill switch's rules in place"
add_peer
rt_wait_until 20 rt_tunneld_field_is state connected || fail "the tunnel did not come back with the server: $(rt_tunneld_ask status=1)"
echo "the server back: connected"
rt_tunneld_ask stop=1 >/dev/null
rt_wait_until 10 rt_tunneld_field_is state disconnected || fail "the stop did not end the tunnel"
[ -z "$(rt_our_table)" ] || fail "the stop left the firewall"
echo "PASS"
