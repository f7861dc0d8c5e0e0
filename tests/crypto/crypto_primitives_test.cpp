/*
 * Checks key agreement, key derivation and Base64 against published vectors, then against input
 * they must refuse. Binary values are compared as hex text where a vector gives them, so a failure
 * prints something readable. The tests keep three error types apart: ArgumentError for a wrong
 * length, CryptoError for a peer key that yields no usable secret, and FormatError for bad Base64.
 */
#include "crypto/crypto_primitives.h"

#include <gtest/gtest.h>

#include "tests/crypto/hex.h"

namespace brem::crypto {
namespace {

using testing::fromHex;
using testing::toHex;

// RFC 7748 section 5.2: X25519(scalar, u) for arbitrary u, including a u with its top bit set.
TEST(CryptoPrimitivesTest, X25519FunctionVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* result;
  };
  // The second u ends in the byte 0x93. As u is little-endian, that is its top byte, and the set
  // top bit has to be ignored.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(x25519SharedSecret(fromHex(c.scalar), fromHex(c.u))), c.result);
  }
}

// RFC 7748 section 5.2, iterated: k, u = X25519(k, u), k after 1 and 1,000 rounds.
TEST(CryptoPrimitivesTest, X25519IteratedVector) {
  Bytes k = fromHex("0900000000000000000000000000000000000000000000000000000000000000");
  // Both values start as the number 9 in little-endian form, the u-coordinate of the base point.
  Bytes u = k;
  for (int round = 1; round <= 1000; ++round) {
    const SecretBytes next = x25519SharedSecret(k, u);
    // u must take the old k before k is overwritten. In the other order both would hold the new
    // result and the chain would leave the published values after the first round.
    u = k;
    k.assign(next.begin(), next.end());
    if (round == 1) {
      EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1: both public keys and the common secret.
TEST(CryptoPrimitivesTest, X25519DiffieHellmanVector) {
  const Bytes alicePrivate = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bobPrivate = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes alicePublic = x25519PublicKey(alicePrivate);
  const Bytes bobPublic = x25519PublicKey(bobPrivate);
  EXPECT_EQ(toHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side is compared with the published secret and not just with the other side, which also
  // catches a mistake that both share.
  EXPECT_EQ(toHex(x25519SharedSecret(alicePrivate, bobPublic)), shared);
  EXPECT_EQ(toHex(x25519SharedSecret(bobPrivate, alicePublic)), shared);
}

TEST(CryptoPrimitivesTest, X25519RejectsWrongLengthsAndLowOrderPeers) {
  const Bytes privateKey(32, 0x11);
  // No bytes, one too few and one too many around the required 32.
  for (const std::size_t size : {0, 31, 33}) {
    try {
      (void)x25519SharedSecret(privateKey, Bytes(size, 0x09));
      ADD_FAILURE() << "accepted a " << size << "-byte peer key";
    } catch (const ArgumentError& error) {
      // The text must say which function refused, what length it wants and what it got, such as
      // `got 31 bytes`.
      const std::string text = error.what();
      EXPECT_NE(text.find("x25519"), std::string::npos) << text;
      EXPECT_NE(text.find("32 bytes"), std::string::npos) << text;
      EXPECT_NE(text.find("got " + std::to_string(size) + " bytes"), std::string::npos) << text;
    }
  }
  EXPECT_THROW((void)x25519PublicKey(Bytes(31, 1)), ArgumentError);
  // u = 0 is a low-order point: the all-zero secret must never be handed out.
  EXPECT_THROW((void)x25519SharedSecret(privateKey, Bytes(32, 0)), CryptoError);
}

// RFC 5869 appendix A, test cases 1-3 (SHA-256).
TEST(CryptoPrimitivesTest, HkdfSha256Vectors) {
  // Counts up from `from`: range(0xf0, 10) gives f0 to f9. The largest one used, range(0xb0, 80),
  // ends exactly at ff, so no value wraps.
  auto range = [](int from, int count) {
    Bytes out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from + i);
    }
    return out;
  };
  struct Case {
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  // The lengths are not multiples of the 32-byte hash, so the last block is cut: 82 bytes take two
  // whole blocks and 18 bytes of a third. Empty salt and info are valid input.
  const Case cases[] = {
      {Bytes(22, 0x0b), range(0x00, 13), range(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 80), range(0x60, 80), range(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), Bytes(), Bytes(), 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
  }
}

TEST(CryptoPrimitivesTest, Base64RoundTripsAndRfc4648Vectors) {
  // Lengths 0 to 6 cover each remainder modulo 3: one byte left over gives two `=` signs, two give
  // one, none gives no padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    const Bytes decoded = base64Decode(encoded);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
  }
  // Covers the byte values that the text vectors don't reach, zero and those above 0x7f among
  // them.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) {
    all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(CryptoPrimitivesTest, Base64RejectsInvalidText) {
  // Missing, partial and excess padding, a foreign character, the URL-safe `-` and `_`, text after
  // padding, padding in front, and white space inside or at the end. The decoder must neither skip
  // nor repair them.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm9-", "Zm_v", "Zg==Zg==", "=Zg=", "Zm 9v", "Zm9v\n"}) {
    EXPECT_THROW((void)base64Decode(text), FormatError) << text;
  }
}

}  // namespace
}  // namespace brem::crypto
