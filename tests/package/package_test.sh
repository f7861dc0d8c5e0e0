#!/usr/bin/env bash
# The Debian package on this machine: builds it (scripts/package) or takes BREM_PACKAGE_DEB,
# installs it with apt, checks what it installed (files, unit, group, desktop and AppStream
# metadata, the scheme handler, the program's version, the service's protocol version), then
# purges it and checks that nothing of it is left but the brem-vpn group, which Debian's
# practice keeps. Needs root and apt; exits 77 (skipped) with a message otherwise, and when
# brem-vpn is already installed here (it would be purged). Slow: it builds a release tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the package test installs a package and needs root"
command -v apt-get >/dev/null && command -v dpkg >/dev/null || skip "not a Debian system (no apt-get/dpkg)"
if dpkg-query -W -f='${Status}' brem-vpn 2>/dev/null | grep -q "ok installed"; then
  skip "brem-vpn is installed on this machine; the test would remove it"
fi

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}

tools=(desktop-file-utils appstream xdg-utils python3 iproute2)
missing=()
for package in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

deb=${BREM_PACKAGE_DEB:-}
if [ -z "$deb" ]; then
  deb=$(scripts/package | tail -n 1)
fi
[ -f "$deb" ] || { echo "no package at '$deb'"; exit 1; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

scratch=$(mktemp -d)
namespace="bremPkg$$"
service_pid=""
cleanup() {
  set +e
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  ip netns del "$namespace" 2>/dev/null
  if dpkg-query -W -f='${Status}' brem-vpn 2>/dev/null | grep -q "ok installed\|config-files"; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq brem-vpn >/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== installing $deb"
# Recommends (wireguard-go, polkitd) stay out: the test checks the package, not them.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb"
dpkg -L brem-vpn | sort >"$scratch/files"

unit=$(grep -E '/systemd/system/brem-tunneld\.service$' "$scratch/files" | head -n 1)
libdir=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for path in /usr/bin/brem-vpn /usr/libexec/brem-vpn/brem-tunneld "/usr/lib/$libdir/brem-vpn/libbrem-app.so" "/usr/lib/$libdir/brem-vpn/brem-vpn-app.so" \
  /usr/share/applications/brem-vpn.desktop /usr/share/metainfo/org.bremvpn.BremVPN.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/brem-vpn.svg /usr/share/icons/hicolor/48x48/apps/brem-vpn.png \
  /usr/share/icons/hicolor/256x256/apps/brem-vpn.png /usr/share/polkit-1/actions/org.bremvpn.tunnel.policy \
  /usr/lib/sysusers.d/brem-vpn.conf /usr/share/man/man1/brem-vpn.1.gz /usr/share/man/man8/brem-tunneld.8.gz \
  /usr/share/doc/brem-vpn/copyright /usr/lib/NetworkManager/conf.d/90-brem-vpn.conf "$unit"; do
  check "installed: $path" test -e "$path"
done
# The snippet names the interface the service makes (its default, which the unit keeps).
check "NetworkManager leaves brem0 alone" \
  grep -qx 'unmanaged-devices+=interface-name:brem0;interface-name:bremprobe0' /usr/lib/NetworkManager/conf.d/90-brem-vpn.conf
check "no file of the package names the build tree" \
  bash -c "! grep -rlF -e '$repo' -e 'build-deb' /usr/bin/brem-vpn /usr/libexec/brem-vpn $unit \
    /usr/share/applications/brem-vpn.desktop /usr/lib/$libdir/brem-vpn"
check "the program's libraries all resolve" bash -c "! ldd /usr/bin/brem-vpn /usr/lib/$libdir/brem-vpn/brem-vpn-app.so | grep -q 'not found'"
# libcurl is loaded on the first request, not linked, so the package must ask for it by name.
check "the package depends on libcurl, which it loads when first needed" bash -c \
  "dpkg-query -W -f='\${Depends}' brem-vpn | grep -q 'libcurl4' && ! ldd /usr/lib/$libdir/brem-vpn/brem-vpn-app.so | grep -q libcurl"
# The globe reads its map from the client library's resources (the build takes it from
# xplanet-images); without it the globe is a bare sphere. rcc stores resource names in UTF-16BE.
check "the globe's map is in the installed client library" bash -c \
  "LC_ALL=C grep -qaP '\\x00e\\x00a\\x00r\\x00t\\x00h\\x00_\\x00a\\x00t\\x00m\\x00o\\x00s\\x00_\\x002\\x000\\x004\\x008\\x00\\.\\x00j\\x00p\\x00g' /usr/lib/$libdir/brem-vpn/libbrem-app.so"
check "the brem-vpn group exists" bash -c "getent group brem-vpn >/dev/null"
version=$(/usr/bin/brem-vpn --version)
check "brem-vpn --version ($version)" grep -qE '^brem-vpn [0-9]+\.[0-9]+\.[0-9]+' <<<"$version"
# Commands never load the application; starting it does, from the private folder. It is up
# once its instance socket takes a command: `quit` then ends it.
check "the installed application loads, starts and quits" env QT_QPA_PLATFORM=offscreen BREM_PLATFORM=simulated \
  XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch" \
  timeout 60 bash -c '/usr/bin/brem-vpn & app=$!
    for _ in $(seq 200); do sleep 0.1; /usr/bin/brem-vpn quit >/dev/null 2>&1 && break; done
    wait $app'
if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze verify" systemd-analyze verify --man=no "$unit"
else
  echo "skip  systemd-analyze verify (systemd-analyze not installed)"
fi
check "desktop-file-validate" desktop-file-validate /usr/share/applications/brem-vpn.desktop
check "appstreamcli validate" appstreamcli validate --no-net /usr/share/metainfo/org.bremvpn.BremVPN.metainfo.xml
handler=$(env -i PATH="$PATH" HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_DATA_DIRS=/usr/share xdg-mime query default x-scheme-handler/zoriver)
check "the desktop knows the zoriver:// handler ($handler)" test "$handler" = brem-vpn.desktop

# The service answers its protocol version. Under systemd the package started it; elsewhere it
# runs here by hand, in a network namespace of its own so its kernel probe touches nothing else,
# with the unit's capability bounding set.
ask_version() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"version=1\n\n")
data = b""
while not data.endswith(b"\n\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print(data.decode())
PY
}
if [ -d /run/systemd/system ] && systemctl is-active --quiet brem-tunneld; then
  socket=/run/brem-vpn/tunneld.sock
else
  ip netns add "$namespace"
  socket="$scratch/run/tunneld.sock"
  # With only the capabilities the unit leaves it, so a missing one shows here too.
  ip netns exec "$namespace" setpriv --bounding-set=-all,+net_admin,+chown \
    /usr/libexec/brem-vpn/brem-tunneld --socket "$socket" \
    --state-file "$scratch/run/tunneld.state" --no-polkit --dns none 2>"$scratch/tunneld.log" &
  service_pid=$!
  for _ in $(seq 1 100); do
    [ -S "$socket" ] && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
fi
answer=$(ask_version "$socket" 2>&1 || true)
check "the service answers its protocol version" grep -q '^protocol_version=2$' <<<"$answer" ||
  { echo "$answer"; cat "$scratch/tunneld.log" 2>/dev/null; }
if [ -n "$service_pid" ]; then
  kill "$service_pid"
  wait "$service_pid" || true
  service_pid=""
  ip netns del "$namespace"
fi

echo "== purging"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq brem-vpn >/dev/null
check "dpkg no longer knows brem-vpn" bash -c "! dpkg-query -W -f='\${Status}' brem-vpn 2>/dev/null | grep -q ."
left=()
while read -r path; do
  [ -d "$path" ] && continue
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done <"$scratch/files"
check "no installed file is left (${left[*]:-none})" test ${#left[@]} -eq 0
for folder in /usr/libexec/brem-vpn "/usr/lib/$libdir/brem-vpn" /usr/share/doc/brem-vpn /run/brem-vpn /var/lib/brem-vpn; do
  check "no folder left: $folder" test ! -e "$folder"
done
check "no unit link is left" bash -c "! find /etc/systemd -name 'brem-tunneld*' | grep -q ."
check "the group stays (kept by Debian practice)" bash -c "getent group brem-vpn >/dev/null"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "package test passed"
