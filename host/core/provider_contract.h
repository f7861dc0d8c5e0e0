#pragma once
// What the host and the packet-tunnel provider exchange. Both sides build against this header;
// nothing else about the provider's inner working is promised.
//
// Identity. The provider ships inside the application bundle (host/platform/bundle_layout.h),
// either as an app extension — a bundle with path extension "appex" whose manifest has
// "NSExtension" → "NSExtensionPointIdentifier" = the packet-tunnel extension point — or as a
// system extension — path extension "systemextension", manifest "NetworkExtension" →
// "NEProviderClasses" holding the packet-tunnel extension point as a key. Its bundle identifier
// defaults to the application's own plus ".network-extension". Host and provider share the
// app group kAppGroupIdentifier.
//
// Start. The host starts the tunnel with no start options. The provider reads the provider
// configuration of the VPN profile:
//   kWgQuickConfigKey (string)            the WireGuard configuration text; in TCP mode its
//                                         peer Endpoint is "127.0.0.1:" + the loopback port
//   kUidKey (unsigned 32-bit number)      the user id of the host process
//   kModeSignatureKey (string)            packaging mode, "|", entitlement mode
//   kTransportTcpEndpointKey (string)     TCP mode only: the relay endpoint as the client gave it
//   kTransportTcpLocalUdpPortKey (unsigned 16-bit number)
//                                         TCP mode only, when a port was found: the UDP port on
//                                         127.0.0.1 that the Endpoint names
//   kKillSwitchEnabledKey (boolean)       true: from the start until a stop the provider lets
//                                         nothing leave but through the tunnel (absent: false)
// In TCP mode the provider carries the tunnel's traffic from that loopback port to the relay
// endpoint over TCP.
//
// Status. After a start the connection status reaches connecting, connected or reasserting —
// in system-extension mode within 20 seconds, or the host reports the start as failed. After a
// stop it falls to invalid or disconnected.
//
// Runtime configuration. A provider message of exactly one byte,
// kRuntimeConfigurationMessageByte, is answered with the live WireGuard runtime configuration
// as UTF-8 text (never private or pre-shared keys); no reply or an empty one means none.
//
// Last error. When a start attempt fails, the provider writes kLastErrorFileName at the top of
// the app-group container: UTF-8 text, first line an attempt identifier, the following lines
// the message. The host only reads and deletes it.

#include <cstdint>

namespace brem::provider_contract {

inline constexpr const char* kAppGroupIdentifier = "group.com.zoriver.macos";
inline constexpr const char* kSystemExtensionIdentifier = "com.halvex.zoriver.macos.network-extension";
inline constexpr const char* kDefaultProviderIdentifierSuffix = ".network-extension";

// Provider configuration keys.
inline constexpr const char* kWgQuickConfigKey = "WgQuickConfig";
inline constexpr const char* kUidKey = "UID";
inline constexpr const char* kModeSignatureKey = "BREMModeSignature";
inline constexpr const char* kTransportTcpEndpointKey = "TransportTcpEndpoint";
inline constexpr const char* kTransportTcpLocalUdpPortKey = "TransportTcpLocalUdpPort";
inline constexpr const char* kKillSwitchEnabledKey = "KillSwitchEnabled";

inline constexpr std::uint8_t kRuntimeConfigurationMessageByte = 0x00;

inline constexpr const char* kLastErrorFileName = "last-error.txt";

// Bundle identity.
inline constexpr const char* kAppExtensionPathExtension = "appex";
inline constexpr const char* kSystemExtensionPathExtension = "systemextension";
inline constexpr const char* kAppExtensionInfoKey = "NSExtension";
inline constexpr const char* kExtensionPointIdentifierKey = "NSExtensionPointIdentifier";
inline constexpr const char* kSystemExtensionInfoKey = "NetworkExtension";
inline constexpr const char* kProviderClassesKey = "NEProviderClasses";
inline constexpr const char* kPacketTunnelExtensionPoint = "com.apple.networkextension.packet-tunnel";

}  // namespace brem::provider_contract
