#!/usr/bin/env bash
# How long traffic through the tunnel stops when the machine changes networks, on the real
# tunnel in local namespaces (root), with the real program: tests/e2e/roaming_e2e.sh run with
# ROUNDS rounds in each mode (kill switch on, then off). Kinds of change:
#   address   a new address on the same link and a new default route (a new lease)
#   link      the link goes down, a second one comes up with its own address and route
#   back      the first link returns
# Each gap runs from the change until the first answer to a ping through the tunnel (pings
# every 250 ms at most, so that is its grain). Goal: within 5 s. Prints each figure and the
# medians.
#
# Usage: bench/roaming_gap.sh [BUILD_DIR]   (default build; needs brem-devservice, brem-vpn
#        and brem-tunneld built there). Settings: ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
rounds=${ROUNDS:-5}
source tests/e2e/lib/real_tunnel.sh
rt_use_build "$build_dir"
rt_require_built "$devservice" "$program" "$tunneld"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
ROAMING_ROUNDS=$rounds bash tests/e2e/roaming_e2e.sh "$devservice" "$program" "$tunneld" >"$log" 2>&1
code=$?
set -e
grep '^gap ' "$log" || true
if [ "$code" -ne 0 ]; then
  tail -20 "$log" >&2
  echo "the roaming run ended with $code" >&2
  exit "$code"
fi
echo "median gap (ms) over $rounds rounds:"
for mode in kill-switch leak-guard; do
  for kind in address link back; do
    gaps=$(grep "^gap $mode $kind " "$log" | awk '{print $4}' || true)
    if [ -n "$gaps" ]; then
      median=$(rt_median <<<"$gaps")
      printf '  %-11s %-7s %5s\n' "$mode" "$kind" "${median%.*}"
    fi
  done
done
