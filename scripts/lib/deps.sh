# Installs the Debian packages the build and the tests need, only those that are missing.
# Sourced by scripts/test and scripts/demo.
BREM_DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-qpa-plugins python3
  libsecret-1-dev gnome-keyring dbus libglib2.0-bin
  xplanet-images fonts-noto-color-emoji
  wireguard-go wireguard-tools iproute2 iputils-ping curl nftables tcpdump passwd util-linux procps libsystemd-shared
  nodejs npm
  weston qt6-wayland python3-dbus python3-gi at-spi2-core
  libsystemd-dev
)

brem_install_deps() {
  local missing=()
  local package
  for package in "${BREM_DEBIAN_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  # npm may come with node from elsewhere; only ask Debian for it when neither is usable.
  if command -v npm >/dev/null 2>&1; then
    local kept=()
    for package in "${missing[@]}"; do
      [ "$package" = npm ] || [ "$package" = nodejs ] || kept+=("$package")
    done
    missing=("${kept[@]}")
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
