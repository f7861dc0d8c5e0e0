#!/usr/bin/env bash
# Leak report: how many packets leave the client's physical link outside the tunnel while the
# kill switch is on, per phase of a session — connect, steady state, engine kill, reconnect,
# disconnect. Goal: 0 in every phase but the last (after the user's disconnect the machine is
# open again by design).
#
# Two network namespaces joined by a veth pair (IPv4 and IPv6 on the link), a userspace
# WireGuard server in one, brem-tunneld in the other, driven over its socket. In every phase
# the client namespace keeps trying to reach the server's link address (ICMP, UDP, DNS) and its
# IPv6 address, beside pings through the tunnel. tcpdump captures the client veth's outgoing
# packets; a packet counts as a leak unless it is WireGuard to the endpoint or IPv6
# link-local/multicast discovery.
#
# Usage (root): bench/leak_report.sh BREM_TUNNELD [SECONDS_PER_PHASE]
set -euo pipefail
tunneld=${1:?usage: leak_report.sh BREM_TUNNELD [SECONDS_PER_PHASE]}
seconds=${2:-3}
[ "$(id -u)" -eq 0 ] || { echo "leak_report.sh: needs root (network namespaces)" >&2; exit 77; }
for program in ip wg wireguard-go tcpdump nft python3 ping; do
  command -v "$program" >/dev/null || { echo "leak_report.sh: needs $program" >&2; exit 77; }
done

tag=$(( $$ % 100000 ))
ns_server="bremlks$tag"
ns_client="bremlkc$tag"
veth_server="vbremlks$tag"
veth_client="vbremlkc$tag"
wg_server="bremlksv$tag"
wg_client="bremlkcl$tag"
work=$(mktemp -d)
server_pid=
tunneld_pid=
capture_pid=
made=

cleanup() {
  set +e
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null && wait "$capture_pid" 2>/dev/null
  [ -n "$tunneld_pid" ] && kill -KILL "$tunneld_pid" 2>/dev/null && wait "$tunneld_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if [ -n "$made" ]; then
    for ns in "$ns_client" "$ns_server"; do
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
      ip netns del "$ns" 2>/dev/null
    done
  fi
  rm -f "/var/run/wireguard/$wg_server.sock" "/var/run/wireguard/$wg_client.sock"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

in_server() { ip netns exec "$ns_server" "$@"; }
in_client() { ip netns exec "$ns_client" "$@"; }

# One request on brem-tunneld's socket: fields as key=value arguments; prints the answer.
ask() {
  python3 - "$work/tunneld.sock" "$@" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(40)
s.connect(sys.argv[1])
s.sendall(("".join(a + "\n" for a in sys.argv[2:]) + "\n").encode())
data = b""
while b"\n\n" not in data:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
EOF
}
status() { ask status=1 | sed -n 's/^status=//p'; }
wait_status() {  # wait_status WANTED: polls for up to 20 s
  local _
  for _ in $(seq 1 200); do
    [ "$(status)" = "$1" ] && return 0
    sleep 0.1
  done
  echo "leak_report.sh: status did not reach $1" >&2
  return 1
}

ip netns add "$ns_server"
made=1
ip netns add "$ns_client"
ip link add "$veth_server" netns "$ns_server" type veth peer name "$veth_client" netns "$ns_client"
for pair in "$ns_server $veth_server 198.18.90.1 fd00:90::1" "$ns_client $veth_client 198.18.90.2 fd00:90::2"; do
  set -- $pair
  ip netns exec "$1" sysctl -qw "net.ipv6.conf.$2.accept_dad=0"
  ip -n "$1" link set lo up
  ip -n "$1" address add "$3/24" dev "$2"
  ip -n "$1" -6 address add "$4/64" dev "$2" nodad
  ip -n "$1" link set "$2" up
done
ip -n "$ns_client" route add default via 198.18.90.1

server_key=$(wg genkey)
client_key=$(wg genkey)
in_server wireguard-go -f "$wg_server" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -S "/var/run/wireguard/$wg_server.sock" ] && break; sleep 0.05; done
printf '%s\n' "$server_key" | in_server wg set "$wg_server" listen-port 51820 private-key /dev/stdin \
  peer "$(printf '%s\n' "$client_key" | wg pubkey)" allowed-ips 10.97.0.2/32
