#pragma once
// HomeAuthCallbacks: what the home screen does with auth callbacks from the portal — pushed by
// the host ("authCallback") or drained from its queue ("consumeAuthCallback") — and the hooks
// that hand this to the HomeController.
//
// A callback that carries a session re-authenticates the account shown: it is imported and the
// screen reloads entitlements and regions. A session for a different account is ignored: the
// home screen never starts a browser sign-in, so it has no state value to match, and any page
// can send a "zoriver" URL — without this check a page could swap the user into an account they
// never chose. The e-mail address in the URL is only what the page claims, so the identity
// service is asked whose the token is ("accounts:lookup"), and the session is taken only when
// that, too, is the account shown; a token it does not know is refused. Any other callback is a refresh signal (host "open" or "auth", "refresh" =
// "entitlements" or "source" = "billing") and reloads every time it arrives; the rest is
// ignored. The imported callback is remembered so its second copy (pushed and queued) is
// dropped. Failures are silent: the session and the screen stay as they were.
//
// Lifetime: the owner keeps this object alive longer than the controller the hooks are given
// to; the controller runs the hooks in its own scope, so they end with the screen. The import
// itself runs to its end on the loop (it belongs to the session). Loop thread only.

#include <functional>
#include <optional>
#include <string>

#include "client/app/home_context.h"
#include "client/auth/auth_controller.h"
#include "client/auth/firebase_auth_rest.h"
#include "runtime/binary_messenger.h"
#include "runtime/method_channel.h"
#include "runtime/task.h"
#include "runtime/value.h"

namespace brem {

class HomeAuthCallbacks {
 public:
  HomeAuthCallbacks(EventLoop& loop, AuthController& auth, BinaryMessenger& messenger, HttpClient& http,
                    const BuildSettings& settings);

  // The screen's reload of entitlements and regions; set once the controller exists.
  void setReload(std::function<Task<void>()> reload) { reload_ = std::move(reload); }
  // Hooks bound to this object, for HomeController::Dependencies.
  [[nodiscard]] HomeAuthCallbackHooks hooks();

  Task<void> handleAuthCallbackUrl(std::string raw);
  Task<void> handlePushedCallback(Value argument);
  // Drains the host's queue (auth_callback_drain.h) into handleAuthCallbackUrl.
  Task<void> consumePendingCallbacks();

 private:
  Task<void> reload();

  EventLoop& loop_;
  AuthController& auth_;
  FirebaseAuthRest identity_;
  MethodChannel app_;
  std::function<Task<void>()> reload_;
  std::optional<std::string> lastAuthCallbackUrl_;
};

}  // namespace brem
