// Feeds arbitrary bytes to the relay's frame decoder in pieces whose sizes the input chooses,
// as TCP reads would split them: it must hand out only datagrams within the limits that are
// WireGuard messages, refuse for good with a reason, and never hold more than its capacity.
// Every datagram handed out must frame again to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/relay_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace relay = brem::relay;
  if (size == 0) return 0;
  // The first byte picks the read size (1-256 bytes); a small decoder makes the buffer wrap.
  std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  relay::FrameDecoder decoder(1);
  relay::FrameQueue queue(1);
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t taken = decoder.feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    if (taken == 0) {
      if (decoder.error() == relay::FrameError::none) std::abort();  // stuck without a reason
      if (decoder.reason().empty()) std::abort();
      return 0;
    }
    at += taken;
    if (decoder.pending() > 2 * relay::kMaximumFrameSize) std::abort();
    while (auto datagram = decoder.next()) {
      if (datagram->empty() || datagram->size() > relay::kMaximumDatagramSize) std::abort();
      if (relay::checkWireGuardMessage(*datagram) != relay::FrameError::none) std::abort();
      if (!queue.append(*datagram)) std::abort();
      auto framed = queue.front();
      if (framed.size() != datagram->size() + 2 || framed[0] != (datagram->size() >> 8) ||
          framed[1] != (datagram->size() & 0xff) || !std::equal(datagram->begin(), datagram->end(), framed.begin() + 2)) {
        std::abort();
      }
      queue.consume(framed.size());
    }
  }
  return 0;
}
