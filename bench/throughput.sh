#!/usr/bin/env bash
# Throughput and round trip of the real tunnel on local namespaces (root), beside the engine it
# runs on. The same two namespaces, service (WireGuard server, userspace wireguard-go) and
# brem-tunneld as the real-tunnel test; in one run, several interleaved rounds of:
#   (d) bare veth        iperf3 and ping over the veth pair, no tunnel
#   (a) ours, UDP        the real brem-vpn connects from the command line (client connect flow,
#                        brem-tunneld, wireguard-go, routes, fwmark rules)
#   (b) by hand          wireguard-go in the client namespace set up with `wg` and `ip` as
#                        wg-quick would (same server, same MTU as (a), a fresh X25519 key pair,
#                        a pre-shared key when (a) had one; fwmark, table and rules as wg-quick);
#                        brem-vpn is quit meanwhile, as a wg-quick user would not run it
#   (b') by hand, 1420   the same with wg-quick's own MTU (veth 1500 - 80), for information
#   With HAND_FIREWALL=1, (b) and (b') also carry our own nft table as (a) had it (the
#   interface's name replaced): the same engine with the same leak guard and kill switch, which
#   tells what the firewall costs from what the rest of our set-up costs. (The kill switch's
#   input chain follows connection state, so the kernel's connection tracking then runs for
#   every packet in the namespace; a desktop with a firewall of its own pays that already.)
#   (c) ours, TCP        the real brem-vpn in TCP mode, when the service has a TCP relay
#                        (--wg-tcp-listen); UDP to the server is dropped in the client
#                        namespace meanwhile, so only the relay can carry the tunnel
# Each case: iperf3 TCP for DURATION seconds client->server ("up") and server->client
# ("down", -R), the first second omitted; then PINGS pings at PING_INTERVAL. Through a tunnel
# also the client engine's CPU seconds per GB (steadier than throughput on a busy machine; the
# same engine should cost the same) and the CPU share of brem-vpn + brem-tunneld. The iperf3 servers
# listen in the server namespace on the server's tunnel address (and on its veth address for
# (d)), so traffic only ever goes between these namespaces. Prints each round, then the medians
# of the rounds (ping: median and mean of all pings), the ratios and the goals:
#   a/b >= 95 %   c/a >= 85 %   ping a - b <= 0.2 ms   CPU per GB of c (engine + ours) <= 150 % of a's
# A ratio goal is judged on the ratios of each round (a and b of one round ran minutes apart
# at most, under the same load), not on the ratio of two medians: the median ratio with its
# quartiles and range; "met" when even the lower quartile reaches the goal, "missed" when even
# the upper quartile falls short, otherwise "undecided" (run more rounds).
# Prints figures only; a goal missed is not a failure. Exits 77 when not root or without
# namespaces, 1 when a case that should run cannot.
#
# The machine is shared and both engines and iperf3 are CPU-bound on few cores: the load
# average is printed before and after; repeat with more ROUNDS when it was high.
#
# Usage: bench/throughput.sh [BUILD_DIR]   (default build-rel: a build without sanitizers with
#        brem-vpn, brem-tunneld and brem-devservice built; a sanitized build works but its
#        figures say little)
# Settings: ROUNDS (default 10), DURATION (seconds per iperf3 run, default 5), PINGS (default
#           200), PING_INTERVAL (seconds, default 0.01), EXTRA_MTU (default 1420; empty skips
#           (b')), HAND_FIREWALL (default empty; 1: see above).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-rel}
rounds=${ROUNDS:-10}
duration=${DURATION:-5}
pings=${PINGS:-200}
ping_interval=${PING_INTERVAL:-0.01}
extra_mtu=${EXTRA_MTU-1420}
hand_firewall=${HAND_FIREWALL:-}

if [ "$(id -u)" -ne 0 ]; then
  echo "throughput: needs root (network namespaces, WireGuard interfaces); skipped" >&2
  exit 77
fi
source tests/e2e/lib/real_tunnel.sh
rt_use_build "$build_dir"
rt_require_built "$devservice" "$tunneld" "$program"
for tool in iperf3 python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "Installing: $tool"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$tool" >/dev/null
  fi
