#pragma once
// The relay endpoint of the TCP transport, "host:port" or "[IPv6]:port", as the client sends
// it. It is outside input and later reaches the resolver, so it is checked strictly here:
// the host is an IPv4 address, a bracketed IPv6 address or a DNS name (letters, digits and
// hyphens in dot-separated labels of 1-63 characters, 253 at most, the last label not all
// digits), and the port a decimal number from 1 to 65535. Pure; no resolution.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brem::relay {

struct RelayEndpoint {
  std::string host;      // without brackets
  std::uint16_t port = 0;
  bool literal = false;  // an IP address, so no resolution is needed

  // "host:port", an IPv6 host in brackets.
  [[nodiscard]] std::string text() const;
};

// The endpoint, or nothing with `problem` (when given) saying why, quoting the input.
[[nodiscard]] std::optional<RelayEndpoint> parseRelayEndpoint(std::string_view text, std::string* problem = nullptr);

}  // namespace brem::relay
