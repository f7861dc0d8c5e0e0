#pragma once
// A WireGuard key pair made on the device for one connect attempt. Nothing is cached or
// stored: every call makes a fresh pair.

#include <string>

namespace brem {

struct WireGuardKeys {
  std::string privateKeyB64;  // base64 of the clamped 32-byte X25519 scalar (44 characters)
  std::string publicKeyB64;   // base64 of X25519(scalar, 9) (44 characters)

  // 32 secure-random bytes, clamped as RFC 7748 prescribes, and their public key.
  // Synchronous (a few microseconds of CPU); callable from any thread. Errors of the random
  // source or of X25519 (CryptoError) reach the caller unchanged.
  [[nodiscard]] static WireGuardKeys generate();
};

}  // namespace brem
