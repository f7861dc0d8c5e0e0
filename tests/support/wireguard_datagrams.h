#pragma once
// Datagrams shaped like WireGuard's, for the relays that must tell them from anything else.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brem::testing {

// A transport-data message (type 4, three reserved zero bytes) of `size` bytes, the rest of it
// `fill`, so a test can tell datagrams apart by their filling. `size` is at least 4.
inline std::vector<std::uint8_t> transportDatagram(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(size, fill);
  bytes[0] = 4;
  bytes[1] = bytes[2] = bytes[3] = 0;
  return bytes;
}

}  // namespace brem::testing
