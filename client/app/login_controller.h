#pragma once
// LoginController: the login screen's logic without widgets — browser sign-in through the web
// portal, the auth callbacks that come back (pushed by the host and pulled from its queue),
// the remember-me values, the VPN profile reset and the menu bar's requests while nobody is
// signed in. The view draws `state()`, redraws on the change notification and forwards the two
// buttons.
//
// Browser sign-in. `openPortalLogin` opens
//   <web base without trailing "/">/portal?desktop_callback=zoriver%3A%2F%2Fauth
//       &auth_state=<24 random characters>&platform=linux&callback_mode=compact
// with the UrlLauncher and then waits: every 600 ms it drains the host's queue
// ("consumeAuthCallback", auth_callback_drain.h), and pushed "authCallback" calls are handled at
// once. A callback is
// accepted when it is a "zoriver" URL or carries a session; while a sign-in is pending its
// "auth_state" must equal the one sent (so a page cannot sign the client into an account the
// user did not choose). The session is imported into the AuthController, whose notification
// makes the root replace this screen. There is no in-app web view on this platform, so a
// launcher failure ends the attempt with "Could not open the login portal.".
//
// Lifecycle. Construction does nothing visible; `start()` is the screen being shown: it loads
// the remember-me values, installs the app-channel handler, listens to the session and drains
// the host's queue once. Destruction is the screen going away: polling stops, the listener is
// removed and the app-channel handler is removed only while it is still this controller's own
// (the home screen that replaces it may already have installed its own).
//
// Concurrency. Loop thread only. Coroutines belong to the controller (TaskScope) and end at
// their next resumption once it is gone; the polling loop has a scope of its own, cancelled
// when the wait ends. The import of a session and the remember-me write that follows it run on
// their own, so they finish even when the import's notification replaces this screen.
// Listeners run synchronously after each change (runtime/listener_list.h) and must not destroy
// the controller.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "client/app/url_launcher.h"
#include "client/auth/auth_controller.h"
#include "runtime/binary_messenger.h"
#include "runtime/event_loop.h"
#include "runtime/listener_list.h"
#include "runtime/method_channel.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/value.h"

namespace brem {

inline constexpr Duration kPortalPollInterval = std::chrono::milliseconds(600);
inline constexpr std::size_t kAuthNonceLength = 24;
// Digits, capitals without "W", small letters, "-", "." and "_": 64 characters, so one random
// byte's low six bits pick one without bias.
inline constexpr std::string_view kAuthNonceAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._";
inline constexpr const char* kAuthCallbackAddress = "zoriver://auth";
// Our client is the Linux one; the portal uses it only to word its pages.
inline constexpr const char* kPortalPlatform = "linux";

namespace login_text {
inline constexpr const char* kTitle = "Sign in";
inline constexpr const char* kIntroduction =
    "Click Login to continue on the secure BREM VPN portal. After signing in, the app will be opened automatically.";
inline constexpr const char* kWaiting = "Waiting for portal sign-in. Complete login in your browser.";
inline constexpr const char* kLogin = "Login";
inline constexpr const char* kResetProfile = "Reset VPN profile";
inline constexpr const char* kSwitchToLight = "Switch to light mode";
inline constexpr const char* kSwitchToDark = "Switch to dark mode";
inline constexpr const char* kCouldNotOpenPortal = "Could not open the login portal.";
inline constexpr const char* kSignInCanceled = "Sign in canceled.";
inline constexpr const char* kUnsupportedCallback = "Unsupported login callback.";
inline constexpr const char* kMissingAuthState = "missing auth state";
inline constexpr const char* kStateMismatch = "state mismatch";
inline constexpr const char* kMissingSessionDetails = "Login callback is missing session details. Please sign in again.";
inline constexpr const char* kResetDone =
    "VPN reset: profile cleared. Try connecting again (you may be prompted to allow the VPN).";
// Linux has no VPN pane that owns the tunnel: brem-tunneld does, and restarting it drops
// whatever it held.
inline constexpr const char* kResetFailed =
    "Network reset attempted. If issues persist, restart the BREM VPN tunnel service: "
    "sudo systemctl restart brem-tunneld";
inline constexpr const char* kSignInRequired = "Sign in required.";
}  // namespace login_text

struct LoginViewState {
  bool busy = false;
  bool waitingForPortal = false;
  std::optional<std::string> error;  // the message line (errors and the reset's outcome)
  std::optional<std::string> pendingAuthNonce;
  std::optional<std::string> lastAuthCallbackUrl;
  bool polling = false;
  bool portalPollInFlight = false;
  bool rememberMe = true;
  std::string rememberedEmail;
};

class LoginController {
 public:
  using Listener = ListenerList::Listener;
  using ListenerId = ListenerList::Id;

  struct Dependencies {
    EventLoop& loop;
    // Lives for the process; its settings store holds the remember-me keys.
    AuthController& auth;
    // Web base URL (an origin; trailing "/" allowed).
    std::string portalBaseUrl;
    // The client's endpoint; both channels are made on it.
    BinaryMessenger& messenger;
    UrlLauncher& urls;
  };

  explicit LoginController(Dependencies deps);
  ~LoginController();
  LoginController(const LoginController&) = delete;
  LoginController& operator=(const LoginController&) = delete;

  // The screen being shown; call once.
  void start();

  [[nodiscard]] const LoginViewState& state() const { return state_; }
  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);

  // The Login button (ignored while busy).
  void onLoginPressed();
  // The Reset VPN profile button (ignored while busy).
  void onResetPressed();

  // --- Flows (public for tests; the buttons above start them) ---
  Task<void> openPortalLogin();
  Task<void> resetNetwork();
  Task<void> handleAuthCallbackUrl(std::string raw);
  Task<void> consumePendingAuthCallback();
  Task<Value> handleNativeAppCall(MethodCall call);
  [[nodiscard]] ValueMap menuBarState() const;

  // The portal address for one sign-in with `nonce` as its state value.
  [[nodiscard]] std::string portalLoginUrl(const std::string& nonce) const;

  // 24 characters of kAuthNonceAlphabet from the system's secure random source.
  [[nodiscard]] static std::string generateNonce();
  // The text the message line shows for a failed sign-in step.
  [[nodiscard]] static std::string friendlyPortalAuthError(const std::exception_ptr& error);
  [[nodiscard]] static std::string friendlyPortalAuthError(std::string message);

 private:
  void startPortalCallbackPolling();
  void stopPortalCallbackPolling();
  Task<void> pollPortalCallbacks();
  Task<void> pollTick();
  Task<void> loadRememberPref();
  void onSessionChanged();
  void failSignIn(std::string shown);
  void notify();

  EventLoop& loop_;
  AuthController& auth_;
  std::string portalBaseUrl_;
  UrlLauncher& urls_;
  MethodChannel tunnel_;
  MethodChannel app_;
  LoginViewState state_;
  std::optional<HandlerRegistration> appRegistration_;
  // Removed in the destructor: a notification that destroys this screen through an earlier
  // listener skips it (listener_list.h).
  std::optional<AuthController::ListenerId> sessionListener_;
  ListenerList listeners_;
  // The scopes last. The polling loop of the current wait; a wait that ends cancels it.
  TaskScope polling_;
  TaskScope scope_;
};

}  // namespace brem
