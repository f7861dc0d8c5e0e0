#include "client/auth/firebase_auth_rest.h"

#include "client/api/api_answer_decoding.h"
#include "client/core/text.h"
#include "runtime/errors.h"

namespace brem {

namespace {

const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

FirebaseAuthRest::FirebaseAuthRest(HttpClient& http, const BuildSettings& settings)
    : http_(http),
      identityToolkitUrl_(settings.identityToolkitUrl),
      secureTokenUrl_(settings.secureTokenUrl),
      apiKey_(settings.identityApiKey) {}

std::string FirebaseAuthRest::readString(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::int64_t FirebaseAuthRest::readInt(const Json* value) {
  return text::parseInteger(readString(value)).value_or(3600);
}

Task<FirebaseAuthTokens> FirebaseAuthRest::signInWithEmailPassword(std::string email, std::string password) {
  return emailPasswordCall("/accounts:signInWithPassword", "Login failed: ", std::move(email), std::move(password));
}

Task<FirebaseAuthTokens> FirebaseAuthRest::signUpWithEmailPassword(std::string email, std::string password) {
  return emailPasswordCall("/accounts:signUp", "Registration failed: ", std::move(email), std::move(password));
}

// Coroutine parameters are taken by value: the task is lazy and outlives the caller's temporaries.
Task<FirebaseAuthTokens> FirebaseAuthRest::emailPasswordCall(std::string endpoint, std::string prefix,
                                                             std::string email, std::string password) {
  Json body = Json::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  body["returnSecureToken"] = true;
  HttpRequest request;
  request.method = "POST";
  request.url = identityToolkitUrl_ + endpoint + "?key=" + getFirebaseApiKey();
  request.headers = {{"content-type", "application/json"}};
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  HttpResponse response = co_await http_.send(std::move(request));
  // The prefix is followed directly by the body; the status is not part of this message.
  if (!response.isSuccess()) throw StateError(prefix + response.body);
  co_return co_await tokensFromIdToolkitResponse(decodeJsonObject(response.body));
}

Task<FirebaseAuthTokens> FirebaseAuthRest::tokensFromIdToolkitResponse(Json map) {
  FirebaseAuthTokens tokens;
  tokens.idToken = readString(field(map, "idToken"));
  tokens.refreshToken = readString(field(map, "refreshToken"));
  std::string accountId = readString(field(map, "localId"));
  if (tokens.idToken.empty() || tokens.refreshToken.empty() || accountId.empty()) {
    throw StateError("Auth response missing required tokens.");
  }
  tokens.email = text::trim(readString(field(map, "email")));
  if (tokens.email.empty()) tokens.email = (co_await lookupEmail(tokens.idToken)).value_or("");
  if (tokens.email.empty()) tokens.email = "user+" + accountId + "@" + std::string(kPlaceholderEmailDomain);
  tokens.lifetimeSeconds = readInt(field(map, "expiresIn"));
  co_return tokens;
}

Task<FirebaseAuthTokens> FirebaseAuthRest::refreshIdToken(std::string refreshToken) {
  HttpRequest request;
  request.method = "POST";
  request.url = secureTokenUrl_ + "/v1/token?key=" + getFirebaseApiKey();
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  // Sent exactly as stored: the identity service issues tokens in the URL-safe alphabet.
  request.body = "grant_type=refresh_token&refresh_token=" + refreshToken;
  HttpResponse response = co_await http_.send(std::move(request));
  if (!response.isSuccess()) throw StateError("Token refresh failed: " + response.body);
  Json json = decodeJsonObject(response.body);
  FirebaseAuthTokens tokens;
  tokens.idToken = readString(field(json, "id_token"));
  tokens.email = text::trim(readString(field(json, "email")));
  if (tokens.email.empty() && !tokens.idToken.empty()) {
    tokens.email = (co_await lookupEmail(tokens.idToken)).value_or("");
  }
  if (tokens.email.empty()) tokens.email = text::trim(readString(field(json, "user_id")));
  tokens.refreshToken = readString(field(json, "refresh_token"));
  tokens.lifetimeSeconds = readInt(field(json, "expires_in"));
  co_return tokens;
}

Task<std::optional<std::string>> FirebaseAuthRest::lookupEmail(std::string idToken) {
  Json body = Json::object();
  body["idToken"] = std::move(idToken);
  HttpRequest request;
  request.method = "POST";
  request.url = identityToolkitUrl_ + "/accounts:lookup?key=" + getFirebaseApiKey();
  request.headers = {{"content-type", "application/json"}};
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  HttpResponse response = co_await http_.send(std::move(request));
  if (!response.isSuccess()) co_return std::nullopt;
  // An undecodable body is not caught here: it fails the operation that asked.
  Json json = decodeJsonAnswer(response.body);
  if (!json.is_object()) co_return std::nullopt;
  const Json* users = field(json, "users");
  if (!users || !users->is_array() || users->empty() || !(*users)[0].is_object()) co_return std::nullopt;
  std::string email = text::trim(readString(field((*users)[0], "email")));
  if (email.empty()) co_return std::nullopt;
  co_return email;
}

}  // namespace brem
