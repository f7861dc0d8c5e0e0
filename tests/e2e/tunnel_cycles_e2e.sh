#!/usr/bin/env bash
# Connect/disconnect cycles on the real tunnel: the local service as a WireGuard server in one
# network namespace, brem-tunneld and the real brem-vpn in another (lib/real_tunnel.sh). The
# program is signed in by its self-check, then driven by `brem-vpn connect` / `disconnect`
# BREM_TUNNEL_CYCLES times (default 100). Open descriptors, threads and resident memory of the
# program and of brem-tunneld are printed after a short warm-up and at the end; the run fails
# only when they grow past a tolerance (never on time), or when a cycle fails, or when the
# client namespace is not as before at the end. Needs root; exits 77 (skipped) otherwise.
#
# Usage: tunnel_cycles_e2e.sh DEVSERVICE BREM_VPN BREM_TUNNELD
set -euo pipefail
devservice=$1
program=$2
tunneld=$3
cycles=${BREM_TUNNEL_CYCLES:-100}
# In sanitizer builds freed memory waits in AddressSanitizer's quarantine (256 MiB by default),
# which reads as growth; without it the resident figure shows what the program keeps.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:quarantine_size_mb=0"
warm_up=5
source "$(dirname "$0")/lib/real_tunnel.sh"
rt_begin "the tunnel cycles"

# descriptors threads rss_kib of a process
figures() {
  local pid=$1
  local fds threads rss
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  rss=$(rt_rss_kib "$pid")
  echo "$fds $threads $rss"
}
report() {
  local when=$1 p t
  p=$(figures "$rt_program_pid")
  t=$(figures "$rt_tunneld_pid")
  printf '[CYCLES] %-5s brem-vpn descriptors=%s threads=%s rss_kib=%s | brem-tunneld descriptors=%s threads=%s rss_kib=%s\n' \
    "$when" $p $t
}

email=cycles@brem-vpn.test
password=cycles-password
rt_setup_namespaces || fail "cannot build the namespaces"
rt_start_service "$email" "$password" || fail "the service did not start"
rt_start_tunneld --handshake-timeout 6 || fail "brem-tunneld did not start"
before=$(rt_snapshot)

# The self-check signs in and leaves the session stored.
rt_program_environment
rt_sign_in "$email" "$password"

rt_cli_timeout=90
rt_start_program

cycle() {
  rt_connect >/dev/null || fail "cycle $1: connect failed"
  rt_status_has '"connected":true' || fail "cycle $1: not connected after connect"
  rt_cli disconnect >/dev/null || fail "cycle $1: disconnect failed"
  rt_status_has '"connected":false' || fail "cycle $1: still connected after disconnect"
}

started=$(date +%s)
for i in $(seq 1 "$warm_up"); do cycle "$i"; done
start_program=($(figures "$rt_program_pid"))
start_tunneld=($(figures "$rt_tunneld_pid"))
report start
for i in $(seq 1 "$cycles"); do cycle "$i"; done
end_program=($(figures "$rt_program_pid"))
end_tunneld=($(figures "$rt_tunneld_pid"))
report end
echo "[CYCLES] $cycles cycles (+$warm_up warm-up) in $(( $(date +%s) - started )) s"

# Flat: descriptors and threads within a couple (a transfer or timer in flight), memory within
# 16 MiB (allocator pools settle; a leak per cycle of a tunnel's worth would pass that).
within() { [ $(( $2 - $1 )) -le "$3" ]; }
within "${start_program[0]}" "${end_program[0]}" 2 || fail "brem-vpn descriptors grew"
within "${start_program[1]}" "${end_program[1]}" 2 || fail "brem-vpn threads grew"
within "${start_program[2]}" "${end_program[2]}" 16384 || fail "brem-vpn resident memory grew"
within "${start_tunneld[0]}" "${end_tunneld[0]}" 2 || fail "brem-tunneld descriptors grew"
within "${start_tunneld[1]}" "${end_tunneld[1]}" 1 || fail "brem-tunneld threads grew"
within "${start_tunneld[2]}" "${end_tunneld[2]}" 16384 || fail "brem-tunneld resident memory grew"
rt_expect_snapshot "$before" "the cycles"

rt_quit_program || true
echo "PASS"