done

work=$(mktemp -d)
hand_wg="bremhb$rt_tag"     # the interface set up by hand
hand_address=10.98.0.250    # in the service's pool, above what a few connects hand out
hand_table=51820
iperf_port=5201             # on the server's tunnel address
iperf_veth_port=5202        # on the server's veth address

rt_keep_work=${BREM_BENCH_KEEP:-}
rt_fail_prefix="throughput: "
# The clean-up ends everything in the namespaces; the engine set up by hand leaves its socket
# outside them.
remove_hand_socket() { rm -f "/var/run/wireguard/$hand_wg.sock"; }
rt_cleanup_hooks+=(remove_hand_socket)
rt_clean_up_on_exit 130

reason=$(rt_unavailable_reason)
[ -z "$reason" ] || { echo "throughput: $reason; skipped" >&2; exit 77; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
email=bench@brem-vpn.test
password=bench-password
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# TCP mode needs the relay on both ends; the service's flag tells whether this build has it.
tcp_relay=
service_flags=()
if "$devservice" --help 2>&1 | grep -q -- '--wg-tcp-listen'; then
  tcp_relay=1
  service_flags=(--wg-tcp-listen "$rt_server_address:443")
fi

rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" "${service_flags[@]}" || fail "the service did not start"
rt_start_tunneld || fail "brem-tunneld did not start"
rt_program_environment
server_public_key=$(rt_in_server wg show "$rt_wg_server" public-key)

# Both iperf3 servers serve one client at a time, for the whole run (ip netns exec execs them).
ip netns exec "$rt_ns_server" iperf3 -s -B "$rt_server_tunnel_address" -p "$iperf_port" >"$work/iperf-server.log" 2>&1 &
rt_track_pid "$!"
ip netns exec "$rt_ns_server" iperf3 -s -B "$rt_server_address" -p "$iperf_veth_port" >"$work/iperf-veth-server.log" 2>&1 &
rt_track_pid "$!"

# Signs in once with the self-check (it connects and disconnects on its own), so that the
# program started next is signed in and connects from the command line.
rt_sign_in "$email" "$password"
rt_cli_timeout=90

wait_for_handshake() { rt_wait_until 10 rt_has_handshake "$1"; }

our_up() {
  rt_connect 2>"$work/connect.out" || fail "connect failed: $(cat "$work/connect.out")"
  wait_for_handshake "$rt_wg_client" || fail "our tunnel reports connected but has no handshake"
}

our_down() {
  rt_cli disconnect >/dev/null 2>&1 || fail "disconnect failed"
  local _
  for _ in $(seq 1 100); do
    rt_in_client ip link show "$rt_wg_client" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "our tunnel's interface outlived the disconnect"
}

# The same engine, brought up the way wg-quick brings up a full tunnel: the engine, the
# configuration, the address, MTU, a default route in its own table, the fwmark rule and the
# suppress rule, src_valid_mark. (wg-quick's nft rules against spoofed tunnel addresses are
# left out: they only cost, so the comparison leans toward the hand-made tunnel.)
hand_up() {
  local mtu=$1 private_key public_key
  private_key=$(wg genkey)
  public_key=$(printf '%s\n' "$private_key" | wg pubkey)
  hand_public_key=$public_key
  local psk_args=()
  if [ -n "$hand_psk" ]; then psk_args=(preshared-key "$work/psk"); fi
  rt_in_server wg set "$rt_wg_server" peer "$public_key" "${psk_args[@]}" allowed-ips "$hand_address/32"
  ip netns exec "$rt_ns_client" env LOG_LEVEL=error wireguard-go -f "$hand_wg" >/dev/null 2>&1 &
  hand_pid=$!
  rt_track_pid "$hand_pid"
  rt_wait_until 5 test -S "/var/run/wireguard/$hand_wg.sock" || fail "wireguard-go by hand did not start"
  rt_in_client wg set "$hand_wg" private-key <(printf '%s\n' "$private_key") fwmark "$hand_table" \
    peer "$server_public_key" "${psk_args[@]}" endpoint "$rt_server_address:$rt_wg_port" \
    persistent-keepalive 25 allowed-ips 0.0.0.0/0
  private_key=
  rt_in_client ip -4 address add "$hand_address/32" dev "$hand_wg"
  rt_in_client ip link set mtu "$mtu" up dev "$hand_wg"
  rt_in_client ip -4 route add 0.0.0.0/0 dev "$hand_wg" table "$hand_table"
  rt_in_client ip -4 rule add not fwmark "$hand_table" table "$hand_table"
  rt_in_client ip -4 rule add table main suppress_prefixlength 0
  rt_in_client sysctl -qw net.ipv4.conf.all.src_valid_mark=1
  if [ -n "$hand_firewall" ]; then
    [ -s "$work/our-table.nft" ] || fail "HAND_FIREWALL: our nft table was not captured"
    rt_in_client nft -f "$work/our-table.nft"
  fi
  rt_in_client ping -c 1 -W 2 "$rt_server_tunnel_address" >/dev/null 2>&1 || true
  wait_for_handshake "$hand_wg" || fail "the tunnel by hand has no handshake"
}

hand_down() {
  [ -z "$hand_firewall" ] || rt_in_client nft delete table inet brem_vpn 2>/dev/null || true
  rt_in_client ip -4 rule del table main suppress_prefixlength 0 || true
  rt_in_client ip -4 rule del not fwmark "$hand_table" table "$hand_table" || true
  rt_in_client sysctl -qw net.ipv4.conf.all.src_valid_mark=0
  rt_end_pid "$hand_pid"
  rt_in_client ip link del "$hand_wg" 2>/dev/null || true
  rt_in_server wg set "$rt_wg_server" peer "$hand_public_key" remove
}

# UDP to the server's WireGuard port is dropped while TCP mode runs, so nothing but the relay
# can carry the tunnel.
block_udp() {
  rt_in_client nft -f - <<EOF
table inet brem_bench {
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr $rt_server_address udp dport $rt_wg_port drop
  }
}
EOF
}
unblock_udp() { rt_in_client nft delete table inet brem_bench 2>/dev/null || true; }

