#include "client/app/login_controller.h"

#include <array>
#include <cstdint>

#include "client/app/auth_callback_drain.h"
#include "contract/native_channels.h"
#include "client/auth/auth_callback_parser.h"
#include "client/auth/auth_callback_session.h"
#include "client/core/app_storage.h"
#include "crypto/crypto_primitives.h"
#include "runtime/errors.h"
#include "runtime/future.h"
#include "runtime/text.h"

namespace brem {
namespace {

constexpr const char* kBadStatePrefix = "Bad state: ";

// Query values as a browser's form encoding writes them: unreserved characters stay, the rest
// becomes %XX.
std::string encodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StateError& e) {
    return e.message();
  } catch (const ChannelError& e) {
    return e.message().value_or(e.what());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

// Written back as they were read: the screen has no control for them. Failures are not the
// user's business.
Task<void> persistRememberMe(std::shared_ptr<KeyValueStore> store, bool rememberMe, std::string email) {
  try {
    co_await store->setBool(keys::kRememberMe, rememberMe);
    if (rememberMe) {
      co_await store->setString(keys::kRememberEmail, text::trim(email));
    } else {
      co_await store->remove(keys::kRememberEmail);
    }
  } catch (const std::exception&) {
  }
}

// Borrows only what lives for the process, so it finishes even when the notification of the
// import replaces the screen that started it.
Task<void> importAndRemember(AuthController& auth, AuthCallbackSession session, bool rememberMe,
                             std::string rememberedEmail) {
  co_await auth.importSessionTokens(session.email, session.expiresIn, session.idToken.value_or(""),
                                    session.refreshToken);
  co_await persistRememberMe(auth.storage().sharedStore(), rememberMe, std::move(rememberedEmail));
}

}  // namespace

LoginController::LoginController(Dependencies deps)
    : loop_(deps.loop),
      auth_(deps.auth),
      portalBaseUrl_(std::move(deps.portalBaseUrl)),
      urls_(deps.urls),
      tunnel_(deps.messenger, channels::kTunnel),
      app_(deps.messenger, channels::kApp),
      polling_(deps.loop),
      scope_(deps.loop) {}

LoginController::~LoginController() {
  if (sessionListener_) auth_.removeListener(*sessionListener_);
  // Only while it is still ours: the home screen may have installed its own already.
  if (appRegistration_) app_.removeMethodCallHandler(*appRegistration_);
}

void LoginController::start() {
  scope_.spawn(loadRememberPref());
  appRegistration_ =
      app_.setMethodCallHandler([this](MethodCall call) { return scope_.run(handleNativeAppCall(std::move(call))); });
  sessionListener_ = auth_.addListener([this] { onSessionChanged(); });
  scope_.spawn(consumePendingAuthCallback());
}

LoginController::ListenerId LoginController::addListener(Listener listener) {
  return listeners_.add(std::move(listener));
}

void LoginController::removeListener(ListenerId id) { listeners_.remove(id); }

void LoginController::notify() { listeners_.notify(); }

void LoginController::onLoginPressed() {
  if (state_.busy) return;
  scope_.spawn(openPortalLogin());
}

void LoginController::onResetPressed() {
  if (state_.busy) return;
  scope_.spawn(resetNetwork());
}

// ---------------------------------------------------------------- portal

std::string LoginController::generateNonce() {
  std::array<std::uint8_t, kAuthNonceLength> bytes{};
  crypto::randomBytes(bytes);
  std::string nonce;
  nonce.reserve(kAuthNonceLength);
  static_assert(kAuthNonceAlphabet.size() == 64);
  for (std::uint8_t byte : bytes) nonce.push_back(kAuthNonceAlphabet[byte & 0x3F]);
  return nonce;
}

std::string LoginController::portalLoginUrl(const std::string& nonce) const {
  std::string base = portalBaseUrl_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/portal?desktop_callback=" + encodeQueryValue(kAuthCallbackAddress) +
         "&auth_state=" + encodeQueryValue(nonce) + "&platform=" + encodeQueryValue(kPortalPlatform) +
         "&callback_mode=compact";
}

Task<void> LoginController::openPortalLogin() {
  std::string nonce = generateNonce();
  std::string url = portalLoginUrl(nonce);
  state_.busy = true;
  state_.error.reset();
  state_.waitingForPortal = true;
  state_.pendingAuthNonce = nonce;
  startPortalCallbackPolling();
  notify();

  std::optional<std::string> shown;
  try {
    // No in-app web view on this platform: a browser that does not take the address ends it.
    if (!urls_.openUrl(url)) throw StateError(login_text::kCouldNotOpenPortal);
  } catch (const ChannelError& e) {
    std::string code = text::toLower(text::trim(e.code()));
    if (code == "auth_canceled" || code == "cancelled") {
      shown = login_text::kSignInCanceled;
    } else {
      shown = friendlyPortalAuthError(e.message().value_or(e.what()));
    }
  } catch (...) {
    shown = friendlyPortalAuthError(std::current_exception());
  }
  if (shown) {
    state_.error = *shown;
    state_.waitingForPortal = false;
    state_.pendingAuthNonce.reset();
    stopPortalCallbackPolling();
  }
  state_.busy = false;
  notify();
  co_return;
}

void LoginController::startPortalCallbackPolling() {
  polling_.cancelAll();
  state_.polling = true;
  polling_.spawn(pollPortalCallbacks());
}

void LoginController::stopPortalCallbackPolling() {
  polling_.cancelAll();
  state_.polling = false;
  state_.portalPollInFlight = false;
}

Task<void> LoginController::pollPortalCallbacks() {
  // No overall limit: polling ends with the sign-in attempt or with the screen.
  while (true) {
    co_await sleepFor(loop_, kPortalPollInterval);
    if (!state_.waitingForPortal || state_.portalPollInFlight) continue;
    // In the screen's scope: a tick under way finishes even when the wait it served ends.
    scope_.spawn(pollTick());
  }
}

Task<void> LoginController::pollTick() {
  state_.portalPollInFlight = true;
  try {
    co_await consumePendingAuthCallback();
  } catch (const std::exception&) {
  }
  state_.portalPollInFlight = false;
}

Task<void> LoginController::consumePendingAuthCallback() {
  return drainAuthCallbacks(app_, [this](std::string url) { return handleAuthCallbackUrl(std::move(url)); });
}

Task<void> LoginController::handleAuthCallbackUrl(std::string raw) {
  const std::string normalized = normalizeAuthCallbackUrl(raw);
  // The same callback arrives twice (pushed and queued); the copy of an imported one is dropped.
  if (state_.lastAuthCallbackUrl == normalized) co_return;
  state_.busy = true;
  state_.error.reset();
  notify();

  std::optional<std::string> shown;
  try {
    if (normalized.empty()) throw StateError(login_text::kUnsupportedCallback);
    std::optional<AuthCallbackUri> uri = parseAuthCallbackUri(normalized, AuthCallbackVariant::full);
    AuthCallbackParams params = parseAuthCallbackParams(normalized, AuthCallbackVariant::full);
    if (!uri && !hasAuthPayload(params, AuthCallbackVariant::full)) {
      throw StateError(login_text::kUnsupportedCallback);
    }
    // Without this a page could hand the client a session the user never asked for.
    const std::string pending = text::trim(state_.pendingAuthNonce.value_or(""));
    if (!pending.empty()) {
      std::string received = firstValue(params, {"auth_state", "authState", "state"}).value_or("");
      if (received.empty()) throw StateError(login_text::kMissingAuthState);
      if (received != pending) throw StateError(login_text::kStateMismatch);
    }
    AuthCallbackSession session = selectAuthCallbackSession(std::move(params), uri, AuthCallbackVariant::full);
    if (!session.idToken || session.idToken->empty() || session.email.empty()) {
      throw StateError(login_text::kMissingSessionDetails);
    }
    Future<void> imported =
        shareDetached(loop_, importAndRemember(auth_, std::move(session), state_.rememberMe, state_.rememberedEmail));
    co_await imported;
  } catch (...) {
    shown = friendlyPortalAuthError(std::current_exception());
  }
  // Reached only while the screen is still shown (the scope ends the chain otherwise).
  if (shown) {
    state_.error = *shown;
  } else {
    state_.lastAuthCallbackUrl = normalized;
  }
  state_.waitingForPortal = false;
  state_.pendingAuthNonce.reset();
  stopPortalCallbackPolling();
  state_.busy = false;
  notify();
}

void LoginController::onSessionChanged() {
  if (!state_.waitingForPortal || auth_.state().status != AuthStatus::signedIn) return;
  state_.waitingForPortal = false;
  state_.pendingAuthNonce.reset();
  state_.error.reset();
  stopPortalCallbackPolling();
  notify();
}

std::string LoginController::friendlyPortalAuthError(const std::exception_ptr& error) {
  return friendlyPortalAuthError(messageOf(error));
}

std::string LoginController::friendlyPortalAuthError(std::string message) {
  std::string_view view = message;
  if (view.starts_with(kBadStatePrefix)) view.remove_prefix(std::string_view(kBadStatePrefix).size());
  const std::string trimmed = text::trim(view);
  const std::string lower = text::toLower(trimmed);
  auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("state mismatch")) return "Sign-in verification failed (state mismatch). Please tap Login again.";
  if (has("missing auth state")) return "Sign-in verification failed. Please tap Login again.";
  if (has("unsupported login callback")) return "Login callback was invalid. Please sign in again.";
  if (has("missing session details")) return "Sign-in verification failed. Please sign in again.";
  if (has("missing id token")) return "Sign-in verification failed. Please sign in again.";
  if (has("import") && has("session")) return "Could not import your login session. Please try again.";
  if (!trimmed.empty()) return trimmed;
  return "Sign-in verification failed. Please try again.";
}

