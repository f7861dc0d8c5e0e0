#!/usr/bin/env bash
# The tunnel's DNS through a real systemd-resolved (Debian's, run privately: lib/resolved.sh):
# the local service as a WireGuard server in one network namespace, with a DNS server on the
# local link (the uplink's) and one on its tunnel address (the tunnel's), answering the same
# name with different addresses; brem-tunneld (DNS manager detected, not forced) and the real
# brem-vpn in the other namespace, next to resolved. The uplink has its server and a search
# domain, as a DHCP lease gives them. Needs root; exits 77 (skipped) otherwise.
#
#  1. Connected with the kill switch on: the tunnel's link has the tunnel's server, the "~."
#     routing domain and the default route; a lookup (through resolved's bus API and through
#     its stub, as programs do) is answered by the tunnel's server and the uplink's is not asked.
#  2. While lookups keep coming, some for the uplink's search domain (which resolved sends to
#     the uplink, where the kill switch refuses them), resolved does not spin: its CPU over
#     RESOLVED_CPU_SECONDS (default 10) is printed, and the test fails above half a core.
#  3. After the disconnect resolved's global and per-link state is what it was before, and the
#     uplink answers again.
#
# Usage: resolved_e2e.sh DEVSERVICE BREM_VPN BREM_TUNNELD
set -euo pipefail
devservice=$1
program=$2
tunneld=$(realpath "$3")  # absolute: nsenter starts it from /
cpu_seconds=${RESOLVED_CPU_SECONDS:-10}
load_pids=()
source "$(dirname "$0")/lib/real_tunnel.sh"
source "$(dirname "$0")/lib/resolved.sh"
rt_begin "the systemd-resolved test" nft=nftables python3
reason=$(rs_unavailable_reason)
if [ -z "$reason" ] && ! rs_fetch; then
  reason="cannot fetch systemd-resolved for the installed libsystemd-shared: $(tail -2 "$rs_cache/fetch.log" 2>/dev/null | tr '\n' ' ')"
fi
[ -z "$reason" ] || rt_skip "the systemd-resolved test" "$reason"

email=resolved@brem-vpn.test
password=resolved-password
name=probe.brem-e2e.test
uplink_dns=198.18.78.53
uplink_answer=198.18.90.1
tunnel_answer=198.18.90.2
search_domain=lan.brem-e2e.test

rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" || fail "the service did not start"
ip -n "$rt_ns_server" address add "$uplink_dns/24" dev "$rt_veth_server"
rt_in_server python3 "$rt_lib/logging_dns_server.py" "$uplink_dns" "$name=$uplink_answer" \
  "printer.$search_domain=198.18.78.9" >"$work/uplink-dns.out" 2>&1 &
rt_in_server python3 "$rt_lib/logging_dns_server.py" "$rt_server_tunnel_address" "$name=$tunnel_answer" \
  >"$work/tunnel-dns.out" 2>&1 &
for out in uplink-dns tunnel-dns; do
  rt_wait_until 5 grep -q serving "$work/$out.out" || fail "the $out server did not start: $(cat "$work/$out.out")"
done

rs_start || fail "systemd-resolved did not start: $(cat "$work/resolved/resolved.err")"
echo "systemd-resolved $("$rs_root/lib/systemd/systemd-resolved" --version 2>/dev/null | head -1) runs as $rs_user (pid $rs_resolved_pid)"
# What the uplink's network manager would have told resolved.
rs_resolvectl dns "$rt_veth_client" "$uplink_dns"
rs_resolvectl domain "$rt_veth_client" "$search_domain"

# The A record of $1 as resolved answers it over its bus API, and through its stub.
lookup_bus() { { rs_resolvectl query --cache=no --legend=no -4 "$1" 2>&1 || true; } | awk '{print $2; exit}'; }
lookup_stub() { { rs_in getent ahostsv4 "$1" 2>/dev/null || true; } | awk '{print $1; exit}'; }
queries() { grep -c "^query $name" "$work/$1-dns.out" || true; }
[ "$(lookup_bus "$name")" = "$uplink_answer" ] || fail "before the tunnel resolved does not answer from the uplink: $(rs_resolvectl query --cache=no "$name" 2>&1)"
[ "$(lookup_stub "$name")" = "$uplink_answer" ] || fail "before the tunnel the stub does not answer from the uplink"
resolved_state() { rs_resolvectl status --no-pager 2>&1; }
before=$(resolved_state)

# Beside resolved, and with the package's library when it brought its own (for resolvectl).
rt_tunneld_runner=(nsenter -t "$rs_holder_pid" -m -n "${rs_env[@]}")
rt_start_tunneld --handshake-timeout 6 --dns auto || fail "brem-tunneld did not start"
rt_program_environment
rt_sign_in "$email" "$password"
[ "$(resolved_state)" = "$before" ] || fail "the self-check's disconnect left resolved changed: $(diff <(echo "$before") <(resolved_state))"

