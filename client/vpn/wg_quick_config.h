#pragma once
// The WireGuard configuration text (wg-quick style) the client hands to the host, which
// stores it, rewrites its loopback port for the TCP transport and passes it to the provider.
//
// Format, every line ending in one line feed (the last one too), no carriage return, no
// comment:
//   [Interface]
//   PrivateKey = <private key>
//   Address = <assigned IPv4>/32
//   DNS = <dns>
//   MTU = 1280
//   <empty line>
//   [Peer]
//   PublicKey = <server public key>
//   PresharedKey = <pre-shared key>      only with post-quantum protection
//   Endpoint = <peer endpoint>
//   AllowedIPs = 0.0.0.0/0
//   PersistentKeepalive = 25
//
// Pure and thread-safe. The values are written as given: they must have been validated
// (provision_answer_validation.h) before they get here, since a line break inside one would
// become configuration of its own.

#include <optional>
#include <string>
#include <string_view>

namespace brem {

// The local end of the TCP transport; the host may move the port.
inline constexpr std::string_view kLoopbackPeerEndpoint = "127.0.0.1:51821";
inline constexpr std::string_view kTcpTransportPort = "443";

struct WgQuickValues {
  std::string privateKeyB64;
  std::string assignedIp;
  std::string dns;
  std::string serverPublicKey;
  std::optional<std::string> presharedKeyB64;
};

[[nodiscard]] std::string buildWgQuick(const WgQuickValues& values, std::string_view peerEndpoint);

// The server's endpoint with port 443: the host part of "host:port" or "[v6]:port" (brackets
// kept) followed by ":443".
[[nodiscard]] std::string tcpEndpointFor(std::string_view endpoint);

}  // namespace brem
