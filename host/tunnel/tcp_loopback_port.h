#pragma once
// The host's share of WireGuard over TCP: a UDP port on 127.0.0.1 where the provider takes the
// tunnel's datagrams, kept across reconfigurations while the relay endpoint stays the same, and
// written into the WireGuard text's loopback Endpoint line.
//
// Pure functions; a free port comes from the platform (host/platform/loopback_ports.h).
// Nothing here fails: no port simply means the text stays as the client wrote it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/platform/tunnel_profile.h"

namespace brem {

// Replaces every line matching "(?m)^\s*Endpoint\s*=\s*127\.0\.0\.1:\d+\s*$" with
// "Endpoint = 127.0.0.1:<port>". As in that expression, the white space around the line may
// span line breaks, so a blank line right before or after it is absorbed. Other Endpoint lines
// are untouched.
[[nodiscard]] std::string rewriteWgQuickLoopbackEndpointPort(std::string_view text, std::uint16_t port);

// The port stored in `existing` for the same relay endpoint, or nothing (no profile, no
// endpoint, another endpoint, or no usable port stored). The stored port is not tested for
// being free.
[[nodiscard]] std::optional<std::uint16_t> reuseTcpLocalUdpPort(const TunnelProfile* existing,
                                                                const std::optional<std::string>& transportTcpEndpoint);

// A stored port value: an integer (or integral number) from 1 to 65535, or a text that is such a
// number in decimal. Anything else, port 0 included, is no port.
[[nodiscard]] std::optional<std::uint16_t> portFromConfigurationValue(const Value& value);

}  // namespace brem
