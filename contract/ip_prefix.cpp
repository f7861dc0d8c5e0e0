/*
 * Wraps inet_pton and inet_ntop to parse and print addresses and prefixes. parseIpPrefix builds on
 * parseIpAddress, and the family it finds decides the longest prefix allowed.
 */
#include "contract/ip_prefix.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>

namespace brem::tunneld {

bool IpAddress::isV4() const { return family == AF_INET; }

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  // An unsupported family or other failure gives an empty string.
  if (inet_ntop(family, bytes.data(), buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

std::string IpPrefix::text() const { return address.text() + "/" + std::to_string(length); }

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than an IPv6 address is not one.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::optional<IpPrefix> parseIpPrefix(std::string_view text) {
  std::size_t slash = text.find('/');
  std::optional<IpAddress> address = parseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  int maximum = address->isV4() ? 32 : 128;
  IpPrefix prefix{*address, maximum};
  if (slash == std::string_view::npos) return prefix;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int length = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (length > maximum) return std::nullopt;
  prefix.length = length;
  return prefix;
}

}  // namespace brem::tunneld