# 1. Connected, kill switch on (the default).
rt_start_program
rt_connect >/dev/null || fail "connect failed"
grep -q 'policy drop' <<<"$(rt_our_table)" || fail "connected with the kill switch on, yet no block"
link_dns=$(rs_resolvectl dns "$rt_wg_client")
link_domain=$(rs_resolvectl domain "$rt_wg_client")
link_route=$(rs_resolvectl default-route "$rt_wg_client")
echo "while connected: $link_dns / $link_domain / $link_route"
grep -qw "$rt_server_tunnel_address" <<<"$link_dns" || fail "the tunnel's link lacks the tunnel's DNS server: $link_dns"
grep -q '~\.' <<<"$link_domain" || fail "the tunnel's link lacks the ~. routing domain: $link_domain"
grep -q ': yes' <<<"$link_route" || fail "the tunnel's link is not resolved's default route: $link_route"
uplink_before=$(queries uplink)
tunnel_before=$(queries tunnel)
answer=$(lookup_bus "$name")
[ "$answer" = "$tunnel_answer" ] || fail "while connected resolved answered $answer, not the tunnel's $tunnel_answer: $(rs_resolvectl query --cache=no "$name" 2>&1)"
answer=$(lookup_stub "$name")
[ "$answer" = "$tunnel_answer" ] || fail "while connected the stub answered '$answer', not the tunnel's $tunnel_answer"
[ "$(queries tunnel)" -gt "$tunnel_before" ] || fail "the tunnel's server was not asked"
[ "$(queries uplink)" -eq "$uplink_before" ] || fail "the uplink's server was asked while connected"

# 2. Lookups keep coming: for the search domain (the uplink's, refused there), for other names
# (the tunnel's, not found) and single labels (link-local multicast, refused on the uplink).
# A lookup the uplink should answer runs into resolved's own time-out (tens of seconds) under
# the block, so each asker gives up after 2 s and asks the next, as programs do; resolved keeps
# its transactions going meanwhile.
ask() {
  local worker=$1 i=0 asked=0 target
  while :; do
    i=$((i + 1))
    for target in "w$worker-$i.$search_domain" "w$worker-$i.brem-e2e.test" "host$worker$i"; do
      rs_in timeout 2 getent ahostsv4 "$target" >/dev/null 2>&1 || true
      asked=$((asked + 1))
      echo "$asked" >"$work/asked.$worker"
    done
  done
}
for worker in 1 2 3 4 5 6; do ask "$worker" & load_pids+=($!); rt_track_pid "$!"; done
hz=$(getconf CLK_TCK)
sleep 1  # past the first, cold lookups
ticks_before=$(rs_cpu_ticks)
sleep "$cpu_seconds"
ticks_after=$(rs_cpu_ticks)
for pid in "${load_pids[@]}"; do rt_end_pid "$pid"; done
load_pids=()
asked=$(cat "$work"/asked.* 2>/dev/null | awk '{s += $1} END {print s + 0}' || true)
busy_permille=$(( (ticks_after - ticks_before) * 1000 / (hz * cpu_seconds) ))
sleep 1
idle_before=$(rs_cpu_ticks)
sleep 5
idle_permille=$(( ($(rs_cpu_ticks) - idle_before) * 1000 / (hz * 5) ))
printf 'resolved CPU with the kill switch on: %d.%d%% of a core over %d s of lookups (%d asked), %d.%d%% idle after\n' \
  $((busy_permille / 10)) $((busy_permille % 10)) "$cpu_seconds" "$asked" $((idle_permille / 10)) $((idle_permille % 10))
[ "$busy_permille" -le 500 ] || fail "resolved spins under the kill switch: $((busy_permille / 10))% of a core"
[ "$idle_permille" -le 500 ] || fail "resolved spins after the lookups ended: $((idle_permille / 10))% of a core"
[ "$(lookup_bus "$name")" = "$tunnel_answer" ] || fail "after the lookups resolved no longer answers from the tunnel"

# 3. After the disconnect, resolved is as it was.
rt_cli disconnect >/dev/null || fail "disconnect failed"
for _ in $(seq 1 50); do [ "$(resolved_state)" = "$before" ] && break; sleep 0.1; done
[ "$(resolved_state)" = "$before" ] || fail "resolved's state changed: $(diff <(echo "$before") <(resolved_state))"
[ "$(lookup_bus "$name")" = "$uplink_answer" ] || fail "after the disconnect resolved does not answer from the uplink"
[ "$(lookup_stub "$name")" = "$uplink_answer" ] || fail "after the disconnect the stub does not answer from the uplink"
rt_quit_program || true
echo "PASS"
