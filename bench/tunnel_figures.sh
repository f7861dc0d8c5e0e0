#!/usr/bin/env bash
# Figures of the real tunnel on local namespaces (root): the same two namespaces, service and
# brem-tunneld as the real-tunnel test. For each brem-tunneld binary, several rounds of:
#   connect -> first byte   from the start of a connect (sign-in, public keys, post-quantum
#                           derivation, provisioning, tunnel start, handshake) to the first
#                           byte of an HTTP answer through the tunnel        goal < 1 s
#     of which tunnel up    from the start request to brem-tunneld until it reports connected
#                           (interface, routes, DNS, first handshake)
#   RSS                     brem-tunneld's resident memory with the tunnel up goal < 10 MB
#   idle CPU                brem-tunneld's CPU time over IDLE_SECONDS with the tunnel up and
#                           idle, wireguard-go not counted                    goal < 0.1 %
# and prints each round and the medians. Prints figures only; it asserts nothing.
#
# Usage: bench/tunnel_figures.sh [BUILD_DIR]   (default build; needs brem-devservice,
#        brem-tunneld and tests/e2e/pq_tunnel_check built there). A non-sanitized
#        BUILD_DIR-rel/bin/brem-tunneld (e.g. build-rel), when present, is measured too.
# Settings: ROUNDS (default 5), IDLE_SECONDS (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
rounds=${ROUNDS:-5}
idle_seconds=${IDLE_SECONDS:-30}
source tests/e2e/lib/real_tunnel.sh
rt_use_build "$build_dir"
pq_check="$PWD/$build_dir/tests/e2e/pq_tunnel_check"
binaries=("$tunneld")
[ -x "$PWD/$build_dir-rel/bin/brem-tunneld" ] && binaries+=("$PWD/$build_dir-rel/bin/brem-tunneld")
rt_require_built "$devservice" "$pq_check" "$tunneld"

work=$(mktemp -d)
rt_clean_up_on_exit 130

reason=$(rt_unavailable_reason)
[ -z "$reason" ] || { echo "tunnel_figures: $reason" >&2; exit 77; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
email=bench@brem-vpn.test
password=bench-password
rt_setup_namespaces
rt_start_service "$email" "$password"
rt_program_environment

now_ns() { date +%s%N; }

for binary in "${binaries[@]}"; do
  tunneld=$binary
  label=$([[ "$binary" == *-rel/* ]] && echo "non-sanitized" || echo "sanitized (ASan/UBSan)")
  echo "== brem-tunneld: $binary ($label)"
  rt_start_tunneld
  for figure in connect up rss cpu; do : >"$work/$figure.txt"; done
  for round in $(seq 1 "$rounds"); do
    start=$(now_ns)
    coproc ip netns exec "$rt_ns_client" "$pq_check" "$work/tunneld/tunneld.sock" "$email" "$password"
    session_pid=$COPROC_PID
    rt_track_pid "$session_pid"
    read -r -t 60 -u "${COPROC[0]}" line || true
    [[ "$line" == connected* ]] || { echo "round $round: $line" >&2; exit 1; }
    rt_echo_address >/dev/null
    first_byte_ms=$(( ($(now_ns) - start) / 1000000 ))
    up_ms=${line##* }

    rss_kb=$(rt_rss_kib "$rt_tunneld_pid")
    hz=$(getconf CLK_TCK)
    ticks_before=$(rt_cpu_ticks "$rt_tunneld_pid")
    idle_start=$(now_ns)
    sleep "$idle_seconds"
    ticks_after=$(rt_cpu_ticks "$rt_tunneld_pid")
    elapsed_ns=$(( $(now_ns) - idle_start ))
    cpu_percent=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$hz" -v ns="$elapsed_ns" \
      'BEGIN {printf "%.3f", 100 * (t / hz) / (ns / 1e9)}')

    echo stop >&"${COPROC[1]}"
    read -r -t 30 -u "${COPROC[0]}" line || true
    wait "$session_pid" || true
    rt_untrack_pid "$session_pid"
    printf '   round %d: connect->first byte %d ms (tunnel up %d ms), RSS %.1f MB, idle CPU %s %% over %ss\n' \
      "$round" "$first_byte_ms" "$up_ms" "$(awk -v k="$rss_kb" 'BEGIN {print k / 1024}')" "$cpu_percent" "$idle_seconds"
    echo "$first_byte_ms" >>"$work/connect.txt"
    echo "$up_ms" >>"$work/up.txt"
    echo "$rss_kb" >>"$work/rss.txt"
    echo "$cpu_percent" >>"$work/cpu.txt"
  done
  printf '   median: connect->first byte %s ms (goal < 1000; tunnel up %s ms), RSS %.1f MB (goal < 10), idle CPU %s %% (goal < 0.1)\n' \
    "$(rt_median <"$work/connect.txt")" "$(rt_median <"$work/up.txt")" "$(rt_median <"$work/rss.txt" | awk '{print $1 / 1024}')" "$(rt_median <"$work/cpu.txt")"
  rt_stop_tunneld
done
echo "(CPU is counted in clock ticks of 1/$(getconf CLK_TCK) s; wireguard-go runs as its own process and is not counted.)"
