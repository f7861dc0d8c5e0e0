/*
 * Wraps OpenSSL's random source, X25519 and HKDF in functions that throw on failure, and adds a
 * base64 codec of its own. Inputs come in as views. Secret results are SecretBytes, whose
 * allocator calls cleanse before freeing, so they are wiped even when an exception unwinds. Both
 * X25519 operations load the private key through one helper that checks its length first. Both
 * base64 decoders share one template and differ only in the vector type they fill.
 */
#include "crypto/crypto_primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace brem::crypto {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every way out of a function, including
// a throw.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Runs before the bytes reach OpenSSL, so a wrong size is reported as the caller's mistake and not
// as a CryptoError.
void requireX25519Length(const char* what, ByteView key) {
  if (key.size() != kX25519KeySize) {
    throw ArgumentError(std::string("x25519: ") + what + " must be 32 bytes, got " +
                        std::to_string(key.size()) + " bytes");
  }
}

// The returned key object holds its own copy of the bytes, so the caller may wipe the input
// afterwards.
PkeyPtr x25519PrivateKey(ByteView privateKey) {
  requireX25519Length("private key", privateKey);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) {
    throw CryptoError("x25519 private key rejected by OpenSSL");
  }
  return key;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time: 'A' maps to 0, '/' to 63 and all other bytes to -1, "="
// included. Indexing through unsigned char matters because a plain char may be negative.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) {
    entry = -1;
  }
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

// Decodes into any byte vector; the error text gives positions, never the (possibly secret) text.
template <class Vector>
Vector decodeBase64(std::string_view text) {
  // Also guarantees at least 4 characters in a non-empty text, so looking at the last two below
  // stays in bounds.
  if (text.size() % 4 != 0) {
    throw FormatError("Invalid base64 length " + std::to_string(text.size()) + " (not a multiple of 4)");
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  Vector out;
  // An upper bound that ignores padding, so the vector does not reallocate while decoding.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    const bool lastGroup = i + 4 == text.size();
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t position = i + j;
      const char c = text[position];
      std::int8_t value = kDecodeTable[static_cast<unsigned char>(c)];
      // Lets "=" through only in the padding places of the last group. In "A===" padding is 2, so
      // the "=" at j = 1 falls through to the table's -1 and throws.
      if (c == '=' && lastGroup && j >= 4 - padding) {
        value = 0;
      } else if (value < 0) {
        throw FormatError("Invalid base64 character (at character " + std::to_string(position + 1) + ")");
      }
      // Collects four 6-bit values into 24 bits. "TQ==" gives 19, 16, 0, 0, so group is 0x4D0000;
      // with padding 2 only the top byte 0x4D is written.
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (!lastGroup || padding < 2) {
      out.push_back(static_cast<std::uint8_t>(group >> 8));
    }
    if (!lastGroup || padding < 1) {
      out.push_back(static_cast<std::uint8_t>(group));
    }
    // The group holds decoded bytes, which may be secret, so it does not stay on the stack.
    cleanse(&group, sizeof group);
  }
  return out;
}

}  // namespace

// The guard lets empty buffers be passed, null pointer included.
void cleanse(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

void randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) {
    return;
  }
  // RAND_bytes takes an int, so larger sizes are refused before the cast could change them. On a
  // throw the contents of `out` must not be used.
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw CryptoError("secure random source failed");
  }
}

SecretBytes randomSecret(std::size_t size) {
  SecretBytes out(size);
  randomBytes(out);
  return out;
}

// Clears the low three bits, sets bit 254 and clears bit 255. A last byte of 0x00 becomes 0x40 and
// one of 0xFF becomes 0x7F; clamping twice changes nothing more.
void clampX25519PrivateKey(std::span<std::uint8_t, kX25519KeySize> scalar) noexcept {
  scalar[0] &= 0xF8;
  scalar[31] |= 0x40;
  scalar[31] &= 0x7F;
}

Bytes x25519PublicKey(ByteView privateKey) {
  const PkeyPtr key = x25519PrivateKey(privateKey);
  Bytes out(kX25519KeySize);
  // Passed in as the buffer's capacity and returned as the length written, hence the comparison
  // afterwards.
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != kX25519KeySize) {
    throw CryptoError("x25519 public key computation failed");
  }
  return out;
}

// The peer key's length is checked first, so it is the one reported when both keys have the wrong
// size.
SecretBytes x25519SharedSecret(ByteView privateKey, ByteView peerPublicKey) {
  requireX25519Length("peer public key", peerPublicKey);
  const PkeyPtr key = x25519PrivateKey(privateKey);
  const PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!peer) {
    throw CryptoError("x25519 peer public key rejected by OpenSSL");
  }
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  SecretBytes out(kX25519KeySize);
  std::size_t size = out.size();
  // Any 32-byte string is a valid u-coordinate (RFC 7748 section 5), so the peer key is not
  // validated further; a low-order key still fails below because OpenSSL refuses to return
  // the all-zero secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1 || size != kX25519KeySize) {
    throw CryptoError("x25519 agreement failed");
  }
  return out;
}

SecretBytes hkdfSha256(ByteView inputKeyingMaterial, ByteView salt, ByteView info, std::size_t length) {
  // Fetched once, on first use, and kept for the life of the process; C++ makes this
  // initialisation thread-safe. A failed fetch is kept too, so later calls throw as well.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) {
    throw CryptoError("HKDF is not available in OpenSSL");
  }
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) {
    throw CryptoError("HKDF context allocation failed");
  }
  // OpenSSL takes non-const pointers in OSSL_PARAM but only reads them for derivation input.
  // An empty salt is passed as a 1-byte array of length 0 so the parameter is still set.
  static std::uint8_t empty = 0;
  // The parameters only point at the caller's bytes, so the inputs must stay alive until
  // EVP_KDF_derive returns.
  auto octets = [](const char* name, ByteView bytes) {
    auto* data = bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
    return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
  };
  // A writable array because the constructor takes a non-const char pointer; the size 0 passed
  // with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, inputKeyingMaterial),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  // HKDF can expand to at most 255 hash blocks, here 255 * 32 = 8160 bytes; a longer request fails
  // here.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw CryptoError("HKDF-SHA-256 derivation failed for output length " + std::to_string(length));
  }
  return out;
}

std::string base64Encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, the exact output
  // size.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  const std::size_t rest = data.size() - i;
  // One or two bytes are left, and the missing ones count as zero bits. 0x4D alone gives "TQ==";
  // 0x4D 0x61 gives "TWE=".
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) {
      group |= std::uint32_t{data[i + 1]} << 8;
    }
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Bytes base64Decode(std::string_view text) { return decodeBase64<Bytes>(text); }

// For keys: the decoded bytes live in a buffer that is wiped when freed, which base64Decode's
// plain vector does not do.
SecretBytes base64DecodeSecret(std::string_view text) { return decodeBase64<SecretBytes>(text); }

}  // namespace brem::crypto
