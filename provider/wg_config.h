#pragma once
// The WireGuard configuration text the client hands the tunnel service, parsed strictly.
//
// The text comes from an unprivileged process and is applied by a privileged one, so only the
// keys the client writes are accepted, each value is validated, and everything else is refused:
// the hook keys (PreUp, PostUp, PreDown, PostDown) would run commands as root, Table, FwMark
// and SaveConfig would change what the service does to the routing and to files, and a second
// peer has no place in a one-peer client.
//
//   [Interface]  PrivateKey (required), Address (required, list), DNS (list), MTU
//   [Peer]       PublicKey (required), PresharedKey, Endpoint (required), AllowedIPs
//                (required, list), PersistentKeepalive
//
// Keys are matched without regard to letter case, as wg-quick does; list keys may repeat and
// add up, every other key appears once. Comments start with "#".
//
// Failure: `parseWgConfig` throws WgConfigError whose message names the line number and
// quotes the line, except that a key's value is never quoted: a line whose value could be key
// material is shown with "(hidden)" in its place.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "contract/ip_prefix.h"

namespace brem::tunneld {

using WireGuardKey = std::array<std::uint8_t, 32>;

class WgConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WgEndpoint {
  // A literal address or a host name; resolution is the engine's business.
  std::string host;
  std::uint16_t port = 0;
  // "host:port", with brackets around an IPv6 literal.
  [[nodiscard]] std::string text() const;
};

struct WgConfig {
  inline static constexpr std::size_t kMaximumTextSize = 16 * 1024;

  WgConfig() = default;
  WgConfig(const WgConfig&) = default;
  WgConfig(WgConfig&&) = default;
  WgConfig& operator=(const WgConfig&) = default;
  WgConfig& operator=(WgConfig&&) = default;
  // The keys do not outlive the configuration in freed memory.
  ~WgConfig() { wipeSecrets(); }
  void wipeSecrets();

  WireGuardKey privateKey{};
  std::vector<IpPrefix> addresses;
  std::vector<IpAddress> dns;
  std::optional<int> mtu;

  WireGuardKey peerPublicKey{};
  std::optional<WireGuardKey> presharedKey;
  WgEndpoint endpoint;
  std::vector<IpPrefix> allowedIps;
  std::optional<int> persistentKeepalive;
};

[[nodiscard]] WgConfig parseWgConfig(std::string_view text);

// Base64 of exactly 32 bytes (44 characters, one "=" of padding, canonical last character).
[[nodiscard]] std::optional<WireGuardKey> parseWireGuardKey(std::string_view base64);
[[nodiscard]] std::string wireGuardKeyHex(const WireGuardKey& key);
[[nodiscard]] std::string wireGuardKeyBase64(const WireGuardKey& key);

}  // namespace brem::tunneld
