// The watch exchange from the host's side: arbitrary bytes as the service's pushes, cut into
// reads where the input says, go through the message reader, the answer parser and the
// host's mirror. Nothing may crash; every push either parses or throws ProtocolError; the
// mirror's sequence never comes from anything but digits; and a request the service would
// read from the same bytes (a watch or a status) must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/platform/tunneld_connection.h"
#include "contract/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = brem::tunneld::protocol;
  if (size < 2) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  protocol::MessageReader reader;
  std::uint64_t sequence = data[0];
  std::size_t chunk = 1 + data[1] % 64;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    try {
      reader.feed(bytes.substr(at, chunk));
    } catch (const protocol::ProtocolError&) {
      return 0;  // the host ends the watch and tries again
    }
    while (auto message = reader.next()) {
      try {
        protocol::Answer answer = protocol::parseAnswer(*message);
        brem::TunneldMirror mirror = brem::tunneldMirrorFrom(answer, sequence);
        if (const std::string* text = answer.fields.find("seq")) {
          bool digits = !text->empty() && text->find_first_not_of("0123456789") == std::string::npos;
          if (!digits && mirror.sequence != sequence) __builtin_trap();
        }
        sequence = mirror.sequence;
      } catch (const protocol::ProtocolError&) {
      }
      try {
        protocol::Request request = protocol::parseRequest(*message);
        if (std::holds_alternative<protocol::WatchRequest>(request) ||
            std::holds_alternative<protocol::StatusRequest>(request)) {
          (void)protocol::encode(protocol::encodeRequest(request));
        }
      } catch (const protocol::ProtocolError&) {
      }
    }
  }
  return 0;
}
