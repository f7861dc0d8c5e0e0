# shellcheck shell=bash
# Shared by the real-tunnel test and the demo: two network namespaces joined by a veth pair,
# the local service as a WireGuard server in one ("server"), brem-tunneld in the other
# ("client", where the program runs too). Sourced; needs bash.
#
# The caller sets $work (a private temp folder), $devservice and $tunneld, calls rt_cleanup from
# its EXIT trap, and may set $rt_tag to tell its names apart from another run's.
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

# Why the real tunnel cannot run here, or nothing when it can. Tries a scratch namespace,
# since some sandboxes refuse them even to root.
rt_unavailable_reason() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; return; }
  [ -c /dev/net/tun ] || { echo "needs /dev/net/tun for userspace WireGuard"; return; }
  local program
  for program in ip wg wireguard-go ping curl setpriv useradd; do
    command -v "$program" >/dev/null || { echo "needs $program (Debian: iproute2, wireguard-tools, wireguard-go, iputils-ping, curl, util-linux, passwd)"; return; }
  done
  local probe="bremrtprobe$rt_tag"
  if ! ip netns add "$probe" 2>/dev/null; then echo "\`ip netns add\` is refused here"; return; fi
  ip netns del "$probe" 2>/dev/null || true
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
  rt_in_server python3 "$(dirname "${BASH_SOURCE[0]}")/dns_server.py" "$rt_dns_address" \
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

rt_stop_service() {
  [ -n "$rt_service_pid" ] || return 0
  kill "$rt_service_pid" 2>/dev/null || true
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

# What a tunnel may change in the client namespace and must give back exactly.
rt_snapshot() {
  rt_in_client ip rule
  rt_in_client ip route show table all
  rt_in_client ip -o link
  cat "$work/resolv.conf"
  rt_in_client cat /proc/sys/net/ipv4/conf/all/src_valid_mark
}

# The address the service sees for a request from the client namespace.
rt_echo_address() {
  rt_in_client curl -sS --max-time 5 "$base/ip-echo"
}

# Removes every process, namespace and engine socket this run made. Safe to call twice.
rt_cleanup() {
  set +e
  rt_stop_tunneld KILL
  rt_stop_service
  if [ -n "$rt_namespaces_made" ]; then
    local ns pid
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

# Ends a test with its reason and the tails of the logs a script keeps in "$work".
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/program*.log "$work/tunneld.err" "$work/service.err"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -40 "$log" >&2; }
  done
  exit 1
}
