// Feeds arbitrary bytes to the channel codec as a value, a method call or a reply (the first
// byte chooses). Decoding must succeed or throw FormatError, never crash or throw anything
// else; whatever decodes must encode again, and that encoding must be a fixed point (decoding
// and encoding it once more gives the same bytes), so the two sides can never drift apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "runtime/errors.h"
#include "runtime/standard_codec.h"

namespace {

template <typename Decode, typename Encode>
void roundTrip(std::span<const std::uint8_t> input, Decode decode, Encode encode) {
  brem::Bytes first;
  try {
    first = encode(decode(input));
  } catch (const brem::FormatError&) {
    return;
  }
  brem::Bytes second = encode(decode(std::span<const std::uint8_t>(first)));
  if (second != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = brem::codec;
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip(input, [](auto bytes) { return codec::decodeValue(bytes); },
                [](const brem::Value& value) { return codec::encodeValue(value); });
      break;
    case 1:
      roundTrip(input, [](auto bytes) { return codec::decodeMethodCall(bytes); },
                [](const brem::MethodCall& call) { return codec::encodeMethodCall(call); });
      break;
    default:
      roundTrip(input, [](auto bytes) { return codec::decodeReply(bytes); },
                [](const brem::MethodReply& reply) { return codec::encodeReply(reply); });
      break;
  }
  return 0;
}
