/*
 * Splits an endpoint text into host and port and accepts it only when both halves pass their
 * checks. A leading bracket decides the form: inside brackets just an IPv6 address will do, while
 * a plain host is tried as an IPv4 address first and as a DNS name second. Each refusal leaves
 * through one helper that words the problem and returns nothing, and the text method puts back the
 * brackets that parsing took off.
 */
#include "provider/relay_endpoint.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "contract/ip_prefix.h"

namespace brem::relay {

namespace {

bool isDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  std::string_view lastLabel;
  // The bound includes the end of the text so that a trailing dot is refused: for "relay." the
  // second round starts at 6, the size, and finds an empty label.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
    }
    lastLabel = label;
    start = dot + 1;
  }
  // "1.2.3" or "12345" would be read by the resolver as a number-shaped IPv4 address.
  return !std::all_of(lastLabel.begin(), lastLabel.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits give 99999 at most, so the sum below cannot overflow. Leading zeros count as
  // digits: "00080" is port 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<RelayEndpoint> refuse(std::string_view text, std::string* problem, const char* why) {
  if (problem != nullptr) *problem = "The TCP relay endpoint '" + std::string(text) + "' " + why;
  return std::nullopt;
}

}  // namespace

std::string RelayEndpoint::text() const {
  std::string portText = ":" + std::to_string(port);
  // A colon in the host can only come from an IPv6 address, because the unbracketed form is cut at
  // its single colon.
  return host.find(':') != std::string::npos ? "[" + host + "]" + portText : host + portText;
}

std::optional<RelayEndpoint> parseRelayEndpoint(std::string_view text, std::string* problem) {
  RelayEndpoint endpoint;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return refuse(text, problem, "is not [IPv6 address]:port");
    }
    std::string_view host = text.substr(1, close - 1);
    auto address = tunneld::parseIpAddress(host);
    if (!address || address->family != AF_INET6) return refuse(text, problem, "has no IPv6 address in its brackets");
    endpoint.host = std::string(host);
    endpoint.literal = true;
    portText = text.substr(close + 2);
  } else {
    std::size_t colon = text.find(':');
    // A second colon is refused, not guessed at: "::1:443" could be an address alone or an address
    // with a port.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return refuse(text, problem, "is not host:port (an IPv6 address goes in brackets)");
    }
    std::string_view host = text.substr(0, colon);
    auto address = tunneld::parseIpAddress(host);
    if (address && address->family == AF_INET) {
      endpoint.literal = true;
    } else if (!isDnsName(host)) {
      return refuse(text, problem, "names no IPv4 address or host name");
    }
    endpoint.host = std::string(host);
    portText = text.substr(colon + 1);
  }
  auto port = parsePort(portText);
  if (!port) return refuse(text, problem, "has no port from 1 to 65535");
  endpoint.port = *port;
  return endpoint;
}

}  // namespace brem::relay