# iperf3 once; prints Mbit/s received. $1 address, $2 port, $3 "" or -R.
iperf_once() {
  local json
  json=$(rt_in_client timeout $((duration + 30)) iperf3 -c "$1" -p "$2" -t "$duration" -O 1 -J ${3:+"$3"}) ||
    fail "iperf3 to $1:$2 $3 failed: $(printf '%s' "$json" | grep -m1 '"error"')"
  printf '%s' "$json" | python3 -c 'import json, sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
}

# Pings; appends each round trip (ms) to $2.
ping_times() {
  rt_in_client timeout $((pings + 30)) ping -n -c "$pings" -i "$ping_interval" -W 1 "$1" |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' >>"$2"
}

# What decides a packet's path in the client namespace, with the tunnel's own names and
# address blanked, so that ours and the hand-made one compare line by line.
setup_snapshot() {
  local link=$1
  {
    rt_in_client ip -4 rule
    rt_in_client ip -4 route show table all | grep -v '^\(local\|broadcast\) '
    echo "mtu $(rt_in_client cat "/sys/class/net/$link/mtu") fwmark $(rt_in_client wg show "$link" fwmark)"
    echo "src_valid_mark $(rt_in_client cat /proc/sys/net/ipv4/conf/all/src_valid_mark)"
  } | sed -e "s/$link/TUNNEL/g" -e 's/10\.98\.0\.[0-9]*/TUNNEL_ADDRESS/g'
}

mean() { awk '{s+=$1} END {if (NR) printf "%.3f", s/NR; else print "-"}'; }