// ---------------------------------------------------------------- remember-me

Task<void> LoginController::loadRememberPref() {
  const KeyValueStore& store = auth_.storage().store();
  bool rememberMe = true;
  std::string email;
  try {
    rememberMe = store.getBool(keys::kRememberMe).value_or(true);
    email = store.getString(keys::kRememberEmail).value_or("");
  } catch (const std::exception&) {
    co_return;
  }
  state_.rememberMe = rememberMe;
  if (rememberMe && !email.empty()) state_.rememberedEmail = email;
  notify();
}

// ---------------------------------------------------------------- reset

Task<void> LoginController::resetNetwork() {
  state_.busy = true;
  state_.error.reset();
  notify();
  std::string outcome = login_text::kResetDone;
  try {
    co_await tunnel_.invokeMethod("stop");
    co_await tunnel_.invokeMethod("resetProfile");
  } catch (...) {
    outcome = login_text::kResetFailed;
  }
  state_.error = outcome;
  state_.busy = false;
  notify();
}

// ---------------------------------------------------------------- host calls

ValueMap LoginController::menuBarState() const {
  return ValueMap{
      {"screen", Value("login")},
      {"connected", Value(false)},
      {"busy", Value(state_.busy || state_.waitingForPortal)},
      {"regionId", Value("Auto")},
      {"regionLabel", Value("Auto")},
      {"pqEnabled", Value(false)},
      {"canConnect", Value(false)},
      {"canDisconnect", Value(false)},
      {"reason", Value("login_required")},
  };
}

Task<Value> LoginController::handleNativeAppCall(MethodCall call) {
  const std::string& method = call.method;
  if (method == "authCallback") {
    std::string url = extractNativeCallbackArg(call.arguments);
    if (!url.empty()) co_await handleAuthCallbackUrl(std::move(url));
    co_return Value();
  }
  if (method == "menuBarGetState") co_return Value(menuBarState());
  if (method == "menuBarConnect") {
    co_return Value(ValueMap{{"accepted", Value(false)},
                             {"reason", Value("login_required")},
                             {"message", Value(login_text::kSignInRequired)}});
  }
  if (method == "menuBarDisconnect" || method == "menuBarSelectRegion" || method == "menuBarSetPqEnabled") {
    co_return Value(ValueMap{{"accepted", Value(false)}, {"reason", Value("login_required")}});
  }
  co_return Value();
}

}  // namespace brem
