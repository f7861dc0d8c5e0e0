#pragma once
// The names of the two method channels between the client and the host.

namespace brem::channels {

// Client to host: start, stop, reset and report the tunnel.
inline constexpr const char* kTunnel = "com.zoriver.vpn/tunnel";
// Both ways: host settings, window, auth callbacks; the menu bar's requests to the client.
inline constexpr const char* kApp = "com.zoriver.vpn/app";

}  // namespace brem::channels
