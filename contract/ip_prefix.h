#pragma once
// Addresses and prefixes of IPv4 and IPv6, parsed strictly and printed in canonical form.
// Pure functions; no name resolution.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brem::tunneld {

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};

  [[nodiscard]] bool isV4() const;
  [[nodiscard]] std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpPrefix {
  IpAddress address;
  int length = 0;

  [[nodiscard]] std::string text() const;
  // 0.0.0.0/0 or ::/0
  [[nodiscard]] bool isDefaultRoute() const { return length == 0; }
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

[[nodiscard]] std::optional<IpAddress> parseIpAddress(std::string_view text);
// "a.b.c.d/n" or "x::y/n"; without "/n" the whole address (32 or 128).
[[nodiscard]] std::optional<IpPrefix> parseIpPrefix(std::string_view text);

}  // namespace brem::tunneld
