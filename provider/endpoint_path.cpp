/*
 * Finds the local address the kernel would send from by opening a throwaway UDP socket, connecting
 * it to the server and reading back the address the kernel bound to it. The text endpoint is first
 * split into host and port, then the host is parsed as an IP address, whose family decides the
 * socket and the address structure used. Bad input and failed lookups both end in an empty string.
 */
#include "provider/endpoint_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "contract/ip_prefix.h"

namespace brem::tunneld {

namespace {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:51820" gives host
// "::1" without its brackets and port 51820. A missing colon or port, or a non-digit in the port,
// gives nothing.
std::optional<HostPort> splitEndpoint(const std::string& endpoint) {
  std::size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 == endpoint.size()) return std::nullopt;
  std::string host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  for (char c : endpoint.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so the value before a multiplication is at most 65535 and cannot
    // overflow however long the digits run.
    if (port > 65535) return std::nullopt;
  }
  return HostPort{host, static_cast<std::uint16_t>(port)};
}

}  // namespace

std::string sourceAddressTowards(const std::string& endpoint, std::uint32_t mark) {
  std::optional<HostPort> target = splitEndpoint(endpoint);
  if (!target) return {};
  std::optional<IpAddress> address = parseIpAddress(target->host);
  if (!address) return {};
  const bool v4 = address->isV4();
  int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The engine's own datagrams carry the mark that keeps them out of the tunnel; so must the
  // question, or the answer would be the tunnel's own address.
  if (mark != 0) (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_storage to{};
  socklen_t length = 0;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(target->port);
    std::memcpy(&in->sin_addr, address->bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(target->port);
    std::memcpy(&in6->sin6_addr, address->bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  // A datagram socket's connect only asks the routes; no packet leaves.
  std::string source;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0) {
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    char text[INET6_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
      const void* bytes = v4 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
      if (inet_ntop(v4 ? AF_INET : AF_INET6, bytes, text, sizeof text) != nullptr) source = text;
    }
  }
  close(fd);
  return source;
}

}  // namespace brem::tunneld
