#!/usr/bin/env bash
# Start-up figures of brem-vpn beside a bare Qt Widgets window, measured the same way in the
# same run: wall time from launch to the first frame of each screen (the program reports it
# under BREM_REPORT_FIRST_FRAME=1), and resident memory once the screen is shown. Three cases:
#   signed out   launch -> splash, launch -> login screen
#   signed in    a session stored on disk: launch -> splash, launch -> the signed-in screen
#   bare window  launch -> first frame
# Medians of BREM_LAUNCH_RUNS runs (default 10) after one unmeasured warm-up run. Offscreen,
# simulated tunnel, the local service, a temporary home. Goals: < 150 ms to the login screen,
# < 45 MB resident with it shown. A sanitizer build inflates both; measure a build configured
# with -DBREM_SANITIZE=OFF (e.g. build-rel) for the real figures.
# Goals signed in: < 150 ms to the home screen and < 40 MB, each at most 1.6x the bare window's.
# BREM_LAUNCH_WHERE=1 also prints, for the last run of each case, the resident memory
# per mapping (libraries, fonts, the heap), which says where the difference lies.
# Usage: bench/launch_figures.sh [BUILD_DIR]   (default build-rel when it exists, else build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}
if [ -z "$build" ]; then
  if [ -x "$root/build-rel/bin/brem-vpn" ]; then build=$root/build-rel; else build=$root/build; fi
fi
program=$build/bin/brem-vpn
devservice=$build/bin/brem-devservice
bare=$build/bin/bare_window
for binary in "$program" "$devservice" "$bare"; do
  [ -x "$binary" ] || { echo "missing $binary (build brem-vpn, brem-devservice and bare_window)" >&2; exit 2; }
done
runs=${BREM_LAUNCH_RUNS:-10}
work=$(mktemp -d)
service_pid=
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/tests/e2e/lib/local_service.sh"
start_local_service
export_program_environment
export BREM_REPORT_FIRST_FRAME=1

# Uses its own XDG folders under $work/$1.
use_home() {
  export XDG_CONFIG_HOME="$work/$1/config" XDG_DATA_HOME="$work/$1/data" XDG_RUNTIME_DIR="$work/$1/runtime"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# One launch of "$@" until the line "First frame: $screen" appears; appends to $work/figures:
# the case, the milliseconds to each screen in $screens (space-separated, the last one awaited)
# and the resident kilobytes half a second after the last one.
launch_once() {
  local label=$1 screens=$2 stop=$3
  shift 3
  local log=$work/launch.log last=${screens##* }
  : >"$log"
  local start
  start=$(date +%s%N)
  "$@" 2>"$log" >/dev/null &
  pid=$!
  local line=
  for _ in $(seq 1 1000); do
    line=$(grep -m1 "First frame: $last at " "$log" || true)
    [ -n "$line" ] && break
    sleep 0.01
  done
  [ -n "$line" ] || { cat "$log" >&2; echo "no $last frame from $1" >&2; exit 1; }
  sleep 0.5
  local rss
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  # Where the memory of the last run of each case lies: resident kilobytes per mapping.
  [ "$label" = warmup ] || awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anonymous]"; next }
    /^Rss:/ { rss[name] += $2 }
    END { for (n in rss) if (rss[n] >= 256) printf "%8d kB  %s\n", rss[n], n }' "/proc/$pid/smaps" |
    sort -rn >"$work/where-$label"
  local row="$label"
  for screen in $screens; do
    local at
    at=$(sed -n "s/.*First frame: $screen at \([0-9]*\).*/\1/p" "$log" | head -1)
    row+=" $(( (at - start) / 1000 ))"
  done
  echo "$row $rss" >>"$work/figures"
  if [ "$stop" = quit ]; then
    timeout 10 "$program" quit >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  else
    kill -TERM "$pid" 2>/dev/null || true
  fi
  for _ in $(seq 1 500); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

measure() {
  local label=$1
  shift
  launch_once warmup "$@"
  for _ in $(seq 1 "$runs"); do launch_once "$label" "$@"; done
}

use_home signed-out
measure signed-out "splash login" quit "$program"

use_home signed-in
ZORIVER_SMOKE_TEST=1 ZORIVER_SMOKE_EMAIL=e2e@brem-vpn.test ZORIVER_SMOKE_PASSWORD=e2e-password \
  timeout 120 "$program" >"$work/smoke.log" 2>&1 || { cat "$work/smoke.log" >&2; echo "sign-in for the stored session failed" >&2; exit 1; }
measure signed-in "splash home" quit "$program"

use_home bare
measure bare "bare" kill "$bare"

# Median of column $2 (1-based after the label) of the rows labelled $1.
median() {
  awk -v label="$1" -v column="$(($2 + 1))" '$1 == label {print $column}' "$work/figures" | sort -n |
    awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.1f", m / 1000}'
}
median_mb() {
  awk -v label="$1" -v column="$(($2 + 1))" '$1 == label {print $column}' "$work/figures" | sort -n |
    awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.1f", m / 1024}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "build: $build; medians of $runs runs"
echo "signed out:  launch -> splash $(median signed-out 1) ms, -> login screen $(median signed-out 2) ms (goal < 150 ms); RSS $(median_mb signed-out 3) MB (goal < 45 MB)"
echo "signed in:   launch -> splash $(median signed-in 1) ms, -> signed-in screen $(median signed-in 2) ms (goal < 150 ms and <= 1.6x bare: $(ratio "$(median signed-in 2)" "$(median bare 1)")x); RSS $(median_mb signed-in 3) MB (goal < 40 MB and <= 1.6x bare: $(ratio "$(median_mb signed-in 3)" "$(median_mb bare 2)")x)"
echo "bare window: launch -> first frame $(median bare 1) ms; RSS $(median_mb bare 2) MB"
if [ "${BREM_LAUNCH_WHERE:-0}" = 1 ]; then
  for case in signed-out signed-in bare; do
    echo "where the resident memory lies, $case (last run, mappings of 256 kB or more):"
    head -n 20 "$work/where-$case"
  done
fi
