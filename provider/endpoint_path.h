#pragma once
// Which way the kernel sends the engine's datagrams to its server, as the source address it
// picks for them. WireGuard's userspace engine remembers the source address and interface of
// the last datagram it sent and keeps using them after the machine changed networks (Wi-Fi to
// Ethernet, a new address from DHCP): every send then fails and the tunnel stays dead. The
// service looks at this path on each tick and, when it moved, sets the engine's peer anew,
// which makes the engine forget what it remembered.

#include <cstdint>
#include <string>

namespace brem::tunneld {

// The source address the routes give a datagram to `endpoint` ("address:port" or
// "[v6]:port", as the engine was configured with) carrying the firewall mark `mark` (0 for
// none), as text; empty when no route leads there now. Nothing is sent.
[[nodiscard]] std::string sourceAddressTowards(const std::string& endpoint, std::uint32_t mark);

}  // namespace brem::tunneld
