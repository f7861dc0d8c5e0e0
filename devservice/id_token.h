#pragma once
// ID tokens of the local service: JWTs (header.payload.signature, base64url without padding)
// signed with HMAC-SHA-256 under a secret drawn at start-up, so tokens die with the process.
// Claims: "iss", "aud", "sub" (account id), "email", "iat", "exp" (seconds since the epoch).
//
// Immutable after construction; safe to use from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto_primitives.h"

namespace brem::devservice {

struct IdTokenClaims {
  std::string accountId;
  std::string email;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
};

enum class IdTokenVerdict { valid, malformed, badSignature, expired };

struct IdTokenCheck {
  IdTokenVerdict verdict = IdTokenVerdict::malformed;
  IdTokenClaims claims;  // filled when the verdict is valid or expired
};

class IdTokenSigner {
 public:
  IdTokenSigner();

  [[nodiscard]] std::string issue(const IdTokenClaims& claims) const;
  // A token is expired once `now` reaches its "exp".
  [[nodiscard]] IdTokenCheck verify(std::string_view token, std::int64_t now) const;

 private:
  [[nodiscard]] std::string sign(std::string_view signingInput) const;
  crypto::SecretBytes secret_;
};

}  // namespace brem::devservice
