#include "crypto/pq_hybrid_kex.h"

#include "crypto/ml_kem768.h"

namespace brem {

crypto::SecretBytes PqHybridKex::combineSecrets(crypto::ByteView x25519Secret, crypto::ByteView mlKemSecret,
                                                std::string_view salt) {
  crypto::SecretBytes inputKeyingMaterial;
  inputKeyingMaterial.reserve(x25519Secret.size() + mlKemSecret.size());
  inputKeyingMaterial.insert(inputKeyingMaterial.end(), x25519Secret.begin(), x25519Secret.end());
  inputKeyingMaterial.insert(inputKeyingMaterial.end(), mlKemSecret.begin(), mlKemSecret.end());
  return crypto::hkdfSha256(inputKeyingMaterial, crypto::asBytes(salt), crypto::asBytes(kHkdfInfo),
                            kPresharedKeySize);
}

PqHybridKexResult PqHybridKex::derivePresharedKey(std::string_view apiX25519PublicKeyB64,
                                                  std::string_view apiMlKemPublicKeyB64, std::string_view salt) {
  const crypto::Bytes serverX25519 = crypto::base64Decode(apiX25519PublicKeyB64);
  const crypto::Bytes serverMlKem = crypto::base64Decode(apiMlKemPublicKeyB64);

  crypto::SecretBytes ephemeralPrivate = crypto::randomSecret(crypto::kX25519KeySize);
  crypto::clampX25519PrivateKey(
      std::span<std::uint8_t, crypto::kX25519KeySize>(ephemeralPrivate.data(), ephemeralPrivate.size()));
  const crypto::Bytes ephemeralPublic = crypto::x25519PublicKey(ephemeralPrivate);
  const crypto::SecretBytes x25519Secret = crypto::x25519SharedSecret(ephemeralPrivate, serverX25519);

  const MlKem768::Encapsulation encapsulation = MlKem768::encaps(serverMlKem);
  const crypto::SecretBytes presharedKey = combineSecrets(x25519Secret, encapsulation.sharedSecret, salt);

  return PqHybridKexResult{crypto::base64Encode(ephemeralPublic), crypto::base64Encode(encapsulation.ciphertext),
                           crypto::base64Encode(presharedKey)};
}

std::string PqHybridKex::deriveServerPresharedKey(crypto::ByteView serverX25519Private, crypto::ByteView serverMlKemDk,
                                                  std::string_view clientX25519PublicKeyB64,
                                                  std::string_view kemCiphertextB64, std::string_view salt) {
  const crypto::Bytes clientX25519 = crypto::base64Decode(clientX25519PublicKeyB64);
  const crypto::Bytes ciphertext = crypto::base64Decode(kemCiphertextB64);
  const crypto::SecretBytes x25519Secret = crypto::x25519SharedSecret(serverX25519Private, clientX25519);
  const crypto::SecretBytes mlKemSecret = MlKem768::decaps(serverMlKemDk, ciphertext);
  const crypto::SecretBytes presharedKey = combineSecrets(x25519Secret, mlKemSecret, salt);
  return crypto::base64Encode(presharedKey);
}

}  // namespace brem
