#!/usr/bin/env bash
# Changing networks under a running tunnel, end to end: the local service as a WireGuard server
# in one network namespace, brem-tunneld and the real brem-vpn in another, joined by two links
# (as a laptop's Wi-Fi and Ethernet). Needs root; exits 77 (skipped) otherwise.
#
# Connected, with the kill switch on and then off:
#  1. the client's address on its link and its default route change (a new lease): traffic
#     through the tunnel resumes within 5 s;
#  2. the first link goes down and the second comes up with another address and default route:
#     traffic through the tunnel resumes within 5 s, the server sees the client at its new
#     address, and the engine's own packets to the endpoint leave by the new link, outside the
#     tunnel.
# Each gap (from the change until the first answer through the tunnel) is printed as
# "gap MODE KIND MS" for bench/roaming_gap.sh. After the disconnect, with the first link back,
# nothing the tunnel changed is left.
#
# Usage: roaming_e2e.sh DEVSERVICE BREM_VPN BREM_TUNNELD
# Settings: ROAMING_ROUNDS (default 1), rounds of both changes in each mode.
set -euo pipefail
devservice=$1
program=$2
tunneld=$3
rounds=${ROAMING_ROUNDS:-1}
source "$(dirname "$0")/lib/real_tunnel.sh"
rt_begin "the roaming test" nft=nftables python3

email=roaming@brem-vpn.test
password=roaming-password
# A second gateway address on the first link, for the new lease's route.
gateway2=198.18.78.254
client_address_b=198.18.78.3
rt_setup_namespaces || fail "cannot build the namespaces"
rt_add_second_link || fail "cannot add the second link"
# Up once and down again, as it will be after a move, so the snapshots compare like with like
# (a link that was never up shows another queueing discipline).
rt_in_client ip link set "$rt_veth_client2" up
rt_in_client ip link set "$rt_veth_client2" down
ip -n "$rt_ns_server" address add "$gateway2/24" dev "$rt_veth_server"
rt_start_service "$email" "$password" || fail "the service did not start"
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start"
before=$(rt_snapshot)

rt_program_environment
rt_sign_in "$email" "$password"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
through_tunnel() { rt_in_client ping -c 1 -W 0.25 "$rt_server_tunnel_address" >/dev/null 2>&1; }
# Milliseconds from $1 until an answer comes through the tunnel; fails after 10 s.
wait_resumed() {
  local started=$1
  while ! through_tunnel; do
    [ $(( $(now_ms) - started )) -lt 10000 ] || return 1
  done
  echo $(( $(now_ms) - started ))
}
# The server also keeps the self-check's peer; ours is the one with the client's key.
client_endpoint_at_server() {
  rt_in_server wg show "$rt_wg_server" endpoints |
    awk -v key="$(rt_in_client wg show "$rt_wg_client" public-key)" '$1 == key {print $2}'
}
# The engine's packets carry the table's mark, which the rules send past the tunnel.
engine_route() {
  local table
  table=$(rt_in_client wg show "$rt_wg_client" fwmark)
  rt_in_client ip route get "$rt_server_address" mark "$table"
}
first_link() {
  rt_in_client ip link set "$rt_veth_client2" down
  rt_in_client ip address flush dev "$rt_veth_client2"
  rt_in_client ip address flush dev "$rt_veth_client"
  rt_in_client ip link set "$rt_veth_client" up
  rt_in_client ip address add "$rt_client_address/24" dev "$rt_veth_client"
  rt_in_client ip route replace default via "$rt_server_address"
}
check_gap() {
  local mode=$1 kind=$2 started=$3 gateway=$4 gap
  gap=$(wait_resumed "$started") || fail "$mode, $kind: no traffic through the tunnel 10 s after the change ($(rt_cli status 2>&1 | head -2 | tr '\n' ' '))"
  echo "gap $mode $kind $gap"
  [ "$gap" -le 5000 ] || fail "$mode, $kind: traffic through the tunnel resumed only after $gap ms"
  rt_status_has '"connected":true' || fail "$mode, $kind: the program no longer says connected"
  [ "$(rt_echo_address)" != "$rt_client_address" ] || fail "$mode, $kind: the echo sees the uplink address"
  if [ "$mode" = kill-switch ]; then
    grep -q 'policy drop' <<<"$(rt_our_table)" || fail "$mode, $kind: the block is gone"
    # The gateway is on the link, so the suppress rule sends the ping beside the tunnel.
    rt_in_client ping -c 1 -W 1 "$gateway" >/dev/null 2>&1 && fail "$mode, $kind: a ping beside the tunnel got out"
  fi
  return 0
}

for mode in kill-switch leak-guard; do
  if [ "$mode" = kill-switch ]; then kill_switch=on; else kill_switch=off; fi
  rt_set_program_setting kill_switch_enabled "$kill_switch"
  rt_start_program
  rt_connect >/dev/null || fail "$mode: connect failed"
  through_tunnel || fail "$mode: no traffic through the tunnel after the connect"
  if [ "$mode" = kill-switch ]; then
    grep -q 'policy drop' <<<"$(rt_our_table)" || fail "connected with the kill switch on, yet no block: $(rt_our_table)"
  else
    grep -q 'policy accept' <<<"$(rt_our_table)" || fail "connected with the kill switch off, yet not the leak guard: $(rt_our_table)"
  fi
  for round in $(seq 1 "$rounds"); do
    # 1. A new address on the same link and a new default route.
    started=$(now_ms)
    rt_in_client ip address del "$rt_client_address/24" dev "$rt_veth_client"
    rt_in_client ip address add "$client_address_b/24" dev "$rt_veth_client"
    rt_in_client ip route replace default via "$gateway2"
    check_gap "$mode" address "$started" "$gateway2"
    [ "$(client_endpoint_at_server | cut -d: -f1)" = "$client_address_b" ] ||
      fail "$mode: the server sees the client at $(client_endpoint_at_server), not at $client_address_b"

    # 2. The link goes away and another comes up.
    started=$(now_ms)
    rt_in_client ip link set "$rt_veth_client" down
    rt_in_client ip link set "$rt_veth_client2" up
    rt_in_client ip address add "$rt_client_address2/24" dev "$rt_veth_client2"
    rt_in_client ip route replace default via "$rt_server_address2"
    check_gap "$mode" link "$started" "$rt_server_address2"
    [ "$(client_endpoint_at_server | cut -d: -f1)" = "$rt_client_address2" ] ||
      fail "$mode: the server sees the client at $(client_endpoint_at_server), not at $rt_client_address2"
    route=$(engine_route)
    grep -q "dev $rt_veth_client2 " <<<"$route" || fail "$mode: the engine's packets to the endpoint do not leave by the new link: $route"
    echo "$mode round $round: the server sees the client at $(client_endpoint_at_server)"
    # Back on the first link for the next round, the way round: a move like any other.
    started=$(now_ms)
    first_link
    check_gap "$mode" back "$started" "$rt_server_address"
  done
  rt_cli disconnect >/dev/null || fail "$mode: disconnect failed"
  [ -z "$(rt_our_table)" ] || fail "$mode: the disconnect left the firewall: $(rt_our_table)"
  rt_quit_program || fail "the program did not quit"
  rt_expect_snapshot "$before" "$mode: the session"
done
echo "PASS"
