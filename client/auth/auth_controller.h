#pragma once
// AuthController: the client's session — who is signed in, with which ID token, until when.
//
// It restores the session from the settings store at start (`init`), keeps the ID token fresh
// for every service call (`ensureFreshIdToken`), adopts token sets from the identity service or
// from a browser sign-in, and clears everything on sign-out. Listeners are called on the loop's
// thread after: the end of `init`; each successful sign-in, registration, import and refresh;
// the end of `signOut`.
//
// Concurrency: everything runs on the loop's thread and interleaves only at waits. Any number
// of simultaneous `ensureFreshIdToken` calls that need a refresh share one exchange with the
// identity service and all get its result or its error. A sign-out is final for everything
// that started before it: a refresh, sign-in or import still running when the user signs out
// writes nothing more and fails with "Not signed in", so an ended session never comes back.
//
// Lifetime: one controller normally lives for the whole process; the work it starts on its
// own (the shared refresh) belongs to its task scope and ends with it.
//
// The refresh token is never kept in memory; it is read from the store when a refresh runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/auth/firebase_auth_rest.h"
#include "client/core/app_storage.h"
#include "runtime/build_settings.h"
#include "runtime/event_loop.h"
#include "runtime/future.h"
#include "runtime/http_client.h"
#include "runtime/listener_list.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace brem {

enum class AuthStatus { unknown, signedIn, signedOut };

struct AuthState {
  AuthStatus status = AuthStatus::unknown;
  std::optional<std::string> email;    // present when signed in
  std::optional<std::string> idToken;  // present when signed in
};

// Seconds before the stored expiry at which the ID token counts as due for a refresh.
inline constexpr std::int64_t kIdTokenRefreshMarginSeconds = 120;

class AuthController {
 public:
  using Listener = ListenerList::Listener;
  using ListenerId = ListenerList::Id;

  AuthController(EventLoop& loop, std::shared_ptr<AppStorage> storage, HttpClient& http, BuildSettings settings);

  [[nodiscard]] const AuthState& state() const { return _state; }

  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);

  Task<void> init();
  Task<void> signIn(std::string email, std::string password);
  // Registration of a new account ("register" is a reserved word in C++).
  Task<void> registerAccount(std::string email, std::string password);
  Task<void> importSessionTokens(std::string email, std::int64_t expiresIn, std::string idToken,
                                 std::string refreshToken);
  // An ID token valid for at least two more minutes; refreshes when due or when forced.
  Task<std::string> ensureFreshIdToken(bool force = false);
  Task<void> signOut();
  // Deletes the account at the service with a freshly forced token, then signs out.
  Task<void> deleteAccount();

  [[nodiscard]] AppStorage& storage() const { return *_storage; }

 private:
  Task<std::string> refreshIdTokenInternal();
  // Stores `tokens` and adopts them, unless a sign-out began after `epoch` was read.
  Task<void> applyTokens(FirebaseAuthTokens tokens, bool supportsRefresh, std::uint64_t epoch);
  void throwIfSignedOutSince(std::uint64_t epoch) const;
  void notify();
  std::optional<std::string> readText(const char* key) const;

  EventLoop& _loop;
  std::shared_ptr<AppStorage> _storage;
  HttpClient& _http;
  BuildSettings _settings;
  FirebaseAuthRest _identity;
  AuthState _state;
  bool _supportsRefresh = false;
  std::optional<std::int64_t> _idTokenExpiryEpochSeconds;
  std::optional<Future<std::string>> _refreshInFlight;
  ListenerList _listeners;
  // Counts sign-outs; work that started under an older value must not restore the session.
  std::uint64_t _signOutEpoch = 0;
  TaskScope _scope{_loop};
};

}  // namespace brem
