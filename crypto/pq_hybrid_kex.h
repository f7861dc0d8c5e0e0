#pragma once
// The post-quantum hybrid pre-shared key of a WireGuard tunnel: an ephemeral X25519 agreement
// and an ML-KEM-768 encapsulation against the service's published keys, combined with
// HKDF-SHA-256 into a 32-byte key that both ends derive and neither sends.
//
// Stateless and thread-safe; synchronous (tens of microseconds of CPU), so a coroutine may call
// it directly. Failures throw and leave nothing behind, in this order of checks:
//   - FormatError: an input text is not base64;
//   - ArgumentError naming x25519, 32 bytes and the received length: the service X25519 key
//     is not 32 bytes (raised before any ML-KEM work);
//   - ArgumentError from MlKem768: the service ML-KEM key is not 1184 bytes or not reduced;
//   - MlKemError: the encapsulation failed inside OpenSSL; CryptoError: X25519/HKDF failed.
// Ephemeral private key, both shared secrets and the derived key are wiped after use.

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto_primitives.h"

namespace brem {

struct PqHybridKexResult {
  std::string clientX25519PublicKeyB64;  // 32 bytes, 44 characters
  std::string kemCiphertextB64;          // 1088 bytes, 1452 characters
  std::string presharedKeyB64;           // 32 bytes, 44 characters
};

class PqHybridKex {
 public:
  // HKDF info of the derivation; the salt is a build setting both ends share and is passed in.
  static constexpr std::string_view kHkdfInfo = "zoriver-wireguard-psk-v1";
  static constexpr std::size_t kPresharedKeySize = 32;

  // Client side: fresh ephemeral X25519 key and fresh encapsulation on every call.
  [[nodiscard]] static PqHybridKexResult derivePresharedKey(std::string_view apiX25519PublicKeyB64,
                                                            std::string_view apiMlKemPublicKeyB64,
                                                            std::string_view salt);

  // Service side: the same key from the service's X25519 private key (32 bytes) and ML-KEM-768
  // decapsulation key (2400 bytes) and the two values the client sent. Returns base64.
  [[nodiscard]] static std::string deriveServerPresharedKey(crypto::ByteView serverX25519Private,
                                                            crypto::ByteView serverMlKemDk,
                                                            std::string_view clientX25519PublicKeyB64,
                                                            std::string_view kemCiphertextB64,
                                                            std::string_view salt);

  // HKDF-SHA-256(ikm = x25519Secret || mlKemSecret, salt, info) to 32 bytes; the order of the
  // two secrets is part of the protocol.
  [[nodiscard]] static crypto::SecretBytes combineSecrets(crypto::ByteView x25519Secret,
                                                          crypto::ByteView mlKemSecret,
                                                          std::string_view salt);
};

}  // namespace brem