# CPU clock ticks spent so far by the client namespace's processes, iperf3 and ping left out:
# "ENGINE OURS", the engine (wireguard-go) and brem-vpn + brem-tunneld. Ticks are process-wide
# (all threads) and are read from the processes alive at both ends of a measurement, which the
# engine and our processes are.
client_ticks() {
  local pid comm ticks engine=0 ours=0
  for pid in $(ip netns pids "$rt_ns_client" 2>/dev/null); do
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    ticks=$(rt_cpu_ticks "$pid" 2>/dev/null) || continue
    case $comm in
      wireguard-go) engine=$((engine + ticks)) ;;
      brem-vpn | brem-tunneld) ours=$((ours + ticks)) ;;
    esac
  done
  echo "$engine $ours"
}

# Bytes through an interface of the client namespace, both ways.
link_bytes() {
  rt_in_client cat "/sys/class/net/$1/statistics/rx_bytes" "/sys/class/net/$1/statistics/tx_bytes" |
    awk '{s+=$1} END {print s}'
}

# One case once: up, down, pings; each figure appended to $work/<case>.<figure>. With a tunnel
# interface ($4), also the client engine's CPU seconds per GB through it, which the machine's
# other load bends far less than the throughput, and the CPU share of brem-vpn and
# brem-tunneld meanwhile (percent of one CPU).
measure() {
  local name=$1 address=$2 port=$3 link=${4:-} up down ticks_before bytes_before ticks_after bytes_after
  local hz start_ns engine_per_gb=- ours_percent=- ours_per_gb=-
  hz=$(getconf CLK_TCK)
  start_ns=$(date +%s%N)
  if [ -n "$link" ]; then ticks_before=$(client_ticks) && bytes_before=$(link_bytes "$link"); fi
  up=$(iperf_once "$address" "$port" "")
  down=$(iperf_once "$address" "$port" -R)
  if [ -n "$link" ]; then
    ticks_after=$(client_ticks) && bytes_after=$(link_bytes "$link")
    read -r engine_per_gb ours_percent ours_per_gb < <(awk -v b="$ticks_before" -v a="$ticks_after" -v hz="$hz" \
      -v bytes=$((bytes_after - bytes_before)) -v ns=$(($(date +%s%N) - start_ns)) 'BEGIN {
        split(b, x, " "); split(a, y, " "); gb = bytes / 1e9
        if (gb <= 0) { print "- - -"; exit }
        printf "%.2f %.1f %.2f\n", (y[1] - x[1]) / hz / gb, 100 * (y[2] - x[2]) / hz / (ns / 1e9), (y[2] - x[2]) / hz / gb }')
    echo "$engine_per_gb" >>"$work/$name.engine"
    echo "$ours_percent" >>"$work/$name.ours"
    awk -v e="$engine_per_gb" -v o="$ours_per_gb" 'BEGIN {if (e != "-" && o != "-") printf "%.2f\n", e + o}' >>"$work/$name.client"
  fi
  echo "$up" >>"$work/$name.up"
  echo "$down" >>"$work/$name.down"
  : >"$work/$name.ping.round"
  ping_times "$address" "$work/$name.ping.round"
  cat "$work/$name.ping.round" >>"$work/$name.ping"
  printf '   %-24s up %7s  down %7s Mbit/s  ping median %6s ms  engine %5s CPU s/GB  ours %4s %% CPU\n' \
    "$(label "$name")" "$up" "$down" "$(rt_median <"$work/$name.ping.round")" "$engine_per_gb" "$ours_percent"
}

label() {
  case $1 in
    d) echo "(d) bare veth" ;;
    a) echo "(a) ours, UDP" ;;
    b) echo "(b) by hand, MTU $our_mtu${hand_firewall:+ +nft}" ;;
    bx) echo "(b') by hand, MTU $extra_mtu${hand_firewall:+ +nft}" ;;
    c) echo "(c) ours, TCP" ;;
  esac
}

measure_hand() {
  rt_quit_program || true
  hand_up "$our_mtu"
  [ -s "$work/setup-b.txt" ] || setup_snapshot "$hand_wg" >"$work/setup-b.txt"
  measure b "$rt_server_tunnel_address" "$iperf_port" "$hand_wg"
  hand_down
  if [ -n "$extra_mtu" ] && [ "$extra_mtu" != "$our_mtu" ]; then
    hand_up "$extra_mtu"
    measure bx "$rt_server_tunnel_address" "$iperf_port" "$hand_wg"
    hand_down
  fi
  rt_start_program
}

