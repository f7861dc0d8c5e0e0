// Feeds arbitrary text to the WireGuard configuration parser: it must accept or throw
// WgConfigError, never crash, and an accepted text must give keys that print back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provider/wg_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    brem::tunneld::WgConfig config = brem::tunneld::parseWgConfig(text);
    (void)brem::tunneld::wireGuardKeyBase64(config.privateKey);
    (void)config.endpoint.text();
  } catch (const brem::tunneld::WgConfigError&) {
  }
  return 0;
}
