#!/usr/bin/env bash
# The command line's cost: the median round trip of `brem-vpn status` to a running instance
# (50 runs; goal < 20 ms) beside the cost of starting the program with `--version` (50 runs),
# which is the floor every command pays, and that of /bin/true, the floor of any process.
# Starts its own instance (offscreen, simulated tunnel) in a temporary home and stops it with
# `quit`.
# A sanitizer build multiplies start-up; measure one configured with -DBREM_SANITIZE=OFF.
# Usage: bench/cli_round_trip.sh [path/to/brem-vpn]   (default build-rel/bin/brem-vpn when it
# exists, else build/bin/brem-vpn)
set -euo pipefail
default=build/bin/brem-vpn
[ -x build-rel/bin/brem-vpn ] && default=build-rel/bin/brem-vpn
program=${1:-$default}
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

# Timed with the shell's own clock ($EPOCHREALTIME, bash 5): reading `date` would start a
# process, which costs more than some of what is measured.
# Median of `runs` timings, in milliseconds, of the command given.
median_ms() {
  local times=()
  for _ in $(seq 1 "$runs"); do
    local start end
    start=${EPOCHREALTIME/[.,]/}
    "$@" >/dev/null 2>&1
    end=${EPOCHREALTIME/[.,]/}
    times+=($(( 10#$end - 10#$start )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.2f", m / 1000}'
}

floor=$(median_ms /bin/true)
version=$(median_ms "$program" --version)
status=$(median_ms "$program" status)
echo "/bin/true (any process start): median ${floor} ms over ${runs} runs"
echo "brem-vpn --version start cost: median ${version} ms over ${runs} runs"
echo "brem-vpn status round trip:    median ${status} ms over ${runs} runs (goal < 20 ms)"
awk -v s="$status" -v v="$version" 'BEGIN {printf "round trip beyond start-up:    %.2f ms\n", s - v}'
"$program" quit >/dev/null 2>&1 || true
wait "$pid" 2>/dev/null || true
pid=
