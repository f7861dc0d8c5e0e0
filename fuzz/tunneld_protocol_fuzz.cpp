// Feeds arbitrary bytes to the tunnel service's message reader and request parser, split at a
// point the input chooses: they must parse or throw ProtocolError, never crash, and a parsed
// request must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = brem::tunneld::protocol;
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = bytes.empty() ? 0 : data[0] % bytes.size();
  protocol::MessageReader reader;
  try {
    reader.feed(bytes.substr(0, split));
    reader.feed(bytes.substr(split));
  } catch (const protocol::ProtocolError&) {
    return 0;
  }
  while (auto message = reader.next()) {
    try {
      protocol::Request request = protocol::parseRequest(*message);
      (void)protocol::encode(protocol::encodeRequest(request));
    } catch (const protocol::ProtocolError&) {
    }
    try {
      (void)protocol::parseAnswer(*message);
    } catch (const protocol::ProtocolError&) {
    }
  }
  return 0;
}
