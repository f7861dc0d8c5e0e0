#include "crypto/wireguard_keys.h"

#include "crypto/crypto_primitives.h"

namespace brem {

WireGuardKeys WireGuardKeys::generate() {
  crypto::SecretBytes privateKey = crypto::randomSecret(crypto::kX25519KeySize);
  crypto::clampX25519PrivateKey(std::span<std::uint8_t, crypto::kX25519KeySize>(privateKey.data(), privateKey.size()));
  const crypto::Bytes publicKey = crypto::x25519PublicKey(privateKey);
  return WireGuardKeys{crypto::base64Encode(privateKey), crypto::base64Encode(publicKey)};
}

}  // namespace brem
