// ML-KEM-768 on arbitrary bytes: the encapsulation-key check, decapsulation with arbitrary keys
// and ciphertexts, and the round trip from arbitrary seeds. The first input byte picks the mode.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/ml_kem768.h"

namespace {

using brem::MlKem768;
namespace crypto = brem::crypto;

void sha3_256(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
  unsigned int length = 32;
  if (EVP_Digest(data, size, out, &length, EVP_sha3_256(), nullptr) != 1) {
    std::abort();
  }
}

void decapsMustGiveAKey(crypto::ByteView dk, crypto::ByteView ciphertext) {
  try {
    if (MlKem768::decaps(dk, ciphertext).size() != MlKem768::kSharedSecretSize) {
      std::abort();
    }
  } catch (const brem::ArgumentError&) {
    // Wrong lengths and a failed H(ek) check are refusals, not crashes.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t mode = data[0] % 4;
  const crypto::ByteView rest(data + 1, size - 1);
  switch (mode) {
    case 0: {  // arbitrary encapsulation key
      try {
        MlKem768::checkEncapsulationKey(rest);
        const auto result = MlKem768::encapsInternal(rest, crypto::Bytes(32, 0x5A));
        if (result.ciphertext.size() != MlKem768::kCiphertextSize) {
          std::abort();
        }
      } catch (const brem::ArgumentError&) {
      }
      break;
    }
    case 1: {  // a fixed valid key, arbitrary ciphertext
      static const MlKem768::KeyPair pair = MlKem768::keyGenInternal(crypto::Bytes(32, 1), crypto::Bytes(32, 2));
      decapsMustGiveAKey(pair.decapsulationKey, rest);
      break;
    }
    case 2: {  // arbitrary decapsulation key whose H(ek) is made consistent, then a ciphertext
      if (rest.size() < MlKem768::kDecapsulationKeySize) {
        decapsMustGiveAKey(rest, crypto::Bytes(MlKem768::kCiphertextSize));
        break;
      }
      crypto::Bytes dk(rest.begin(), rest.begin() + MlKem768::kDecapsulationKeySize);
      sha3_256(dk.data() + 1152, 1184, dk.data() + 1152 + 1184);
      decapsMustGiveAKey(dk, rest.subspan(MlKem768::kDecapsulationKeySize));
      break;
    }
    case 3: {  // seeds d, z, m: the round trip must agree
      if (rest.size() < 96) {
        break;
      }
      const auto pair = MlKem768::keyGenInternal(rest.subspan(0, 32), rest.subspan(32, 32));
      const auto encapsulation = MlKem768::encapsInternal(pair.encapsulationKey, rest.subspan(64, 32));
      if (MlKem768::decaps(pair.decapsulationKey, encapsulation.ciphertext) != encapsulation.sharedSecret) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
