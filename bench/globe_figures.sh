#!/usr/bin/env bash
# The pulsing globe's CPU beside its yardstick: runs bench/home_screen ROUNDS times (default 5)
# with PHASE seconds per phase (default 20) and prints the median of each figure, all from the
# same runs: the home screen shown (globe pulsing), each pulse frame rate asked for, and a bare
# 180-pixel painter at 60 frames per second. CPU is process CPU time (user + system) over wall
# time; medians, because other work on a shared machine inflates single rounds.
#
# Usage: bench/globe_figures.sh [BUILD_DIR (default build-rel)] [ROUNDS] [PHASE]
#   BREM_BENCH_PULSE_FPS="30 60" also measures the pulse at those frame rates.
# Use a release build without sanitizers (cmake -DCMAKE_BUILD_TYPE=Release -DBREM_SANITIZE=OFF).
set -euo pipefail
build=${1:-build-rel}
rounds=${2:-5}
phase=${3:-20}
bench=$build/bench/home_screen
[ -x "$bench" ] || { echo "missing $bench (build the home_screen target)" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for round in $(seq 1 "$rounds"); do
  QT_QPA_PLATFORM=offscreen "$bench" "$phase" | tee -a "$out" | grep -E '% of one core' | sed "s/^/round $round: /" >&2
done
median() {  # the median of the numbers on stdin
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
figure() { grep -F "$1" "$out" | sed -E 's/.*: *([0-9.]+) % of one core/\1/' | median; }
bare=$(figure "bare 180 px painter at 60 fps")
shown=$(figure "home shown, globe pulsing")
echo "median of $rounds rounds of $phase s:"
printf '  home shown, globe pulsing:     %6.2f %% of one core  (%.2f x the bare painter)\n' "$shown" \
  "$(awk -v a="$shown" -v b="$bare" 'BEGIN { print a / b }')"
for fps in ${BREM_BENCH_PULSE_FPS:-}; do
  value=$(figure "$(printf 'pulse at %3d fps' "$fps")")
  printf '  home shown, pulse at %3d fps:  %6.2f %% of one core  (%.2f x the bare painter)\n' "$fps" "$value" \
    "$(awk -v a="$value" -v b="$bare" 'BEGIN { print a / b }')"
done
printf '  bare 180 px painter at 60 fps: %6.2f %% of one core\n' "$bare"
printf '  window hidden (sync only):     %6.2f %% of one core\n' "$(figure "window hidden (sync only)")"
