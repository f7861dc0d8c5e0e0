/*
 * Takes callback URLs, pushed by the host or drained from its queue, through one handler that
 * either imports a session or reloads the screen's account data. A URL with an auth payload must
 * pass each check in turn: a usable token, the address shown on screen, and the identity service's
 * answer about the token's owner. A URL without one can only trigger a reload.
 */
#include "client/app/home_auth_callbacks.h"

#include "client/app/auth_callback_drain.h"
#include "contract/native_channels.h"
#include "client/auth/auth_callback_parser.h"
#include "client/auth/auth_callback_session.h"
#include "runtime/future.h"
#include "runtime/text.h"

namespace brem {

HomeAuthCallbacks::HomeAuthCallbacks(EventLoop& loop, AuthController& auth, BinaryMessenger& messenger,
                                     HttpClient& http, const BuildSettings& settings)
    : loop_(loop), auth_(auth), identity_(http, settings), app_(messenger, channels::kApp) {}

HomeAuthCallbackHooks HomeAuthCallbacks::hooks() {
  return {[this](Value argument) { return handlePushedCallback(std::move(argument)); },
          [this] { return consumePendingCallbacks(); },
          // The home screen never starts a browser sign-in, so none is ever pending here.
          [] {}};
}

Task<void> HomeAuthCallbacks::reload() {
  // Until setReload has been called this does nothing, so an early callback is harmless to the
  // caller.
  if (reload_) co_await reload_();
}

Task<void> HomeAuthCallbacks::handlePushedCallback(Value argument) {
  std::string url = extractAuthCallbackUrl(argument);
  if (!url.empty()) co_await handleAuthCallbackUrl(std::move(url));
}

Task<void> HomeAuthCallbacks::consumePendingCallbacks() {
  return drainAuthCallbacks(app_, [this](std::string url) { return handleAuthCallbackUrl(std::move(url)); });
}

Task<void> HomeAuthCallbacks::handleAuthCallbackUrl(std::string raw) {
  const std::string normalized = normalizeAuthCallbackUrl(raw);
  // Only the last imported URL is remembered. Refresh signals are never stored, which is why a
  // repeated one reloads again.
  if (normalized.empty() || lastAuthCallbackUrl_ == normalized) co_return;
  std::optional<AuthCallbackUri> uri = parseAuthCallbackUri(normalized, AuthCallbackVariant::compact);
  AuthCallbackParams params = parseAuthCallbackParams(normalized, AuthCallbackVariant::compact);

  if (hasAuthPayload(params, AuthCallbackVariant::compact)) {
    AuthCallbackSession session = selectAuthCallbackSession(std::move(params), uri, AuthCallbackVariant::compact);
    if (!session.idToken || session.idToken->empty() || session.email.empty()) co_return;
    auto sameAccount = [](const std::string& a, const std::string& b) {
      return text::toLower(text::trim(a)) == text::toLower(text::trim(b));
    };
    // A copy, not a reference, because it is compared with the live state after the lookup has
    // suspended.
    const std::optional<std::string> current = auth_.state().email;
    if (!current || text::trim(*current).empty() || !sameAccount(session.email, *current)) co_return;
    try {
      // Whose the token really is: a page can put any address beside it.
      const std::optional<std::string> owner = co_await identity_.lookupEmail(*session.idToken);
      // The session may have changed hands during the question.
      if (!owner || !sameAccount(*owner, *current) || auth_.state().email != current) co_return;
      // Shared: a half-written session must not be left behind if the screen goes meanwhile.
      Future<void> imported =
          shareDetached(loop_, auth_.importSessionTokens(std::move(session.email), session.expiresIn,
                                                         std::move(*session.idToken), std::move(session.refreshToken)));
      co_await imported;
    } catch (const std::exception&) {
      co_return;
    }
    // Recorded only after a successful import, so that a second copy of a URL whose import failed
    // is tried again.
    lastAuthCallbackUrl_ = normalized;
    co_await reload();
    co_return;
  }

  // A missing parameter reads as "", which matches none of the values below; "Entitlements" and
  // "entitlements" count alike.
  auto lowered = [&params](std::string_view key) { return text::toLower(firstValue(params, {key}).value_or("")); };
  const std::string host = uri ? text::toLower(uri->host) : "";
  if (host == "open" || host == "auth" || lowered("refresh") == "entitlements" || lowered("source") == "billing") {
    co_await reload();
  }
}

}  // namespace brem
