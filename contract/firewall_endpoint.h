#pragma once
// An endpoint the service's firewall lets through: protocol, literal address and port. Its
// text form travels in start requests and in the service's state, so both sides parse it the
// same strict way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/ip_prefix.h"

namespace brem::tunneld {

struct FirewallEndpoint {
  enum class Protocol { udp, tcp };
  Protocol protocol = Protocol::udp;
  IpAddress address;
  std::uint16_t port = 0;

  // "udp:192.0.2.1:51820", "tcp:[2001:db8::1]:443".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const FirewallEndpoint&, const FirewallEndpoint&) = default;
};

// Parses the text form above (port 1-65535, literal address only).
[[nodiscard]] std::optional<FirewallEndpoint> parseFirewallEndpoint(std::string_view text);
// "address:port" / "[v6]:port" with the protocol given (a resolved WireGuard endpoint).
[[nodiscard]] std::optional<FirewallEndpoint> parseHostPort(std::string_view text, FirewallEndpoint::Protocol protocol);

}  // namespace brem::tunneld
