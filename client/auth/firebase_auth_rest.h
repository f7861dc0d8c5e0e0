#pragma once
// FirebaseAuthRest: the client of the hosted identity service's REST interface (Identity
// Toolkit v1 account calls and the Secure Token v1 exchange).
//
// Stateless apart from its configuration: every operation is one or two HTTP calls and returns
// a token set or throws. No retries, no time-outs beyond the HTTP client's own. Transport and
// JSON errors reach the caller unchanged. Tokens never appear in error messages; the
// service's own answer body does, as the product has always shown it.

#include <optional>
#include <string>

#include "client/auth/placeholder_email.h"
#include "runtime/build_settings.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/task.h"

namespace brem {

struct FirebaseAuthTokens {
  std::string idToken;
  std::string refreshToken;  // may be empty
  std::string email;
  std::int64_t lifetimeSeconds = 3600;
};

class FirebaseAuthRest {
 public:
  FirebaseAuthRest(HttpClient& http, const BuildSettings& settings);

  Task<FirebaseAuthTokens> signInWithEmailPassword(std::string email, std::string password);
  Task<FirebaseAuthTokens> signUpWithEmailPassword(std::string email, std::string password);
  Task<FirebaseAuthTokens> refreshIdToken(std::string refreshToken);

  Task<std::optional<std::string>> lookupEmail(std::string idToken);
  Task<FirebaseAuthTokens> tokensFromIdToolkitResponse(Json map);
  [[nodiscard]] std::string getFirebaseApiKey() const { return apiKey_; }

  // The value readers used on every answer field: absent or null gives "", a text is itself,
  // anything else its text form (3600 gives "3600"). readInt parses that text as a decimal
  // integer and gives 3600 when it isn't one.
  static std::string readString(const Json* value);
  static std::int64_t readInt(const Json* value);

 private:
  Task<FirebaseAuthTokens> emailPasswordCall(std::string endpoint, std::string failurePrefix,
                                             std::string email, std::string password);
  HttpClient& http_;
  std::string identityToolkitUrl_;
  std::string secureTokenUrl_;
  std::string apiKey_;
};

}  // namespace brem
