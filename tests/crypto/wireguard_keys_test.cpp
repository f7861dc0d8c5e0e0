#include "crypto/wireguard_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto/crypto_primitives.h"

namespace brem {
namespace {

// The public key as OpenSSL's own X25519 key object derives it, without our helpers.
crypto::Bytes independentPublicKey(const crypto::Bytes& privateKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()), EVP_PKEY_free);
  crypto::Bytes out(32);
  std::size_t size = out.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size), 1);
  return out;
}

TEST(WireGuardKeysTest, GeneratesAClampedPairAWireGuardToolAccepts) {
  const WireGuardKeys keys = WireGuardKeys::generate();
  ASSERT_EQ(keys.privateKeyB64.size(), 44u);
  ASSERT_EQ(keys.publicKeyB64.size(), 44u);
  const crypto::Bytes privateKey = crypto::base64Decode(keys.privateKeyB64);
  ASSERT_EQ(privateKey.size(), 32u);
  EXPECT_EQ(privateKey[0] & 0x07, 0);
  EXPECT_EQ(privateKey[31] & 0x80, 0);
  EXPECT_EQ(privateKey[31] & 0x40, 0x40);
  EXPECT_EQ(crypto::base64Decode(keys.publicKeyB64), independentPublicKey(privateKey));
}

TEST(WireGuardKeysTest, EveryCallMakesAFreshPair) {
  const WireGuardKeys first = WireGuardKeys::generate();
  const WireGuardKeys second = WireGuardKeys::generate();
  EXPECT_NE(first.privateKeyB64, second.privateKeyB64);
  EXPECT_NE(first.publicKeyB64, second.publicKeyB64);
}

}  // namespace
}  // namespace brem
