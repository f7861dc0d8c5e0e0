/*
 * Converts firewall endpoints to text and back. parseFirewallEndpoint takes the protocol off the
 * front and hands the rest to parseHostPort, which splits address from port and yields nothing if
 * either is malformed.
 */
#include "contract/firewall_endpoint.h"

#include <charconv>

namespace brem::tunneld {

namespace {

const char* protocolName(FirewallEndpoint::Protocol protocol) {
  return protocol == FirewallEndpoint::Protocol::tcp ? "tcp" : "udp";
}

// Accepts 1 to 65535 and nothing around the digits: the end check refuses "80x", and an unsigned
// from_chars takes no sign. Leading zeros pass within five characters, so "00080" is 80.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string FirewallEndpoint::text() const {
  std::string host = address.isV4() ? address.text() : "[" + address.text() + "]";
  return std::string(protocolName(protocol)) + ":" + host + ":" + std::to_string(port);
}

std::optional<FirewallEndpoint> parseHostPort(std::string_view text, FirewallEndpoint::Protocol protocol) {
  // The last colon is the port's, since an IPv6 address has its own: "[2001:db8::1]:443" splits
  // into "[2001:db8::1]" and "443".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto address = parseIpAddress(host);
    if (!address || address->isV4()) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal needs its brackets
  }
  auto address = parseIpAddress(host);
  auto port = parsePort(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return FirewallEndpoint{protocol, *address, *port};
}

std::optional<FirewallEndpoint> parseFirewallEndpoint(std::string_view text) {
  if (text.starts_with("udp:")) return parseHostPort(text.substr(4), FirewallEndpoint::Protocol::udp);
  if (text.starts_with("tcp:")) return parseHostPort(text.substr(4), FirewallEndpoint::Protocol::tcp);
  return std::nullopt;
}

}  // namespace brem::tunneld
