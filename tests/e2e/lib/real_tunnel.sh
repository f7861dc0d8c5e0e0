# shellcheck shell=bash
# Shared by the real-tunnel test and the demo: two network namespaces joined by a veth pair,
# the local service as a WireGuard server in one ("server"), brem-tunneld in the other
# ("client", where the program runs too). Sourced; needs bash.
#
# The caller sets $devservice and $tunneld (and $program when it runs the program) and $work (a
# private temp folder), and calls rt_cleanup from its EXIT trap; a test script has rt_begin do
# the last two. It may set $rt_tag to tell its names apart from another run's. The clean-up
# removes every namespace, interface, rule, account and process of the run on every way out,
# the caller's own background processes too once given to rt_track_pid.
#
# The program runs as a user would: an unprivileged account of its own (made for the run and
# removed with it) that is a member of the service's group, which the service is told to trust.
# So the socket's permissions and the service's access check are what every test meets. Start
# the program with "${rt_as_user[@]}" before it (inside `ip netns exec`). Traffic only
# ever goes between these two namespaces: the veth addresses come from the benchmarking range
# 198.18.0.0/15, the tunnel's from the service's pool.
#
# The service's web address is not on the veth's subnet but one hop away, as a server on the
# internet is: a full tunnel leaves the local subnet's routes alone (like wg-quick), so only an
# address reached through the default route shows the tunnel at work.

rt_tag=${rt_tag:-$$}
rt_tag=$(( rt_tag % 100000 ))
rt_ns_server="bremrts$rt_tag"
rt_ns_client="bremrtc$rt_tag"
rt_veth_server="vbremrts$rt_tag"
rt_veth_client="vbremrtc$rt_tag"
rt_wg_server="bremsv$rt_tag"     # the service's WireGuard interface
rt_wg_client="bremcl$rt_tag"     # brem-tunneld's
rt_server_address=198.18.78.1
rt_client_address=198.18.78.2
rt_service_address=198.18.79.1   # where the service's HTTP listens, on the server's loopback
rt_pool=10.98.0.0/24
rt_server_tunnel_address=10.98.0.1
rt_wg_port=51820
rt_dns_address=198.18.79.53      # the server namespace's DNS, when names are served
rt_service_name=api.brem-e2e.test
rt_service_pid=
rt_tunneld_pid=
rt_namespaces_made=
rt_netns_etc=
rt_user="bremu$rt_tag"           # the account the program runs as
rt_group="bremg$rt_tag"          # the service's group, of which the account is a member
rt_user_made=
rt_as_user=()
rt_veth_server2="vbremrs2$rt_tag" # the second link's ends, made by rt_add_second_link
rt_veth_client2="vbremrc2$rt_tag"
rt_server_address2=198.18.80.1
rt_client_address2=198.18.80.2
rt_tunneld_runner=()             # how brem-tunneld is started in the client namespace, when not by ip netns exec
rt_program_pid=                  # the program rt_start_program started
rt_cli_timeout=60                # seconds one call of the program's command line may take
rt_pids=()                       # the caller's own background processes (rt_track_pid)
rt_cleanup_hooks=()              # functions rt_cleanup runs once brem-tunneld is gone (lib/resolved.sh's)
rt_fail_prefix="FAIL: "          # how fail starts its line
rt_fail_logs=()                  # further logs whose tails fail shows
rt_keep_work=${BREM_E2E_KEEP:-}  # when set, the exit trap keeps $work and says where it is
rt_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Why the real tunnel cannot run here, or nothing when it can. Tries a scratch namespace,
# since some sandboxes refuse them even to root. Further programs a test needs may follow, each
# as NAME or NAME=DEBIAN_PACKAGE.
rt_unavailable_reason() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; return; }
  [ -c /dev/net/tun ] || { echo "needs /dev/net/tun for userspace WireGuard"; return; }
  local program need
  for program in ip wg wireguard-go ping curl setpriv useradd; do
    command -v "$program" >/dev/null || { echo "needs $program (Debian: iproute2, wireguard-tools, wireguard-go, iputils-ping, curl, util-linux, passwd)"; return; }
  done
  local probe="bremrtprobe$rt_tag"
  if ! ip netns add "$probe" 2>/dev/null; then echo "\`ip netns add\` is refused here"; return; fi
  ip netns del "$probe" 2>/dev/null || true
  for need in "$@"; do
    program=${need%%=*}
    command -v "$program" >/dev/null && continue
    if [ "$program" = "$need" ]; then echo "needs $program"; else echo "needs $program (Debian: ${need#*=})"; fi
    return
  done
}

