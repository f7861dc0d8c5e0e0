# shellcheck shell=bash
# Debian's systemd-resolved inside the real tunnel's client namespace, without systemd as PID 1
# and without installing it: installing the package points /etc/resolv.conf at a stub that only
# works while resolved runs, which would cut a machine that does not run it (CI) off from names.
# So the package is fetched with `apt-get download` (kept in $rs_cache) and unpacked into a
# folder of its own; its binaries use the installed systemd's libsystemd-shared, so the package
# of the installed version is taken (or, when the archive no longer has that, the candidate
# together with its own libsystemd-shared).
#
# Everything runs in one private mount namespace inside the client namespace, held open by a
# sleeping process ($rs_holder_pid) that the other processes join with nsenter:
#   /run            a private tmpfs: the system bus socket (/run/dbus/system_bus_socket) and
#                   resolved's /run/systemd/resolve, where brem-tunneld's detection looks
#   /etc/resolv.conf resolved's stub (127.0.0.53), as the package would have pointed it
#   /usr/bin        the host's with the package's resolvectl laid over it (overlayfs)
# A private dbus-daemon serves that bus, and resolved runs as systemd runs it: an account of
# its own (made for the run, removed with it) with the unit's ambient capabilities. Run as root
# it would look for the account "systemd-resolve", which only the package's installation makes.
#
# Sourced after real_tunnel.sh, whose rt_cleanup runs rs_cleanup once brem-tunneld is gone and
# before the namespaces go (which would end the processes anyway).

rs_cache=${BREM_DEB_CACHE:-/var/cache/brem-vpn-e2e}
rs_root=                 # the unpacked package
rs_library_path=         # LD_LIBRARY_PATH when libsystemd-shared had to be unpacked too
rs_env=()                # what runs the package's programs with that library
rs_holder_pid=
rs_bus_pid=
rs_resolved_pid=
rs_user="bremr$rt_tag"   # resolved's account
rs_user_made=
rt_cleanup_hooks+=(rs_cleanup)

rs_in() { nsenter -t "$rs_holder_pid" -m -n "$@"; }
rs_resolvectl() { rs_in "${rs_env[@]}" resolvectl "$@"; }

# Why resolved cannot run here, or nothing when it can (rs_fetch still has to get the package).
rs_unavailable_reason() {
  local program
  for program in dbus-daemon nsenter unshare setpriv apt-get dpkg-deb getent; do
    command -v "$program" >/dev/null || { echo "needs $program (Debian: dbus-daemon, util-linux, apt, dpkg, libc-bin)"; return; }
  done
  grep -qw overlay /proc/filesystems 2>/dev/null || modprobe overlay 2>/dev/null || true
  grep -qw overlay /proc/filesystems 2>/dev/null || echo "needs overlayfs to lay resolvectl into /usr/bin privately"
}