ip -n "$ns_server" address add 10.97.0.1/24 dev "$wg_server"
ip -n "$ns_server" link set "$wg_server" up

printf 'nameserver 198.18.90.53\n' >"$work/resolv.conf"
in_client "$tunneld" --socket "$work/tunneld.sock" --state-file "$work/tunneld.state" --interface "$wg_client" \
  --userspace --dns file --resolv-conf "$work/resolv.conf" --handshake-timeout 6 --no-polkit \
  --group nogroup-brem-test 2>"$work/tunneld.err" &
tunneld_pid=$!
for _ in $(seq 1 100); do [ -S "$work/tunneld.sock" ] && break; sleep 0.05; done
[ -S "$work/tunneld.sock" ] || { cat "$work/tunneld.err" >&2; exit 1; }

config_fields=()
while IFS= read -r line; do config_fields+=("WgQuickConfig=$line"); done <<EOF
[Interface]
PrivateKey = $client_key
Address = 10.97.0.2/32
DNS = 10.97.0.1
[Peer]
PublicKey = $(printf '%s\n' "$server_key" | wg pubkey)
Endpoint = 198.18.90.1:51820
AllowedIPs = 0.0.0.0/0
PersistentKeepalive = 1
EOF
start() { ask start=1 UID=0 KillSwitch=1 "${config_fields[@]}" | grep -q '^errno=0$'; }

# Traffic that must never leave outside the tunnel while blocked, and some that goes through it.
traffic() {
  local end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    in_client ping -c 1 -W 0.2 198.18.90.1 >/dev/null 2>&1 || true
    in_client bash -c 'echo leak >/dev/udp/198.18.90.1/9; echo leak >/dev/udp/198.18.90.1/53' 2>/dev/null || true
    in_client bash -c 'echo leak >/dev/udp/fd00:90::1/9' 2>/dev/null || true
    in_client ping -c 1 -W 0.2 10.97.0.1 >/dev/null 2>&1 || true
    sleep 0.1
  done
}

phase_names=()
phase_counts=()
phase_tunnel=()
begin_phase() {
  in_client tcpdump -i "$veth_client" -Q out -nn -U --immediate-mode -w "$work/$1.pcap" >/dev/null 2>&1 &
  capture_pid=$!
  sleep 0.5
}
end_phase() {
  sleep 0.3
  kill "$capture_pid" 2>/dev/null || true
  wait "$capture_pid" 2>/dev/null || true
  capture_pid=
  local outside wireguard
  outside=$(tcpdump -nn -r "$work/$1.pcap" \
    '(ip or ip6) and not (udp and dst host 198.18.90.1 and dst port 51820) and not (ip6 and (dst net ff02::/16 or dst net fe80::/10))' \
    2>/dev/null | wc -l)
  wireguard=$(tcpdump -nn -r "$work/$1.pcap" 'udp and dst host 198.18.90.1 and dst port 51820' 2>/dev/null | wc -l)
  phase_names+=("$1")
  phase_counts+=("$outside")
  phase_tunnel+=("$wireguard")
}

begin_phase connect
start
wait_status 3
traffic
end_phase connect

begin_phase steady
traffic
end_phase steady

begin_phase engine-kill
engine=
for pid in $(ip netns pids "$ns_client"); do
  if [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" = "wireguard-go -f $wg_client " ]; then engine=$pid; fi
done
[ -n "$engine" ] || { echo "leak_report.sh: no engine found" >&2; exit 1; }
kill -KILL "$engine"
wait_status 1
traffic
end_phase engine-kill

begin_phase reconnect
start
wait_status 3
traffic
end_phase reconnect

begin_phase disconnect
ask stop=1 >/dev/null
wait_status 1
traffic
end_phase disconnect

printf '%-12s %18s %14s\n' phase outside-tunnel wireguard
for i in "${!phase_names[@]}"; do
  printf '%-12s %18s %14s\n' "${phase_names[$i]}" "${phase_counts[$i]}" "${phase_tunnel[$i]}"
done
leaks=0
for i in 0 1 2 3; do leaks=$((leaks + phase_counts[i])); done
[ "$leaks" -eq 0 ] && echo "no leak while the kill switch was on" || echo "LEAKS while the kill switch was on: $leaks"
