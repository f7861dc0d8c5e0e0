/*
 * Checks ML-KEM-768 against fixed answers, random round trips and damaged input. The internal
 * functions take their randomness as arguments and so give repeatable results; keyGen and encaps
 * draw their own, so they are checked for round trips, fresh output and refusals. Several tests
 * reach into the decapsulation key by offset: 1152 secret bytes, the 1184-byte encapsulation key,
 * its 32-byte hash H(ek) and the 32-byte z, 2400 in all.
 */
#include "crypto/ml_kem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "tests/crypto/hex.h"
#include "tests/crypto/shake128_stream.h"

namespace brem {
namespace {

using crypto::Bytes;
using testing::fromHex;
using testing::toHex;

// Counts up from `first`. The runs used here, from 0x01, 0x21 and 0x41, don't overlap, so mixing
// up d, z and m would change the answers.
Bytes sequence(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(first + i);
  }
  return out;
}

// Computes the expected rejection key without going through MlKem768. Parts fed one after another
// hash like their concatenation, so {z, c} means z || c.
Bytes shake256(std::initializer_list<crypto::ByteView> parts, std::size_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex2(ctx.get(), EVP_shake256(), nullptr);
  for (auto part : parts) {
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  Bytes out(size);
  EVP_DigestFinalXOF(ctx.get(), out.data(), size);
  return out;
}

// The accumulated test of C2SP/CCTV: inputs from one SHAKE-128 stream, every output written into
// a second SHAKE-128 whose first 32 bytes are checked after `checkpoints` iterations.
std::map<int, std::string> runAccumulated(int iterations, const std::vector<int>& checkpoints) {
  testing::Shake128Stream input({});
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> output(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex2(output.get(), EVP_shake128(), nullptr);
  std::map<int, std::string> results;
  // Mismatches are counted and reported once at the end, which keeps a broken build from printing
  // a failure for each round.
  int decapsMismatches = 0;
  Bytes d(32), z(32), m(32), randomCiphertext(MlKem768::kCiphertextSize);
  for (int i = 1; i <= iterations; ++i) {
    // The stream has no record marks. Each round must read d, z, m and the ciphertext in this
    // order and size, 32 + 32 + 32 + 1088 = 1184 bytes, or every later input shifts.
    input.read(d.data(), d.size());
    input.read(z.data(), z.size());
    input.read(m.data(), m.size());
    input.read(randomCiphertext.data(), randomCiphertext.size());
    const auto pair = MlKem768::keyGenInternal(d, z);
    const auto encapsulation = MlKem768::encapsInternal(pair.encapsulationKey, m);
    if (MlKem768::decaps(pair.decapsulationKey, encapsulation.ciphertext) != encapsulation.sharedSecret) {
      ++decapsMismatches;
    }
    // Random bytes are practically never a valid ciphertext for this key, so this call takes the
    // rejection path, which returns a key and doesn't throw.
    const auto rejected = MlKem768::decaps(pair.decapsulationKey, randomCiphertext);
    // The order of these five updates is part of the test's definition; another order gives
    // another digest even when each value is right.
    EVP_DigestUpdate(output.get(), pair.encapsulationKey.data(), pair.encapsulationKey.size());
    EVP_DigestUpdate(output.get(), pair.decapsulationKey.data(), pair.decapsulationKey.size());
    EVP_DigestUpdate(output.get(), encapsulation.ciphertext.data(), encapsulation.ciphertext.size());
    EVP_DigestUpdate(output.get(), encapsulation.sharedSecret.data(), encapsulation.sharedSecret.size());
    EVP_DigestUpdate(output.get(), rejected.data(), rejected.size());
    if (std::find(checkpoints.begin(), checkpoints.end(), i) != checkpoints.end()) {
      // Finalizing ends a context, so the digest is taken from a copy while `output` goes on
      // absorbing rounds for the next checkpoint.
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_MD_CTX_copy_ex(copy.get(), output.get());
      Bytes digest(32);
      EVP_DigestFinalXOF(copy.get(), digest.data(), digest.size());
      results[i] = toHex(digest);
    }
  }
  EXPECT_EQ(decapsMismatches, 0);
  return results;
}

TEST(MlKem768Test, AccumulatedInputStreamStartsWithPublishedPrefix) {
  testing::Shake128Stream input({});
  Bytes prefix(16);
  input.read(prefix.data(), prefix.size());
  // If this fails, the input stream is at fault, and failures of the accumulated tests say nothing
  // about ML-KEM itself.
  EXPECT_EQ(toHex(prefix), "7f9c2ba4e88f827d616045507605853e");
}

TEST(MlKem768Test, AccumulatedVectorsOf100And10000Tests) {
  // One run serves both checkpoints. The iteration count must reach the largest of them, as
  // results.at throws for a checkpoint that was never recorded.
  const auto results = runAccumulated(10000, {100, 10000});
  EXPECT_EQ(results.at(100), "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7");
  EXPECT_EQ(results.at(10000), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

// Minutes long; run with BREM_SLOW_TESTS=1.
TEST(MlKem768Test, AccumulatedVectorOfOneMillionTests) {
  const char* slow = std::getenv("BREM_SLOW_TESTS");
  // The null test has to come first: getenv returns null for an unset variable, and a std::string
  // must not be built from null.
  if (slow == nullptr || std::string(slow) != "1") {
    GTEST_SKIP() << "set BREM_SLOW_TESTS=1 to run the 1,000,000-iteration accumulated test";
  }
  // The 10,000 checkpoint is repeated: when it holds and the last one fails, the difference arose
  // in a later round.
  const auto results = runAccumulated(1000000, {10000, 1000000});
  EXPECT_EQ(results.at(10000), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
  EXPECT_EQ(results.at(1000000), "3b108396a277f2952ff3243a985c9709bcb95788c39b7b36a2c4e19d1a41e51e");
}

TEST(MlKem768Test, SmallKnownAnswer) {
  const auto pair = MlKem768::keyGenInternal(sequence(0x01, 32), sequence(0x21, 32));
  const auto encapsulation = MlKem768::encapsInternal(pair.encapsulationKey, sequence(0x41, 32));
  EXPECT_EQ(toHex(encapsulation.sharedSecret), "550b9e5ab90e267e1ecab1e0936bf0f207ccb2a830dc5de5c29becfd730a0836");
  EXPECT_EQ(MlKem768::decaps(pair.decapsulationKey, encapsulation.ciphertext), encapsulation.sharedSecret);
}

// SampleNTT for this seed needs more than 575 SHAKE-128 bytes.
TEST(MlKem768Test, UnluckyVectorNeedsALongerMatrixSqueeze) {
  // Sampling drops 12-bit candidates of 3329 and above, so the number of bytes it needs varies. A
  // fixed squeeze of three 168-byte blocks, 504 bytes, would run short here.
  const auto pair = MlKem768::keyGenInternal(fromHex("82c4a361586b9715c2375a45fb85c32d04be7fe6e26acd820ec5d4080093afe1"),
                                             fromHex("8476013560151d986dc7834dcb57c75f845f8d7ee71558d0955f3f4feb723cf2"));
  const crypto::ByteView dk(pair.decapsulationKey);
  // The offset skips the secret part and the embedded encapsulation key. The 32 bytes found there
  // are H(ek), so this comparison covers the whole encapsulation key in short form.
  EXPECT_EQ(toHex(dk.subspan(1152 + 1184, 32)), "451f9b6547b8f6e927fbfe7598658160206040fdb57dd39ba8bf1f3a5ff89b9c");
  const auto encapsulation = MlKem768::encapsInternal(
      pair.encapsulationKey, fromHex("e48f74ad416e99631003ded1478aec62a02c245d88ed7f2fae92aedf13ca03b3"));
  EXPECT_EQ(toHex(encapsulation.sharedSecret), "4f7c2f5b313687d306e82c44a52e10b7ef3619a2f8f7800d90166fe6069de31c");
  EXPECT_EQ(MlKem768::decaps(pair.decapsulationKey, encapsulation.ciphertext), encapsulation.sharedSecret);
}

TEST(MlKem768Test, RandomRoundTripAndFreshness) {
  const auto pair = MlKem768::keyGen();
  const auto first = MlKem768::encaps(pair.encapsulationKey);
  // The key is the same as for `first`, so only fresh randomness can make the two results differ.
  const auto second = MlKem768::encaps(pair.encapsulationKey);
  EXPECT_EQ(MlKem768::decaps(pair.decapsulationKey, first.ciphertext), first.sharedSecret);
  EXPECT_EQ(MlKem768::decaps(pair.decapsulationKey, second.ciphertext), second.sharedSecret);
  EXPECT_NE(first.ciphertext, second.ciphertext);
  EXPECT_NE(first.sharedSecret, second.sharedSecret);
  EXPECT_NE(MlKem768::keyGen().encapsulationKey, pair.encapsulationKey);
}

// A tampered ciphertext is not an error: it yields SHAKE-256(z || c), the implicit-rejection key.
TEST(MlKem768Test, TamperedCiphertextYieldsTheRejectionKey) {
  const auto pair = MlKem768::keyGenInternal(sequence(0x01, 32), sequence(0x21, 32));
  auto ciphertext = MlKem768::encapsInternal(pair.encapsulationKey, sequence(0x41, 32)).ciphertext;
  // The first and last of the 1088 bytes, so a comparison that leaves out either end of the
  // ciphertext is noticed.
  for (const std::size_t position : {std::size_t{0}, std::size_t{1087}}) {
    Bytes tampered = ciphertext;
    tampered[position] ^= 0x01;
    // z is the tail of the decapsulation key, here the bytes 0x21 to 0x40 passed to
    // keyGenInternal.
    const crypto::ByteView z = crypto::ByteView(pair.decapsulationKey).last(32);
    EXPECT_EQ(toHex(MlKem768::decaps(pair.decapsulationKey, tampered)), toHex(shake256({z, tampered}, 32)))
        << "byte " << position;
  }
}

// Passes only for an ArgumentError whose text contains `fragment`. Another exception type is not
// caught here and reaches gtest, which fails the test.
void expectArgumentError(const std::function<void()>& action, const std::string& fragment) {
  try {
    action();
    ADD_FAILURE() << "no error; expected one containing " << fragment;
  } catch (const ArgumentError& error) {
    EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
  }
}

TEST(MlKem768Test, EncapsulationKeyIsCheckedBeforeAnyWork) {
  const Bytes ek = MlKem768::keyGenInternal(sequence(0x01, 32), sequence(0x21, 32)).encapsulationKey;
  // Overwrites one 12-bit coefficient (even index: low 12 bits of a 3-byte group; odd: high).
  auto withCoefficient = [&](std::size_t index, std::uint16_t value) {
    Bytes key = ek;
    // Two coefficients share three bytes. Index 767 falls in group 383, bytes 1149 to 1151, the
    // last ones before the 32-byte seed that ends the key.
    std::uint8_t* group = key.data() + 3 * (index / 2);
    if (index % 2 == 0) {
      group[0] = static_cast<std::uint8_t>(value);
      // For 3329 = 0xD01, group[0] becomes 0x01 and the low half of group[1] becomes 0xD. The high
      // half belongs to the next coefficient and is kept.
      group[1] = static_cast<std::uint8_t>((group[1] & 0xF0) | (value >> 8));
    } else {
      // For 4095 = 0xFFF, the high half of group[1] becomes 0xF and group[2] 0xFF, while the low
      // half stays with the coefficient before.
      group[1] = static_cast<std::uint8_t>((group[1] & 0x0F) | ((value & 0x0F) << 4));
      group[2] = static_cast<std::uint8_t>(value >> 4);
    }
    return key;
  };
  struct Case {
    Bytes key;
    std::string fragment;
  };
  // Coefficients are reduced modulo 3329, so 3329 is the smallest bad value and 4095 the largest
  // that 12 bits hold. The indices are the first, the last and one in the second polynomial, which
  // spans 256 to 511.
  const std::vector<Case> cases = {
      {Bytes(ek.begin(), ek.end() - 1), "got 1183"},
      {[&] { Bytes k = ek; k.push_back(0); return k; }(), "got 1185"},
      {Bytes(), "got 0"},
      {withCoefficient(0, 3329), "coefficient 0 is 3329"},
      {withCoefficient(767, 4095), "coefficient 767 is 4095"},
      {withCoefficient(300, 3329), "coefficient 300 is 3329"},
  };
  for (const auto& c : cases) {
    // Both entry points must refuse the key, each naming the same length or coefficient.
    expectArgumentError([&] { (void)MlKem768::encaps(c.key); }, c.fragment);
    expectArgumentError([&] { (void)MlKem768::encapsInternal(c.key, sequence(0x41, 32)); }, c.fragment);
  }
  // The largest reduced value is accepted.
  EXPECT_NO_THROW((void)MlKem768::encaps(withCoefficient(767, 3328)));
}

TEST(MlKem768Test, DecapsulationInputsAreChecked) {
  const auto pair = MlKem768::keyGenInternal(sequence(0x01, 32), sequence(0x21, 32));
  const Bytes ciphertext = MlKem768::encapsInternal(pair.encapsulationKey, sequence(0x41, 32)).ciphertext;
  const Bytes dk(pair.decapsulationKey.begin(), pair.decapsulationKey.end());
  // One copy damages the stored hash, the other the first byte of the key it was computed from.
  // Either way the two no longer match, so both are refused with the same H(ek) message.
  Bytes badHash = dk;
  badHash[1152 + 1184] ^= 0x80;
  Bytes badEmbeddedKey = dk;
  badEmbeddedKey[1152] ^= 0x01;
  expectArgumentError([&] { (void)MlKem768::decaps(Bytes(dk.begin(), dk.end() - 1), ciphertext); }, "got 2399");
  // A ciphertext of the wrong length is an error, whereas one of the right length with altered
  // bytes yields the rejection key.
  expectArgumentError([&] { (void)MlKem768::decaps(dk, Bytes(ciphertext.begin(), ciphertext.end() - 1)); }, "got 1087");
  expectArgumentError([&] { Bytes c = ciphertext; c.push_back(0); (void)MlKem768::decaps(dk, c); }, "got 1089");
  expectArgumentError([&] { (void)MlKem768::decaps(badHash, ciphertext); }, "H(ek)");
  expectArgumentError([&] { (void)MlKem768::decaps(badEmbeddedKey, ciphertext); }, "H(ek)");
}

}  // namespace
}  // namespace brem
