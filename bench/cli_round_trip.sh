#!/usr/bin/env bash
# The command line's cost: the median round trip of `brem-vpn status` to a running instance
# (50 runs; goal < 20 ms) beside the cost of starting the program with `--version` (50 runs),
# which is the floor every command pays. Starts its own instance (offscreen, simulated tunnel)
# in a temporary home and stops it with `quit`.
# Usage: bench/cli_round_trip.sh [path/to/brem-vpn]   (default build/bin/brem-vpn)
set -euo pipefail
program=${1:-build/bin/brem-vpn}
runs=50
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen BREM_PLATFORM=simulated ASAN_OPTIONS=detect_leaks=0

"$program" >"$work/program.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do "$program" status >/dev/null 2>&1 && break; sleep 0.1; done

# Median of `runs` timings, in milliseconds, of the command given.
median_ms() {
  local times=()
  for _ in $(seq 1 "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.2f", m / 1000}'
}

version=$(median_ms "$program" --version)
status=$(median_ms "$program" status)
echo "brem-vpn --version start cost: median ${version} ms over ${runs} runs"
echo "brem-vpn status round trip:    median ${status} ms over ${runs} runs (goal < 20 ms)"
awk -v s="$status" -v v="$version" 'BEGIN {printf "round trip beyond start-up:    %.2f ms\n", s - v}'
"$program" quit >/dev/null 2>&1 || true
wait "$pid" 2>/dev/null || true
pid=