echo "== Throughput: $rounds rounds, iperf3 TCP ${duration}s each way, $pings pings every ${ping_interval}s"
echo "   binaries: $build_dir; $(nproc) CPUs; load average before: $load_before"
rt_start_program
our_mtu=
hand_psk=
tcp_note=
for round in $(seq 1 "$rounds"); do
  echo "-- round $round (load $(cut -d' ' -f1 /proc/loadavg))"
  measure d "$rt_server_address" "$iperf_veth_port"
  # (a) and (b) swap places every round, so a drift of the machine's load hits both alike.
  (( round % 2 )) || measure_hand

  our_up
  if [ -z "$our_mtu" ]; then
    our_mtu=$(rt_in_client cat "/sys/class/net/$rt_wg_client/mtu")
    psk=$(rt_in_client wg show "$rt_wg_client" preshared-keys | cut -f2)
    if [ -n "$psk" ] && [ "$psk" != "(none)" ]; then
      hand_psk=1
      (umask 077 && wg genpsk >"$work/psk")
    fi
    psk=
  fi
  [ -s "$work/setup-a.txt" ] || setup_snapshot "$rt_wg_client" >"$work/setup-a.txt"
  if [ -n "$hand_firewall" ] && [ ! -s "$work/our-table.nft" ]; then
    rt_our_table | sed "s/\"$rt_wg_client\"/\"$hand_wg\"/g" >"$work/our-table.nft"
    grep -q "\"$hand_wg\"" "$work/our-table.nft" || fail "HAND_FIREWALL: our nft table names no tunnel interface"
  fi
  measure a "$rt_server_tunnel_address" "$iperf_port" "$rt_wg_client"
  our_down
  (( round % 2 == 0 )) || measure_hand

  if [ -n "$tcp_relay" ]; then
    rt_quit_program || true
    rt_set_program_setting tcp_mode on
    block_udp
    rt_start_program
    our_up
    endpoint=$(rt_in_client wg show "$rt_wg_client" endpoints | cut -f2)
    [[ "$endpoint" == 127.0.0.1:* ]] || fail "TCP mode, yet the engine's endpoint is $endpoint"
    measure c "$rt_server_tunnel_address" "$iperf_port" "$rt_wg_client"
    our_down
    rt_quit_program || true
    unblock_udp
    rt_set_program_setting tcp_mode off
    rt_start_program
  else
    tcp_note="n/a: TCP mode not available (this service has no --wg-tcp-listen relay)"
    printf '   %-24s %s\n' "$(label c)" "$tcp_note"
  fi
done
rt_quit_program || true
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

figure() { [ -s "$work/$1.$2" ] && rt_median <"$work/$1.$2" || echo "-"; }
percent() { awk -v x="$1" -v y="$2" 'BEGIN {if (x == "-" || y == "-" || y == 0) print "-"; else printf "%.1f", 100 * x / y}'; }
verdict() { awk -v v="$1" -v goal="$2" -v dir="$3" 'BEGIN {if (v == "-") print "n/a"; else if ((dir == ">=" && v >= goal) || (dir == "<=" && v <= goal)) print "met"; else print "MISSED"}'; }

echo "== Medians of $rounds rounds (load average after: $load_after)"
printf '   %-24s %10s %11s %15s %13s %16s %14s\n' "" "up Mbit/s" "down Mbit/s" "ping median ms" "ping mean ms" \
  "engine CPU s/GB" "ours % CPU"
cases=(d a b)
[ -s "$work/bx.up" ] && cases+=(bx)
cases+=(c)
for name in "${cases[@]}"; do
  if [ "$name" = c ] && [ -n "$tcp_note" ]; then
    printf '   %-24s %s\n' "$(label c)" "$tcp_note"
    continue
  fi
  printf '   %-24s %10s %11s %15s %13s %16s %14s\n' "$(label "$name")" "$(figure "$name" up)" "$(figure "$name" down)" \
    "$(figure "$name" ping)" "$([ -s "$work/$name.ping" ] && mean <"$work/$name.ping" || echo -)" \
    "$(figure "$name" engine)" "$(figure "$name" ours)"
