#!/usr/bin/env bash
# systemd-resolved's CPU with the tunnel up and the kill switch on while lookups keep coming,
# some of which resolved routes to the uplink where the kill switch refuses them: the figure
# tests/e2e/resolved_e2e.sh measures (Debian's resolved run privately beside brem-tunneld in a
# local namespace; root), over CPU_SECONDS, for ROUNDS runs. Goal: no spinning (well under half a
# core). Prints each figure.
#
# Usage: bench/resolved_cpu.sh [BUILD_DIR]   (default build; needs brem-devservice, brem-vpn
#        and brem-tunneld built there). Settings: ROUNDS (default 3), CPU_SECONDS (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
rounds=${ROUNDS:-3}
seconds=${CPU_SECONDS:-10}
source tests/e2e/lib/real_tunnel.sh
rt_use_build "$build_dir"
rt_require_built "$devservice" "$program" "$tunneld"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for round in $(seq 1 "$rounds"); do
  set +e
  RESOLVED_CPU_SECONDS=$seconds bash tests/e2e/resolved_e2e.sh "$devservice" "$program" "$tunneld" >"$log" 2>&1
  code=$?
  set -e
  line=$(grep '^resolved CPU' "$log" || true)
  if [ "$code" -ne 0 ] || [ -z "$line" ]; then
    tail -20 "$log" >&2
    echo "round $round: the resolved run ended with $code" >&2
    exit 1
  fi
  echo "round $round: $line"
done
