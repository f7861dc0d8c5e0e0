#include "devservice/encoding.h"

#include <openssl/sha.h>

#include <algorithm>

#include "runtime/errors.h"

namespace brem::devservice {

std::string hexEncode(crypto::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::string base64UrlEncode(crypto::ByteView data) {
  std::string text = crypto::base64Encode(data);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

crypto::Bytes base64UrlDecode(std::string_view text) {
  std::string standard(text);
  if (standard.find_first_of("+/=") != std::string::npos) throw FormatError("not base64url");
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  while (standard.size() % 4 != 0) standard.push_back('=');
  return crypto::base64Decode(standard);
}

std::string sha256Hex(crypto::ByteView data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return hexEncode(digest);
}

std::string randomHex(std::size_t count) {
  crypto::Bytes random(count);
  crypto::randomBytes(random);
  return hexEncode(random);
}

}  // namespace brem::devservice
