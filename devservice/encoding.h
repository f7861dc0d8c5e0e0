#pragma once
// Small encodings the local service needs beyond the client's crypto primitives. Stateless and
// thread-safe.

#include <string>
#include <string_view>

#include "crypto/crypto_primitives.h"

namespace brem::devservice {

// base64url without padding (the JWT alphabet); decoding throws FormatError.
[[nodiscard]] std::string base64UrlEncode(crypto::ByteView data);
[[nodiscard]] crypto::Bytes base64UrlDecode(std::string_view text);

// Bytes as lower-case hex (also WireGuard's UAPI key form).
[[nodiscard]] std::string hexEncode(crypto::ByteView bytes);

// SHA-256 as 64 lower-case hex digits.
[[nodiscard]] std::string sha256Hex(crypto::ByteView data);

// `count` random bytes as lower-case hex.
[[nodiscard]] std::string randomHex(std::size_t count);

}  // namespace brem::devservice
