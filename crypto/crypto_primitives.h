#pragma once
// The small set of classical primitives the tunnel key material needs, all from OpenSSL 3:
// secure random bytes, X25519, HKDF-SHA-256 and standard base64.
//
// Every function is stateless and safe to call from any thread. Failures throw:
//   - ArgumentError for inputs of the wrong size (the message quotes the received length),
//   - FormatError for text that is not base64,
//   - CryptoError when OpenSSL itself reports a failure (random source, X25519 agreement that
//     yields the all-zero secret of a low-order peer key, HKDF).
// No message ever contains key material.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.h"

namespace brem {

// OpenSSL reported a failure in a primitive (not a caller mistake).
class CryptoError : public Error {
 public:
  explicit CryptoError(std::string message) : Error("CryptoError: " + message) {}
};

namespace crypto {

// Overwrites `size` bytes at `data` in a way the optimiser keeps (OPENSSL_cleanse).
void cleanse(void* data, std::size_t size) noexcept;

// Allocator that wipes memory before giving it back, so secrets held in a vector do not
// survive in freed heap blocks (including the blocks left behind when the vector grows).
template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept {
    cleanse(pointer, count * sizeof(T));
    ::operator delete(pointer);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

using Bytes = std::vector<std::uint8_t>;
using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kSha256Size = 32;

// Fills `out` from OpenSSL's cryptographically secure generator (RAND_bytes).
void randomBytes(std::span<std::uint8_t> out);
[[nodiscard]] SecretBytes randomSecret(std::size_t size);

// Clamps a 32-byte X25519 scalar in place as RFC 7748 section 5 prescribes.
void clampX25519PrivateKey(std::span<std::uint8_t, kX25519KeySize> scalar) noexcept;

// X25519(privateKey, 9): the public key of a 32-byte private scalar.
[[nodiscard]] Bytes x25519PublicKey(ByteView privateKey);

// X25519(privateKey, peerPublicKey): the 32-byte shared secret. A peer key that is not
// 32 bytes is an ArgumentError naming x25519, the expected 32 bytes and the received length.
[[nodiscard]] SecretBytes x25519SharedSecret(ByteView privateKey, ByteView peerPublicKey);

// HKDF with HMAC-SHA-256 as RFC 5869 defines it (extract, then expand to `length` bytes).
[[nodiscard]] SecretBytes hkdfSha256(ByteView inputKeyingMaterial, ByteView salt, ByteView info,
                                     std::size_t length);

// Standard base64 (RFC 4648 alphabet, "=" padding).
[[nodiscard]] std::string base64Encode(ByteView data);
// Strict decoding: the length must be a multiple of 4, padding may only end the text, and
// every other character must be in the alphabet. Anything else throws FormatError.
[[nodiscard]] Bytes base64Decode(std::string_view text);
[[nodiscard]] SecretBytes base64DecodeSecret(std::string_view text);

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace crypto
}  // namespace brem
