#pragma once
// The far end of a relay's TCP stream, for tests: reads frames (relay_frames.h) until `count`
// datagrams arrived or nothing more comes within 2 s.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/relay_frames.h"
#include "tests/support/raw_sockets.h"

namespace brem::testing {

inline std::vector<std::vector<std::uint8_t>> framesFrom(int stream, std::size_t count) {
  std::vector<std::vector<std::uint8_t>> got;
  relay::FrameDecoder decoder;
  while (got.size() < count && readable(stream, std::chrono::milliseconds(2000))) {
    auto room = decoder.space();
    ssize_t n = ::recv(stream, room.data(), room.size(), 0);
    if (n <= 0) break;
    decoder.commit(static_cast<std::size_t>(n));
    while (auto datagram = decoder.next()) got.emplace_back(datagram->begin(), datagram->end());
  }
  return got;
}

}  // namespace brem::testing