# Downloads (once) and unpacks the package into $rs_root; on failure $rs_cache/fetch.log says why.
rs_fetch() {
  local version
  version=$(dpkg-query -W -f='${Version}' libsystemd-shared 2>/dev/null) || return 1
  [ -n "$version" ] || return 1
  rs_root="$rs_cache/systemd-resolved-$version"
  [ -x "$rs_root/lib/systemd/systemd-resolved" ] && { rs_find_library "$version"; return 0; }
  mkdir -p "$rs_cache"
  local unpack
  unpack=$(mktemp -d "$rs_cache/unpack.XXXXXX")
  (
    cd "$unpack"
    # The archive may have moved on from the installed version; then the candidate and its
    # own libsystemd-shared go together.
    if ! apt-get download "systemd-resolved=$version"; then
      apt-get update -qq || true
      if ! apt-get download "systemd-resolved=$version"; then
        apt-get download systemd-resolved libsystemd-shared || exit 1
      fi
    fi
    for deb in ./*.deb; do dpkg-deb -x "$deb" root || exit 1; done
    cp ./*.deb root/
  ) >"$rs_cache/fetch.log" 2>&1 || { rm -rf "$unpack"; return 1; }
  rm -rf "$rs_root"
  mv "$unpack/root" "$rs_root"
  rm -rf "$unpack"
  rs_find_library "$version"
}

# Uses the unpacked libsystemd-shared when the package is not of the installed version.
rs_find_library() {
  local installed=$1 packaged
  packaged=$(dpkg-deb -f "$(ls "$rs_root"/systemd-resolved_*.deb | head -1)" Version 2>/dev/null)
  rs_library_path=
  rs_env=()
  if [ "$packaged" != "$installed" ]; then
    rs_library_path="$rs_root/usr/lib/x86_64-linux-gnu/systemd"
    [ -d "$rs_library_path" ] || rs_library_path=$(dirname "$(find "$rs_root" -name 'libsystemd-shared-*.so' | head -1)")
    rs_env=(env "LD_LIBRARY_PATH=$rs_library_path")
    echo "systemd-resolved $packaged with its own libsystemd-shared (installed: $installed)"
  fi
}

# Starts the bus and resolved in the client namespace. The namespaces must exist.
rs_start() {
  mkdir -p "$work/resolved"
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$rs_user"
  rs_user_made=1
  local uid gid
  uid=$(id -u "$rs_user")
  gid=$(id -g "$rs_user")
  # The systemd package's static stub file, which resolved recognises as one of its own
  # ("static" mode, as when /etc/resolv.conf links to it); any other file would be read as a
  # foreign one and its servers taken over.
  local stub=/usr/lib/systemd/resolv.conf
  if [ ! -f "$stub" ]; then
    stub="$work/resolved/resolv.conf"
    printf 'nameserver 127.0.0.53\noptions edns0 trust-ad\n' >"$stub"
  fi
  # A bus that lets everyone own and call anything: the privilege checks that matter here are
  # resolved's own (it asks the bus who calls and lets root change links).
  rt_open_bus_config unix:path=/run/dbus/system_bus_socket system >"$work/resolved/bus.conf"
  # ip netns exec already gives its command a mount namespace of its own (a slave of the
  # host's); the explicit private one makes sure nothing mounted here reaches the host.
  ip netns exec "$rt_ns_client" unshare --mount --propagation private bash -c '
    set -e
    mount -t tmpfs -o mode=0755 brem-run /run
    mkdir -p /run/dbus /run/systemd/resolve
    chown "$1:$2" /run/systemd/resolve
    mount --bind "$3" /etc/resolv.conf
    mount -t overlay brem-usr-bin -o "lowerdir=$4/usr/bin:/usr/bin" /usr/bin
    echo ready
    exec sleep infinity' rs-holder "$uid" "$gid" "$stub" "$rs_root" >"$work/resolved/holder.out" 2>&1 &
  rs_holder_pid=$!
  local _
  for _ in $(seq 1 100); do
    grep -q ready "$work/resolved/holder.out" 2>/dev/null && break
    kill -0 "$rs_holder_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q ready "$work/resolved/holder.out" || { cat "$work/resolved/holder.out" >&2; echo "the private mount namespace was not made" >&2; return 1; }

  # nsenter itself, not through a function, so that $! is the daemon.
  nsenter -t "$rs_holder_pid" -m -n dbus-daemon --config-file="$work/resolved/bus.conf" --nofork --nopidfile 2>"$work/resolved/bus.err" &
  rs_bus_pid=$!
  for _ in $(seq 1 100); do
    rs_in test -S /run/dbus/system_bus_socket && break
    sleep 0.05
  done
  rs_in test -S /run/dbus/system_bus_socket || { cat "$work/resolved/bus.err" >&2; echo "the private bus did not start" >&2; return 1; }

  local caps=+setpcap,+net_raw,+net_bind_service
  nsenter -t "$rs_holder_pid" -m -n setpriv "--reuid=$uid" "--regid=$gid" --clear-groups "--inh-caps=$caps" "--ambient-caps=$caps" \
    env ${rs_library_path:+"LD_LIBRARY_PATH=$rs_library_path"} SYSTEMD_LOG_LEVEL="${RS_LOG_LEVEL:-info}" \
    "$rs_root/lib/systemd/systemd-resolved" 2>"$work/resolved/resolved.err" &
  rs_resolved_pid=$!
  for _ in $(seq 1 100); do
    rs_in test -S /run/systemd/resolve/io.systemd.Resolve && rs_resolvectl status >/dev/null 2>&1 && return 0
    kill -0 "$rs_resolved_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/resolved/resolved.err" >&2
  echo "systemd-resolved did not start" >&2
  return 1
}

# resolved's CPU time so far, in clock ticks (user + system).
rs_cpu_ticks() { rt_cpu_ticks "$rs_resolved_pid"; }

rs_cleanup() {
  set +e
  local pid
  for pid in "$rs_resolved_pid" "$rs_bus_pid" "$rs_holder_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rs_resolved_pid= rs_bus_pid= rs_holder_pid=
  if [ -n "$rs_user_made" ]; then
    pkill -KILL -u "$rs_user" 2>/dev/null || true
    userdel "$rs_user" 2>/dev/null || true
    groupdel "$rs_user" 2>/dev/null || true
    rs_user_made=
  fi
}
