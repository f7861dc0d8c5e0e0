#include "crypto/pq_hybrid_kex.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "crypto/ml_kem768.h"

namespace brem {
namespace {

constexpr std::string_view kSalt = "test-salt-15-by";

// The service's long-term keys, as a local stand-in service would hold them.
struct ServiceKeys {
  crypto::SecretBytes x25519Private = crypto::randomSecret(32);
  MlKem768::KeyPair mlKem = MlKem768::keyGen();
  std::string x25519PublicB64 = crypto::base64Encode(crypto::x25519PublicKey(x25519Private));
  std::string mlKemPublicB64 = crypto::base64Encode(mlKem.encapsulationKey);
};

TEST(PqHybridKexTest, ServiceDerivesTheSameKeyAndOrderMatters) {
  const ServiceKeys service;
  const PqHybridKexResult result = PqHybridKex::derivePresharedKey(service.x25519PublicB64, service.mlKemPublicB64, kSalt);
  EXPECT_EQ(result.clientX25519PublicKeyB64.size(), 44u);
  EXPECT_EQ(result.kemCiphertextB64.size(), 1452u);
  EXPECT_EQ(result.presharedKeyB64.size(), 44u);

  EXPECT_EQ(PqHybridKex::deriveServerPresharedKey(service.x25519Private, service.mlKem.decapsulationKey,
                                                  result.clientX25519PublicKeyB64, result.kemCiphertextB64, kSalt),
            result.presharedKeyB64);

  // Recompute the two secrets on the service side and combine them by hand.
  const auto x25519Secret =
      crypto::x25519SharedSecret(service.x25519Private, crypto::base64Decode(result.clientX25519PublicKeyB64));
  const auto mlKemSecret =
      MlKem768::decaps(service.mlKem.decapsulationKey, crypto::base64Decode(result.kemCiphertextB64));
  crypto::SecretBytes ikm(x25519Secret);
  ikm.insert(ikm.end(), mlKemSecret.begin(), mlKemSecret.end());
  const auto expected = crypto::hkdfSha256(ikm, crypto::asBytes(kSalt),
                                           crypto::asBytes("zoriver-wireguard-psk-v1"), 32);
  EXPECT_EQ(crypto::base64Encode(expected), result.presharedKeyB64);
  EXPECT_NE(crypto::base64Encode(PqHybridKex::combineSecrets(mlKemSecret, x25519Secret, kSalt)),
            result.presharedKeyB64);
  // A service configured with another salt derives another key.
  EXPECT_NE(PqHybridKex::deriveServerPresharedKey(service.x25519Private, service.mlKem.decapsulationKey,
                                                  result.clientX25519PublicKeyB64, result.kemCiphertextB64,
                                                  "other-salt-15-b"),
            result.presharedKeyB64);
}

TEST(PqHybridKexTest, EveryCallIsFresh) {
  const ServiceKeys service;
  const auto first = PqHybridKex::derivePresharedKey(service.x25519PublicB64, service.mlKemPublicB64, kSalt);
  const auto second = PqHybridKex::derivePresharedKey(service.x25519PublicB64, service.mlKemPublicB64, kSalt);
  EXPECT_NE(first.clientX25519PublicKeyB64, second.clientX25519PublicKeyB64);
  EXPECT_NE(first.kemCiphertextB64, second.kemCiphertextB64);
  EXPECT_NE(first.presharedKeyB64, second.presharedKeyB64);
}

TEST(PqHybridKexTest, FailuresFollowTheCheckOrder) {
  const ServiceKeys service;
  const crypto::Bytes ek = service.mlKem.encapsulationKey;
  const std::string ek1183 = crypto::base64Encode(crypto::ByteView(ek).first(1183));
  crypto::Bytes longer = ek;
  longer.push_back(0);
  const std::string ek1185 = crypto::base64Encode(longer);

  struct Case {
    const char* name;
    std::string x25519;
    std::string mlKem;
    std::function<void(const std::exception&)> check;
  };
  auto contains = [](std::vector<std::string> fragments) {
    return [fragments](const std::exception& error) {
      for (const auto& fragment : fragments) {
        EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
      }
    };
  };
  const Case cases[] = {
      {"x25519 not base64", "not base64!", service.mlKemPublicB64, [](const std::exception& e) {
         EXPECT_NE(dynamic_cast<const FormatError*>(&e), nullptr) << e.what();
       }},
      {"ml-kem not base64", service.x25519PublicB64, "@@@@", [](const std::exception& e) {
         EXPECT_NE(dynamic_cast<const FormatError*>(&e), nullptr) << e.what();
       }},
      // Empty X25519 key: fails at the agreement, before the (also wrong) ML-KEM key is looked at.
      {"empty x25519", "", ek1183, contains({"Invalid argument(s)", "x25519", "32 bytes", "got 0 bytes"})},
      {"short x25519", crypto::base64Encode(crypto::Bytes(31, 9)), service.mlKemPublicB64,
       contains({"x25519", "32 bytes", "got 31 bytes"})},
      {"ml-kem 1183", service.x25519PublicB64, ek1183, contains({"Invalid argument(s)", "1184", "got 1183"})},
      {"ml-kem 1185", service.x25519PublicB64, ek1185, contains({"Invalid argument(s)", "1184", "got 1185"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)PqHybridKex::derivePresharedKey(c.x25519, c.mlKem, kSalt);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      c.check(error);
    }
  }
}

}  // namespace
}  // namespace brem
