#!/usr/bin/env bash
# How long a change of the tunnel's state in brem-tunneld takes to show, on the real tunnel in
# local namespaces (root), with the real program (offscreen, linux tunnel layer, kill switch
# on). Per round: connected; brem-tunneld killed -> the program says not connected; started
# again (it puts the block back) -> the program says blocked; the engine killed while
# connected -> the program says not connected. Each figure runs from the moment of the change
# to the first `brem-vpn --json status` that shows it, asked every 20 ms; that answer is the
# window's own state (the command line reads what the window shows), and the tray reads the
# same state every second or when its menu opens. Goal: within 1.5 s. Prints figures only.
#
# Usage: bench/state_latency.sh [BUILD_DIR]   (default build; needs brem-devservice, brem-vpn
#        and brem-tunneld built there). Settings: ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
rounds=${ROUNDS:-5}
source tests/e2e/lib/real_tunnel.sh
rt_bench_begin state_latency "$build_dir"

email=latency@brem-vpn.test
password=latency-password
rt_setup_namespaces
rt_start_service "$email" "$password"
rt_start_tunneld --handshake-timeout 6
rt_program_environment
rt_sign_in "$email" "$password"
rt_start_program

now_us() { echo "${EPOCHREALTIME/./}"; }
# Milliseconds from $1 (µs) until `--json status` matches $2; "timeout" after 10 s.
shown_after() {
  local since=$1 pattern=$2 _
  for _ in $(seq 1 500); do
    if rt_status_has "$pattern"; then
      echo $(( ($(now_us) - since) / 1000 ))
      return
    fi
    sleep 0.02
  done
  echo timeout
}

killed=() restarted=() engine=()
for round in $(seq 1 "$rounds"); do
  rt_connect >/dev/null
  at=$(now_us); rt_stop_tunneld KILL
  killed+=("$(shown_after "$at" '"connected":false')")
  at=$(now_us); rt_start_tunneld --handshake-timeout 6
  restarted+=("$(shown_after "$at" '"blocking":true')")
  rt_connect >/dev/null
  engine_pid=$(pgrep -f "wireguard-go.*$rt_wg_client" | head -1)
  at=$(now_us); kill -KILL "$engine_pid"
  engine+=("$(shown_after "$at" '"connected":false')")
  rt_cli disconnect >/dev/null
  printf 'round %d: service killed %s ms, block after restart %s ms, engine killed %s ms\n' \
    "$round" "${killed[-1]}" "${restarted[-1]}" "${engine[-1]}"
done
printf 'median (goal < 1500 ms): service killed %s ms, block after restart %s ms, engine killed %s ms\n' \
  "$(printf '%s\n' "${killed[@]}" | rt_median)" "$(printf '%s\n' "${restarted[@]}" | rt_median)" \
  "$(printf '%s\n' "${engine[@]}" | rt_median)"
printf 'worst: service killed %s ms, block after restart %s ms, engine killed %s ms\n' \
  "$(printf '%s\n' "${killed[@]}" | sort -g | tail -1)" "$(printf '%s\n' "${restarted[@]}" | sort -g | tail -1)" \
  "$(printf '%s\n' "${engine[@]}" | sort -g | tail -1)"
rt_quit_program || true