done

# The ratio of each round's figures, $1 over $2 (files of one line per round), in percent;
# then "median q1 q3 min max n" and a verdict against goal $3 (at least).
round_ratios() {
  paste "$work/$1" "$work/$2" | awk '$2 > 0 {printf "%.2f\n", 100 * $1 / $2}' | sort -g |
    awk -v goal="$3" '{v[NR]=$1}
      function q(p,  i, f) { i = 1 + (NR - 1) * p; f = int(i); return f == i ? v[f] : v[f] + (i - f) * (v[f + 1] - v[f]) }
      END {
        if (NR == 0) { print "-"; exit }
        lo = q(0.25); hi = q(0.75)
        verdict = lo >= goal ? "met" : (hi < goal ? "MISSED" : "undecided: the spread crosses the goal")
        printf "median %6.1f %%  quartiles %.1f-%.1f  range %.1f-%.1f  (%d rounds)  goal >= %s %%  %s", \
          q(0.5), lo, hi, v[1], v[NR], NR, goal, verdict
      }'
}
echo "== Goals (per-round ratios)"
printf '   a/b up    %s\n' "$(round_ratios a.up b.up 95)"
printf '   a/b down  %s\n' "$(round_ratios a.down b.down 95)"
if [ -n "$tcp_note" ]; then
  echo "   c/a    $tcp_note"
else
  printf '   c/a up    %s\n' "$(round_ratios c.up a.up 85)"
  printf '   c/a down  %s\n' "$(round_ratios c.down a.down 85)"
  # What TCP mode costs the machine per byte: the engine's work plus the relay's. Our share of a
  # CPU alone says little: in UDP mode our processes carry no packet at all, and much of the
  # relay's time is the kernel delivering its datagrams and segments into the other sockets.
  client_ratio=$(percent "$(figure c client)" "$(figure a client)")
  printf '   client CPU per GB (engine + ours), TCP mode / UDP mode  %s %%  goal <= 150 %%  %s\n' "$client_ratio" \
    "$(verdict "$client_ratio" 150 "<=")"
  printf '   share of a CPU of ours alone, TCP mode / UDP mode  %s %% (for information)\n' \
    "$(percent "$(figure c ours)" "$(figure a ours)")"
fi
printf '   engine CPU per GB a/b %s %% (the same engine: about 100 %% unless our set-up changes its data path)\n' \
  "$(percent "$(figure a engine)" "$(figure b engine)")"
if diff -q "$work/setup-a.txt" "$work/setup-b.txt" >/dev/null; then
  echo "   set-up of (a) and (b): the same rules, routes, MTU, fwmark and src_valid_mark"
else
  echo "   set-up of (a) and (b) differs (< ours, > by hand):"
  diff "$work/setup-a.txt" "$work/setup-b.txt" | grep '^[<>]' | sed 's/^/     /' || true
fi
ping_diff=$(awk -v a="$(figure a ping)" -v b="$(figure b ping)" 'BEGIN {printf "%+.3f", a - b}')
ping_mean_diff=$(awk -v a="$(mean <"$work/a.ping")" -v b="$(mean <"$work/b.ping")" 'BEGIN {printf "%+.3f", a - b}')
printf '   ping a-b  median %s ms  mean %s ms   goal <= 0.2 ms   %s\n' "$ping_diff" "$ping_mean_diff" \
  "$(verdict "$ping_diff" 0.2 "<=")"
echo "   (up: client -> server namespace; down: server -> client, iperf3 -R; Mbit/s at the receiver."
echo "    engine: the client's wireguard-go, CPU seconds per GB through the tunnel during both iperf3"
echo "    runs; ours: brem-vpn + brem-tunneld meanwhile, percent of one CPU. brem-vpn is quit during"
echo "    (b), as a wg-quick user would not run it; brem-tunneld stays, idle.)"
