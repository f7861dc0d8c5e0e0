/*
 * Builds the configuration line by line from values it does not check, and derives the TCP
 * endpoint from the server's endpoint by replacing its port.
 */
#include "client/vpn/wg_quick_config.h"

namespace brem {

std::string buildWgQuick(const WgQuickValues& values, std::string_view peerEndpoint) {
  std::string text;
  text.reserve(320);
  text += "[Interface]\n";
  text += "PrivateKey = " + values.privateKeyB64 + "\n";
  text += "Address = " + values.assignedIp + "/32\n";
  text += "DNS = " + values.dns + "\n";
  text += "MTU = 1280\n";
  text += "\n";
  text += "[Peer]\n";
  text += "PublicKey = " + values.serverPublicKey + "\n";
  // Without a key the whole line is left out, not written with an empty value.
  if (values.presharedKeyB64) text += "PresharedKey = " + *values.presharedKeyB64 + "\n";
  text += "Endpoint = ";
  text += peerEndpoint;
  text += "\n";
  text += "AllowedIPs = 0.0.0.0/0\n";
  text += "PersistentKeepalive = 25\n";
  return text;
}

std::string tcpEndpointFor(std::string_view endpoint) {
  std::string_view host;
  if (!endpoint.empty() && endpoint.front() == '[') {
    // An IPv6 address holds colons of its own: the host ends at the closing bracket.
    std::size_t close = endpoint.find(']');
    host = close == std::string_view::npos ? endpoint : endpoint.substr(0, close + 1);
  } else {
    // With no colon find returns npos and substr keeps the whole text, so a bare "host" becomes
    // "host:443".
    host = endpoint.substr(0, endpoint.find(':'));
  }
  std::string result(host);
  result += ":";
  result += kTcpTransportPort;
  return result;
}

}  // namespace brem
