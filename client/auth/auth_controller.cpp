#include "client/auth/auth_controller.h"

#include "client/api/brem_api.h"
#include "client/core/text.h"
#include "runtime/errors.h"

namespace brem {

AuthController::AuthController(EventLoop& loop, std::shared_ptr<AppStorage> storage, HttpClient& http,
                               BuildSettings settings)
    : _loop(loop), _storage(std::move(storage)), _http(http), _settings(std::move(settings)), _identity(http, _settings) {}

AuthController::ListenerId AuthController::addListener(Listener listener) { return _listeners.add(std::move(listener)); }

void AuthController::removeListener(ListenerId id) { _listeners.remove(id); }

void AuthController::notify() { _listeners.notify(); }

std::optional<std::string> AuthController::readText(const char* key) const {
  // A setting of the wrong type under a session key is treated like a missing one.
  try {
    return _storage->getString(key);
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

Task<void> AuthController::init() {
  std::optional<std::string> idToken = readText(keys::kAuthIdToken);
  std::optional<std::string> refreshToken = readText(keys::kAuthRefreshToken);
  std::optional<std::string> email = readText(keys::kAuthEmail);
  std::optional<std::string> expiryText = readText(keys::kAuthIdTokenExpiry);

  _idTokenExpiryEpochSeconds = expiryText ? text::parseInteger(*expiryText) : std::nullopt;
  _supportsRefresh = refreshToken && !text::trim(*refreshToken).empty();

  if (!idToken || !email) {
    _state = AuthState{AuthStatus::signedOut, std::nullopt, std::nullopt};
  } else {
    _state = AuthState{AuthStatus::signedIn, email, idToken};
    bool failed = false;
    try {
      if (_supportsRefresh) {
        co_await ensureFreshIdToken();
      } else if (_idTokenExpiryEpochSeconds &&
                 _loop.wallNowEpochSeconds() >= *_idTokenExpiryEpochSeconds - kIdTokenRefreshMarginSeconds) {
        co_await signOut();
      }
    } catch (...) {
      failed = true;
    }
    if (failed) co_await signOut();
  }
  notify();
}

void AuthController::throwIfSignedOutSince(std::uint64_t epoch) const {
  if (_signOutEpoch != epoch) throw StateError("Not signed in");
}

Task<void> AuthController::signIn(std::string email, std::string password) {
  std::uint64_t epoch = _signOutEpoch;
  FirebaseAuthTokens tokens = co_await _identity.signInWithEmailPassword(std::move(email), std::move(password));
  co_await applyTokens(std::move(tokens), true, epoch);
  notify();
}

Task<void> AuthController::registerAccount(std::string email, std::string password) {
  std::uint64_t epoch = _signOutEpoch;
  FirebaseAuthTokens tokens = co_await _identity.signUpWithEmailPassword(std::move(email), std::move(password));
  co_await applyTokens(std::move(tokens), true, epoch);
  notify();
}

Task<void> AuthController::importSessionTokens(std::string email, std::int64_t expiresIn, std::string idToken,
                                               std::string refreshToken) {
  if (idToken.empty()) throw StateError("Missing id token.");
  std::string trimmedEmail = text::trim(email);
  if (trimmedEmail.empty()) throw StateError("Missing account email.");
  bool supportsRefresh = !refreshToken.empty();
  FirebaseAuthTokens tokens{std::move(idToken), std::move(refreshToken), std::move(trimmedEmail),
                            expiresIn > 0 ? expiresIn : 3600};
  co_await applyTokens(std::move(tokens), supportsRefresh, _signOutEpoch);
  notify();
}

Task<std::string> AuthController::ensureFreshIdToken(bool force) {
  if (_state.status != AuthStatus::signedIn || !_state.idToken || !_state.email) {
    throw StateError("Not signed in");
  }
  bool needsRefresh = !_idTokenExpiryEpochSeconds ||
                      _loop.wallNowEpochSeconds() >= *_idTokenExpiryEpochSeconds - kIdTokenRefreshMarginSeconds;
  if (!force && !needsRefresh) co_return *_state.idToken;

  if (_supportsRefresh) {
    if (_refreshInFlight) {
      Future<std::string> shared = *_refreshInFlight;
      co_return co_await shared;
    }
    Future<std::string> mine = _scope.share(refreshIdTokenInternal());
    _refreshInFlight = mine;
    std::exception_ptr failure;
    std::string token;
    try {
      token = co_await mine;
    } catch (...) {
      failure = std::current_exception();
    }
    // Clear the record only if it is still ours: a sign-out may have dropped it and a newer
    // refresh may have taken its place meanwhile.
    if (_refreshInFlight && _refreshInFlight->sameStateAs(mine)) _refreshInFlight.reset();
    if (failure) std::rethrow_exception(failure);
    co_return token;
  }

  if (needsRefresh) throw StateError("Session expired. Please sign in again in the web portal.");
  co_return *_state.idToken;
}

Task<std::string> AuthController::refreshIdTokenInternal() {
  std::uint64_t epoch = _signOutEpoch;
  std::optional<std::string> refreshToken = readText(keys::kAuthRefreshToken);
  if (!refreshToken || refreshToken->empty()) throw StateError("Missing refresh token");
  FirebaseAuthTokens tokens = co_await _identity.refreshIdToken(*refreshToken);
  std::string idToken = tokens.idToken;
  co_await applyTokens(std::move(tokens), true, epoch);
  notify();
  co_return idToken;
}

Task<void> AuthController::applyTokens(FirebaseAuthTokens tokens, bool supportsRefresh, std::uint64_t epoch) {
  // Checked before every write: once a sign-out has begun, no key of the old session may be
  // written again (its clearing was queued first, so an earlier write cannot outlive it).
  throwIfSignedOutSince(epoch);
  co_await _storage->setString(keys::kAuthIdToken, tokens.idToken);
  throwIfSignedOutSince(epoch);
  co_await _storage->setString(keys::kAuthRefreshToken, tokens.refreshToken);
  throwIfSignedOutSince(epoch);
  co_await _storage->setString(keys::kAuthEmail, tokens.email);
  std::int64_t expiry = _loop.wallNowEpochSeconds() + tokens.lifetimeSeconds;
  bool refreshable = supportsRefresh && !tokens.refreshToken.empty();
  throwIfSignedOutSince(epoch);
  co_await _storage->setString(keys::kAuthIdTokenExpiry, std::to_string(expiry));
  throwIfSignedOutSince(epoch);
  // Memory changes only once every key is written, so a failed write leaves the session as it was.
  _supportsRefresh = refreshable;
  _idTokenExpiryEpochSeconds = expiry;
  _state = AuthState{AuthStatus::signedIn, std::move(tokens.email), std::move(tokens.idToken)};
}

Task<void> AuthController::signOut() {
  ++_signOutEpoch;
  co_await _storage->clearAuth();
  _idTokenExpiryEpochSeconds.reset();
  _refreshInFlight.reset();
  _state = AuthState{AuthStatus::signedOut, std::nullopt, std::nullopt};
  notify();
}

Task<void> AuthController::deleteAccount() {
  std::string idToken = co_await ensureFreshIdToken(true);
  BremApi api(_http, _settings.apiBaseUrl, std::move(idToken));
  co_await api.deleteAccount();
  co_await signOut();
}

}  // namespace brem