# Ends the test as skipped (exit code 77) with the reason: $1 names the test, $2 is the reason.
rt_skip() {
  echo "SKIP: $1 $2 (run it as root on a machine with network namespaces)"
  exit 77
}

# Skips the test named $1 unless the real tunnel and the further programs it needs ($2...,
# as for rt_unavailable_reason) are there.
rt_require() {
  local test=$1 reason
  shift
  reason=$(rt_unavailable_reason "$@")
  [ -z "$reason" ] || rt_skip "$test" "$reason"
}

# The start of a test script: a private $work, the clean-up installed for every way out, and
# the test (named $1) skipped unless the real tunnel and the further programs it needs ($2...)
# are there.
rt_begin() {
  work=$(mktemp -d)
  rt_clean_up_on_exit
  rt_require "$@"
}

# Installs the clean-up for every way out: rt_cleanup, then $work removed (or kept, see
# $rt_keep_work). An interrupt or TERM ends the script with $1 (default 1).
rt_clean_up_on_exit() {
  trap rt_on_exit EXIT
  # shellcheck disable=SC2064  # the code is fixed here, on purpose
  trap "exit ${1:-1}" INT TERM
}

rt_on_exit() {
  rt_cleanup
  if [ -n "$rt_keep_work" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

# Gives background processes the caller started to the clean-up, which kills them.
rt_track_pid() { rt_pids+=("$@"); }

# Takes one back from the clean-up, once it has ended and been waited for.
rt_untrack_pid() {
  local kept=() other
  for other in "${rt_pids[@]}"; do [ "$other" = "$1" ] || kept+=("$other"); done
  rt_pids=("${kept[@]}")
}

# Ends one of them now with signal $2 (default TERM) and waits for it.
rt_end_pid() {
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  rt_untrack_pid "$1"
}

# Runs a command every 0.1 s until it succeeds, for at most $1 seconds (a whole number);
# returns 1 when it never did.
rt_wait_until() {
  local tries=$(( $1 * 10 )) _
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

rt_in_server() { ip netns exec "$rt_ns_server" "$@"; }
rt_in_client() { ip netns exec "$rt_ns_client" "$@"; }

# Makes the program's account and the service's group; sets rt_as_user.
rt_setup_user() {
  groupadd --system "$rt_group"
  rt_user_made=1
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --gid "$rt_group" "$rt_user"
  local uid gid
  uid=$(id -u "$rt_user")
  gid=$(getent group "$rt_group" | cut -d: -f3)
  rt_as_user=(setpriv "--reuid=$uid" "--regid=$gid" "--groups=$gid" --inh-caps=-all --)
  # The account reaches its home and the service's socket below $work, and nothing else of it.
  chmod 0711 "$work"
}

# Builds both namespaces and the link between them; the client's default route points at the
# server, as a home router would be.
rt_setup_namespaces() {
  [ -n "$rt_user_made" ] || rt_setup_user
  ip netns add "$rt_ns_server"
  rt_namespaces_made=1
  ip netns add "$rt_ns_client"
  local ns
  for ns in "$rt_ns_server" "$rt_ns_client"; do
    # Without IPv6 no link-local routes turn up a while after a link comes up, so two
    # snapshots differ only by what the tunnel service did.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set lo up
  done
  ip link add "$rt_veth_server" netns "$rt_ns_server" type veth peer name "$rt_veth_client" netns "$rt_ns_client"
  ip -n "$rt_ns_server" address add "$rt_server_address/24" dev "$rt_veth_server"
  ip -n "$rt_ns_server" link set "$rt_veth_server" up
  ip -n "$rt_ns_server" address add "$rt_service_address/32" dev lo
  ip -n "$rt_ns_client" address add "$rt_client_address/24" dev "$rt_veth_client"
  ip -n "$rt_ns_client" link set "$rt_veth_client" up
  ip -n "$rt_ns_client" route add default via "$rt_server_address"
  local _
  for _ in $(seq 1 100); do
    ip -n "$rt_ns_client" -o link show "$rt_veth_client" | grep -q 'state UP' && return 0
    sleep 0.05
  done
  echo "the veth link did not come up" >&2
  return 1
}

# A second link between the namespaces, as a machine's Ethernet beside its Wi-Fi: up on the
# server's side, down and without an address on the client's until a test moves over to it.
# It goes away with the namespaces.
rt_add_second_link() {
  ip link add "$rt_veth_server2" netns "$rt_ns_server" type veth peer name "$rt_veth_client2" netns "$rt_ns_client"
  ip -n "$rt_ns_server" address add "$rt_server_address2/24" dev "$rt_veth_server2"
  ip -n "$rt_ns_server" link set "$rt_veth_server2" up
}

# Starts the service in the server namespace as the WireGuard server, with one entitled account
# ($1:$2) and any further flags; sets rt_service_pid and base.
rt_start_service() {
  local email=$1 password=$2
  shift 2
  # Started with ip directly (not through a function) so that $! is the service itself.
  ip netns exec "$rt_ns_server" "$devservice" --listen "$rt_service_address:0" --request-log "$work/requests.jsonl" \
    --create-account "$email:$password" --entitle-all --wireguard "$rt_wg_server" --wg-pool "$rt_pool" \
    --wg-listen-port "$rt_wg_port" --wg-endpoint "$rt_server_address:$rt_wg_port" "$@" \
    >"$work/service.out" 2>"$work/service.err" &
  rt_service_pid=$!
  local port= _
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/service.out" | head -1)
    [ -n "$port" ] && break
    kill -0 "$rt_service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    cat "$work/service.err" >&2
    echo "the local service did not start" >&2
    return 1
  fi
  base="http://$rt_service_address:$port"
}

# Serves $rt_service_name from a DNS server in the server namespace and points the client
# namespace's resolver at it (ip netns exec mounts /etc/netns/NAME/resolv.conf over
# /etc/resolv.conf), then makes $base use the name. The service must be running.
rt_serve_service_name() {
  ip -n "$rt_ns_server" address add "$rt_dns_address/32" dev lo
  rt_in_server python3 "$rt_lib/dns_server.py" "$rt_dns_address" \
    "$rt_service_name=$rt_service_address" >"$work/dns.out" 2>"$work/dns.err" &
  rt_netns_etc="/etc/netns/$rt_ns_client"
  mkdir -p "$rt_netns_etc"
  printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$rt_dns_address" >"$rt_netns_etc/resolv.conf"
  local _
  for _ in $(seq 1 50); do
    rt_in_client getent hosts "$rt_service_name" >/dev/null 2>&1 && break
    sleep 0.1
  done
  rt_in_client getent hosts "$rt_service_name" >/dev/null || { cat "$work/dns.err" >&2; return 1; }
  base="http://$rt_service_name:${base##*:}"
}

# Stops the service with the given signal (default TERM) and waits for it.
rt_stop_service() {
  [ -n "$rt_service_pid" ] || return 0
  kill "-${1:-TERM}" "$rt_service_pid" 2>/dev/null || true
  wait "$rt_service_pid" 2>/dev/null || true
  rt_service_pid=
}

# Starts brem-tunneld in the client namespace with a private socket and state file; DNS goes to
# a private resolv.conf copy so /etc is never touched. Extra flags follow.
rt_start_tunneld() {
  mkdir -p "$work/tunneld"
  [ -f "$work/resolv.conf" ] || printf 'nameserver 198.18.78.53\n' >"$work/resolv.conf"
  local runner=(ip netns exec "$rt_ns_client")
  [ ${#rt_tunneld_runner[@]} -eq 0 ] || runner=("${rt_tunneld_runner[@]}")
  "${runner[@]}" "$tunneld" --socket "$work/tunneld/tunneld.sock" --state-file "$work/tunneld/tunneld.state" \
    --interface "$rt_wg_client" --userspace --dns file --resolv-conf "$work/resolv.conf" --no-polkit \
    --group "$rt_group" "$@" 2>"$work/tunneld.err" &
  rt_tunneld_pid=$!
  local _
  for _ in $(seq 1 100); do
    [ -S "$work/tunneld/tunneld.sock" ] && return 0
    kill -0 "$rt_tunneld_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/tunneld.err" >&2
  echo "brem-tunneld did not start" >&2
  return 1
}

# Stops brem-tunneld with the given signal (default TERM) and waits for it.
rt_stop_tunneld() {
  [ -n "$rt_tunneld_pid" ] || return 0
  kill "-${1:-TERM}" "$rt_tunneld_pid" 2>/dev/null || true
  wait "$rt_tunneld_pid" 2>/dev/null || true
  rt_tunneld_pid=
  rm -f "$work/tunneld/tunneld.sock"
}

# Exports what the program needs to reach the service and the tunnel service, offscreen, on
# the real (linux) tunnel layer. XDG folders go below $1 (default $work/home).
rt_program_environment() {
  local home=${1:-$work/home}
  export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" \
    XDG_CACHE_HOME="$home/cache" HOME="$home"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
  [ -z "$rt_user_made" ] || chown -R "$rt_user:$rt_group" "$home"
  export BREM_API_BASE_URL="$base" BREM_WEB_BASE_URL="$base" BREM_IDENTITY_TOOLKIT_URL="$base/identitytoolkit/v1" \
    BREM_SECURE_TOKEN_URL="$base/securetoken" BREM_IP_ECHO_URL="$base/ip-echo" BREM_TRACE_URL="$base/cdn-cgi/trace" \
    QT_QPA_PLATFORM=offscreen BREM_PLATFORM=linux BREM_TUNNELD_SOCKET="$work/tunneld/tunneld.sock" \
    BREM_TUNNELD_PATH="$tunneld" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}

# The program's command line, as its user in the client namespace, against the running
# program ($rt_cli_timeout seconds at the most).
rt_cli() { timeout "$rt_cli_timeout" ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" "$@"; }

# Runs the program's self-check as its user in the client namespace, signed in as $1 with the
# password $2, its output into $3; prints its exit code, which is the caller's to judge.
rt_self_check() {
  local code=0
  ZORIVER_SMOKE_TEST=1 ZORIVER_SMOKE_EMAIL="$1" ZORIVER_SMOKE_PASSWORD="$2" \
    timeout 120 ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" >"$3" 2>&1 || code=$?
  echo "$code"
}

# Signs the program in as $1 with the password $2 through its self-check, as a new user's first
# run: the session stays stored for the program started next, and the self-check's connect
# and disconnect have run once. Fails unless it passes; its output is $work/program-smoke.log.
rt_sign_in() {
  local code
  code=$(rt_self_check "$1" "$2" "$work/program-smoke.log")
  [ "$code" -eq 0 ] || fail "the self-check ended with $code"
}

# Starts the program as its user in the client namespace (its output appended to
# $work/program-run.log) and returns once it answers its command line; sets rt_program_pid.
rt_start_program() {
  # Started with ip directly (not through a function) so that $! is the program itself.
  ip netns exec "$rt_ns_client" "${rt_as_user[@]}" "$program" >>"$work/program-run.log" 2>&1 &
  rt_program_pid=$!
  local _
  for _ in $(seq 1 200); do
    rt_cli status >/dev/null 2>&1 && return 0
    kill -0 "$rt_program_pid" 2>/dev/null || fail "the program ended"
    sleep 0.1
  done
  fail "the program did not answer its command line"
}

# Asks the program to quit and waits up to 30 s for it to end. One that has not ended by then
# is killed, and the call returns 1, for the callers that count that as a fault.
rt_quit_program() {
  [ -n "$rt_program_pid" ] || return 0
  rt_cli quit >/dev/null 2>&1 || true
  timeout 30 tail --pid="$rt_program_pid" -f /dev/null || true
  local ended=0
  if kill -0 "$rt_program_pid" 2>/dev/null; then
    ended=1
    kill -KILL "$rt_program_pid" 2>/dev/null || true
  fi
  wait "$rt_program_pid" 2>/dev/null || true
  rt_program_pid=
  return "$ended"
}

# Connects from the command line to region $1 (default europe-west3). A program just started
# answers "busy" while it finishes its start (the stored session), so that is asked again. A
# failure's answer goes to standard error.
rt_connect() {
  local out _
  for _ in $(seq 1 50); do
    out=$(rt_cli connect "${1:-europe-west3}" 2>&1) && return 0
    grep -q 'busy' <<<"$out" || break
    sleep 0.2
  done
  echo "$out" >&2
  return 1
}

# Sets the program's on/off setting $1 to $2 ("on" or "off") in its settings file, which it
# reads when it starts; a self-check has written the file.
rt_set_program_setting() {
  local settings
  settings=$(find "$XDG_CONFIG_HOME" -name client-settings.json | head -1)
  [ -n "$settings" ] || fail "no settings file after the sign-in"
  python3 - "$settings" "$1" "$2" <<'PY'
import json, sys
path, key, on = sys.argv[1], sys.argv[2], sys.argv[3] == "on"
with open(path) as f:
    data = json.load(f)
data[key] = on
with open(path, "w") as f:
    json.dump(data, f)
PY
}

# Whether the program's `--json status` holds $1 (a grep pattern).
rt_status_has() { grep -q -- "$1" <<<"$(rt_cli --json status 2>/dev/null)"; }

# brem-tunneld asked directly on its socket, one key=value an argument (lib/relay_tools.py).
rt_tunneld_ask() { python3 "$rt_lib/relay_tools.py" ask "$work/tunneld/tunneld.sock" "$@"; }

# One field of brem-tunneld's status; whether the field $1 reads $2.
rt_tunneld_field() { rt_tunneld_ask status=1 | sed -n "s/^$1=//p"; }
rt_tunneld_field_is() { [ "$(rt_tunneld_field "$1")" = "$2" ]; }

# brem-tunneld's firewall table in the client namespace; empty when it has none.
rt_our_table() { rt_in_client nft list table inet brem_vpn 2>/dev/null; }

# What a tunnel may change in the client namespace and must give back exactly.
rt_snapshot() {
  rt_in_client ip rule
  rt_in_client ip route show table all
  rt_in_client ip -o link
  cat "$work/resolv.conf"
  rt_in_client cat /proc/sys/net/ipv4/conf/all/src_valid_mark
}

# Whether the WireGuard interface $1 in the client namespace has completed a handshake.
rt_has_handshake() {
  rt_in_client wg show "$1" latest-handshakes 2>/dev/null | awk '$2 > 0 {found=1} END {exit !found}'
}

# Fails unless the client namespace is as the snapshot $1 shows; $2 names what would have
# left the changes.
rt_expect_snapshot() {
  local now
  now=$(rt_snapshot)
  [ "$now" = "$1" ] || fail "$2 left changes behind: $(diff <(echo "$1") <(echo "$now"))"
}

# The address the service sees for a request from the client namespace.
rt_echo_address() {
  rt_in_client curl -sS --max-time 5 "$base/ip-echo"
}

# Removes every process, namespace and engine socket this run made. Safe to call twice.
rt_cleanup() {
  set +e
  local pid hook
  for pid in "${rt_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rt_pids=()
  if [ -n "$rt_program_pid" ]; then
    kill -KILL "$rt_program_pid" 2>/dev/null
    wait "$rt_program_pid" 2>/dev/null
    rt_program_pid=
  fi
  rt_stop_tunneld KILL
  for hook in "${rt_cleanup_hooks[@]}"; do "$hook"; done
  # A service that keeps connections alive would wait them out on TERM; nothing of it is kept.
  rt_stop_service KILL
  if [ -n "$rt_namespaces_made" ]; then
    local ns
    for ns in "$rt_ns_client" "$rt_ns_server"; do
      # Whatever still runs inside (a program or an engine a killed parent left) is ours.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    done
    rt_namespaces_made=
  fi
  rm -f "/var/run/wireguard/$rt_wg_server.sock" "/var/run/wireguard/$rt_wg_client.sock"
  if [ -n "$rt_user_made" ]; then
    pkill -KILL -u "$rt_user" 2>/dev/null || true
    userdel "$rt_user" 2>/dev/null || true
    groupdel "$rt_group" 2>/dev/null || true
    rt_user_made=
  fi
  if [ -n "$rt_netns_etc" ]; then
    rm -rf "$rt_netns_etc"
    rmdir /etc/netns 2>/dev/null || true
    rt_netns_etc=
  fi
}

# Ends a test with its reason and the tails of the logs a script keeps in "$work" (and of
# $rt_fail_logs).
fail() {
  echo "$rt_fail_prefix$*" >&2
  local log
  for log in "$work"/program*.log "$work/tunneld.err" "$work/service.err" "${rt_fail_logs[@]}"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -40 "$log" >&2; }
  done
  exit 1
}

# The configuration of a private dbus-daemon listening at $1 (a D-Bus address) that lets anyone
# own, send and receive anything: the checks a test exercises are the services' own (resolved
# asks who calls, brem-tunneld who owns logind's name), not the bus's. $2 "system" gives it the
# system bus's type.
rt_open_bus_config() {
  cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
${2:+  <type>$2</type>
}  <listen>$1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
}

# Figures of a process: its CPU clock ticks so far (user + system, all threads) and its
# resident memory in KiB.
rt_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rt_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The median of the numbers on standard input, one a line; "-" when there are none.
rt_median() {
  sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

# For the bench scripts: points $devservice, $program and $tunneld at the programs of the build
# folder $1 (relative to the current folder).
rt_use_build() {
  devservice="$PWD/$1/bin/brem-devservice"
  program="$PWD/$1/bin/brem-vpn"
  tunneld="$PWD/$1/bin/brem-tunneld"
}

# Exits unless every file named is an executable, built.
rt_require_built() {
  local file
  for file in "$@"; do
    [ -x "$file" ] || { echo "missing $file (build it first)" >&2; exit 1; }
  done
}

# The start of a bench script that runs the program, the service and brem-tunneld of the build
# folder $2 on the real tunnel: names it $1 in its messages, makes $work with its clean-up, and
# exits 77 where the real tunnel cannot run.
rt_bench_begin() {
  rt_fail_prefix="$1: "
  rt_use_build "$2"
  rt_require_built "$devservice" "$program" "$tunneld"
  work=$(mktemp -d)
  rt_clean_up_on_exit 130
  local reason
  reason=$(rt_unavailable_reason)
  [ -z "$reason" ] || { echo "$1: $reason" >&2; exit 77; }
}
