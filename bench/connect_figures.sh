#!/usr/bin/env bash
# Connect -> first byte with the real program, signed in, on local namespaces (root): the same
# two namespaces, service (WireGuard server, userspace wireguard-go) and brem-tunneld as the
# real-tunnel test, the program offscreen with its stored session. Per round:
#   connect       from `brem-vpn connect` (a command-line process, as the tray's or a
#                 script's) until it answers "connected": the client's connect flow (the
#                 service's public keys, the hybrid key, provisioning), the start request to
#                 brem-tunneld, its set-up and the first handshake, and the client noticing
#   first byte    from the same start until the first byte of an HTTP answer through the tunnel
#                 (the echo service reports the tunnel's address), asked right after connect
# then a disconnect. Prints each round and the medians beside the goal (< 500 ms) and, as a
# yardstick from the same run, one more HTTP ask through the tunnel once it is up.
# Prints figures only; it asserts nothing.
#
# Usage: bench/connect_figures.sh [BUILD_DIR]   (default build-rel: a build without sanitizers
#        with brem-vpn, brem-tunneld and brem-devservice). Settings: ROUNDS (default 10),
#        KILL_SWITCH (on|off, default on).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-rel}
rounds=${ROUNDS:-10}
kill_switch=${KILL_SWITCH:-on}
source tests/e2e/lib/real_tunnel.sh
rt_bench_begin connect_figures "$build_dir"

email=connect@brem-vpn.test
password=connect-password
rt_setup_namespaces
rt_start_service "$email" "$password"
rt_start_tunneld
rt_program_environment
rt_sign_in "$email" "$password"
rt_set_program_setting killSwitchEnabled "$kill_switch"
rt_start_program
tunnel_address_of() { rt_in_client ip -o -4 address show dev "$rt_wg_client" 2>/dev/null | awk '{print $4}' | cut -d/ -f1; }

now_us() { echo "${EPOCHREALTIME/./}"; }
connect=() first=() bare=()
# The first connect of a program pays for what a person's first connect pays (keys read, the
# service's keys fetched); it is not counted.
rt_connect >/dev/null || fail "the warm-up connect failed"
rt_cli disconnect >/dev/null || fail "the warm-up disconnect failed"
for round in $(seq 1 "$rounds"); do
  start=$(now_us)
  rt_cli connect europe-west3 >/dev/null 2>"$work/connect.err" || fail "connect failed: $(cat "$work/connect.err")"
  connected=$(now_us)
  answer=
  for _ in $(seq 1 100); do
    answer=$(rt_in_client curl -sS --max-time 2 "$base/ip-echo" 2>/dev/null || true)
    [ -n "$answer" ] && break
  done
  answered=$(now_us)
  [ "$answer" = "$(tunnel_address_of)" ] || fail "round $round: the answer came from $answer, not through the tunnel"
  b0=$(now_us); rt_in_client curl -sS --max-time 2 -o /dev/null "$base/ip-echo" || true; b1=$(now_us)
  rt_cli disconnect >/dev/null || fail "disconnect failed"
  connect+=($(( (connected - start) / 1000 )))
  first+=($(( (answered - start) / 1000 )))
  bare+=($(( (b1 - b0) / 1000 )))
  printf 'round %d: connect %d ms, first byte %d ms (an HTTP ask through the tunnel afterwards: %d ms)\n' \
    "$round" "${connect[-1]}" "${first[-1]}" "${bare[-1]}"
done
printf 'median of %d rounds (kill switch %s): connect %s ms, first byte %s ms (goal < 500); an HTTP ask through the tunnel %s ms\n' \
  "$rounds" "$kill_switch" "$(printf '%s\n' "${connect[@]}" | rt_median)" "$(printf '%s\n' "${first[@]}" | rt_median)" \
  "$(printf '%s\n' "${bare[@]}" | rt_median)"
rt_quit_program || true
