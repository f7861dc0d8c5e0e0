#pragma once
// ML-KEM-768 (FIPS 203, final standard), written here because no packaged library offers it.
// The hashes (SHA3-256, SHA3-512, SHAKE-128, SHAKE-256) come from OpenSSL 3.
//
// All functions are stateless and thread-safe. Inputs are checked before any work:
//   - an encapsulation key must be 1184 bytes and every 12-bit coefficient must be below q,
//   - a decapsulation key must be 2400 bytes and carry SHA3-256 of its embedded encapsulation
//     key, a ciphertext must be 1088 bytes;
// a violation throws ArgumentError quoting what was received. A ciphertext that does not
// re-encrypt is not an error: decapsulation then returns the implicit-rejection key, chosen in
// constant time. An OpenSSL failure (hash or random source) throws MlKemError. Secret
// intermediates are wiped on every exit path; secret outputs live in SecretBytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/crypto_primitives.h"
#include "runtime/errors.h"

namespace brem {

// The ML-KEM facility could not complete an operation because OpenSSL failed underneath it.
class MlKemError : public Error {
 public:
  MlKemError(const std::string& operation, const std::string& detail)
      : Error("ML-KEM-768 " + operation + " failed: " + detail) {}
};

class MlKem768 {
 public:
  static constexpr std::size_t kEncapsulationKeySize = 1184;
  static constexpr std::size_t kDecapsulationKeySize = 2400;
  static constexpr std::size_t kCiphertextSize = 1088;
  static constexpr std::size_t kSharedSecretSize = 32;
  static constexpr std::size_t kSeedSize = 32;

  struct KeyPair {
    crypto::Bytes encapsulationKey;         // 1184 bytes, public
    crypto::SecretBytes decapsulationKey;   // 2400 bytes: dk_pke || ek || H(ek) || z
  };
  struct Encapsulation {
    crypto::Bytes ciphertext;               // 1088 bytes
    crypto::SecretBytes sharedSecret;       // 32 bytes
  };

  // ML-KEM.KeyGen with fresh randomness d and z.
  [[nodiscard]] static KeyPair keyGen();
  // ML-KEM.Encaps with a fresh message m.
  [[nodiscard]] static Encapsulation encaps(crypto::ByteView encapsulationKey);
  // ML-KEM.Decaps; returns the 32-byte shared secret (or the implicit-rejection key).
  [[nodiscard]] static crypto::SecretBytes decaps(crypto::ByteView decapsulationKey, crypto::ByteView ciphertext);

  // The deterministic forms (ML-KEM.KeyGen_internal, ML-KEM.Encaps_internal) for known-answer
  // tests; d, z and m must be 32 bytes each.
  [[nodiscard]] static KeyPair keyGenInternal(crypto::ByteView d, crypto::ByteView z);
  [[nodiscard]] static Encapsulation encapsInternal(crypto::ByteView encapsulationKey, crypto::ByteView m);

  // The encapsulation-key check alone (length and modulus); throws ArgumentError.
  static void checkEncapsulationKey(crypto::ByteView encapsulationKey);
};

}  // namespace brem
