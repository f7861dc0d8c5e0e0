// The login screen's logic on mock time: browser sign-in with its state value and polling,
// pushed and queued callbacks, the friendly texts, remember-me, the profile reset and the menu
// bar's requests. The host side is a small scripted stand-in on the other messenger endpoint.
#include "client/app/login_controller.h"

#include <gtest/gtest.h>

#include "client/app/auth_callback_drain.h"

#include <deque>
#include <set>

#include "contract/native_channels.h"
#include "client/core/app_storage.h"
#include "runtime/fake_http_client.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"

namespace brem {
namespace {

using testing::runTask;

// Header {"alg":"none"}, payload {"sub":"u1"}: shaped like a JWT, as the portal's tokens are.
constexpr const char* kIdToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1MSJ9.c2ln";

std::string callbackWith(const std::string& state, const std::string& email = "user@example.com") {
  std::string url = std::string("zoriver://auth?idToken=") + kIdToken + "&refreshToken=r%2B1&email=" + email +
                    "&expiresIn=3600";
  if (!state.empty()) url += "&auth_state=" + state;
  return url;
}

class ScriptedLauncher final : public UrlLauncher {
 public:
  bool openUrl(const std::string& url) override {
    opened.push_back(url);
    if (failWith) throw ChannelError(*failWith, "launcher said no");
    return accept;
  }
  std::vector<std::string> opened;
  bool accept = true;
  std::optional<std::string> failWith;
};

class LoginControllerTest : public ::testing::Test {
 protected:
  LoginControllerTest() {
    hostApp_.setMethodCallHandler([this](MethodCall call) -> Task<Value> {
      if (call.method != "consumeAuthCallback") co_return Value();
      ++consumeCalls_;
      if (queue_.empty()) co_return Value();
      std::string next = queue_.front();
      queue_.pop_front();
      co_return Value(next);
    });
    hostTunnel_.setMethodCallHandler([this](MethodCall call) -> Task<Value> {
      tunnelCalls_.push_back(call.method);
      if (call.method == failingTunnelMethod_) throw ChannelError("reset_failed", "no profile");
      co_return Value(true);
    });
    runTask(loop_, auth_->init());
    auth_->addListener([this] {
      if (auth_->state().status == AuthStatus::signedIn) ++signedInNotifications_;
    });
  }

  LoginController& startLogin() {
    login_ = std::make_unique<LoginController>(
        LoginController::Dependencies{loop_, *auth_, "https://web.test//", pair_.client(), launcher_});
    login_->start();
    loop_.runUntilIdle();
    return *login_;
  }

  // The host pushing a callback the way ChannelBridge does.
  void push(const std::string& url) {
    hostApp_.invokeMethodWithoutReply("authCallback", Value(ValueMap{{"url", Value(url)}}));
    loop_.runUntilIdle();
  }

  Value callClient(const std::string& method) { return runTask(loop_, hostApp_.invokeMethod(method)); }

  std::string pressLogin() {
    login_->onLoginPressed();
    loop_.runUntilIdle();
    return login_->state().pendingAuthNonce.value_or("");
  }

  MockTimeEventLoop loop_;
  FakeHttpClient http_{loop_};
  MessengerPair pair_{loop_, loop_};
  MethodChannel hostApp_{pair_.host(), channels::kApp};
  MethodChannel hostTunnel_{pair_.host(), channels::kTunnel};
  std::shared_ptr<KeyValueStore> store_ = KeyValueStore::inMemory(loop_);
  std::shared_ptr<AuthController> auth_ =
      std::make_shared<AuthController>(loop_, std::make_shared<AppStorage>(store_), http_, BuildSettings::defaults());
  ScriptedLauncher launcher_;
  std::deque<std::string> queue_;
  int consumeCalls_ = 0;
  std::vector<std::string> tunnelCalls_;
  std::string failingTunnelMethod_;
  int signedInNotifications_ = 0;
  std::unique_ptr<LoginController> login_;
};

TEST(LoginNonceTest, TwentyFourCharactersOfTheAlphabetWithoutW) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 200; ++i) {
    std::string nonce = LoginController::generateNonce();
    ASSERT_EQ(nonce.size(), 24u);
    for (char c : nonce) {
      ASSERT_NE(kAuthNonceAlphabet.find(c), std::string_view::npos) << nonce;
      used.insert(c);
    }
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(used.count('W'), 0u);
  // 4800 draws over 64 characters: every one shows up unless the mapping is biased or short.
  EXPECT_EQ(used.size(), 64u);
}

TEST(LoginFriendlyErrorTest, MapsEachRaisedMessageToItsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bad state: state mismatch", "Sign-in verification failed (state mismatch). Please tap Login again."},
      {"missing auth state", "Sign-in verification failed. Please tap Login again."},
      {"Bad state: Unsupported login callback.", "Login callback was invalid. Please sign in again."},
      {"Login callback is missing session details. Please sign in again.",
       "Sign-in verification failed. Please sign in again."},
      {"Bad state: Missing id token.", "Sign-in verification failed. Please sign in again."},
      {"Could not IMPORT the Session", "Could not import your login session. Please try again."},
      {"Bad state: Missing account email.", "Missing account email."},
      {"  Could not open the login portal.  ", "Could not open the login portal."},
      {"Bad state:   ", "Sign-in verification failed. Please try again."},
      {"", "Sign-in verification failed. Please try again."},
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ(LoginController::friendlyPortalAuthError(message), shown) << message;
  }
}

TEST_F(LoginControllerTest, OpensThePortalWithTheCallbackAndStateValue) {
  startLogin();
  std::string nonce = pressLogin();
  ASSERT_EQ(launcher_.opened.size(), 1u);
  EXPECT_EQ(launcher_.opened[0], "https://web.test/portal?desktop_callback=zoriver%3A%2F%2Fauth&auth_state=" + nonce +
                                     "&platform=linux&callback_mode=compact");
  const LoginViewState& state = login_->state();
  EXPECT_FALSE(state.busy);
  EXPECT_TRUE(state.waitingForPortal);
  EXPECT_TRUE(state.polling);
  EXPECT_FALSE(state.error);
  EXPECT_EQ(*callClient("menuBarGetState").asMap()->find("busy"), Value(true));
}

TEST_F(LoginControllerTest, PollingPicksUpTheQueuedCallbackAndSignsIn) {
  runTask(loop_, store_->setBool(keys::kRememberMe, true));
  runTask(loop_, store_->setString(keys::kRememberEmail, " old@example.com "));
  startLogin();
  std::string nonce = pressLogin();
  int drainsBefore = consumeCalls_;

  queue_.push_back(callbackWith(nonce));
  loop_.fastForwardBy(std::chrono::milliseconds(599));
  EXPECT_EQ(auth_->state().status, AuthStatus::signedOut);
  EXPECT_EQ(consumeCalls_, drainsBefore);
  loop_.fastForwardBy(std::chrono::milliseconds(1));
  loop_.runUntilIdle();

  EXPECT_EQ(auth_->state().status, AuthStatus::signedIn);
  EXPECT_EQ(auth_->state().email, "user@example.com");
  EXPECT_EQ(store_->getString(keys::kAuthRefreshToken), "r+1");
  EXPECT_EQ(store_->getString(keys::kRememberEmail), "old@example.com");
  const LoginViewState& state = login_->state();
  EXPECT_FALSE(state.waitingForPortal);
  EXPECT_FALSE(state.pendingAuthNonce);
  EXPECT_FALSE(state.polling);
  EXPECT_FALSE(state.busy);
  EXPECT_FALSE(state.error);

  // Polling has stopped: nothing asks the host any more.
  int drainsAfter = consumeCalls_;
  loop_.fastForwardBy(std::chrono::seconds(5));
  EXPECT_EQ(consumeCalls_, drainsAfter);
}

TEST_F(LoginControllerTest, ACallbackDeliveredPushedAndQueuedIsImportedOnce) {
  startLogin();
  std::string url = callbackWith(pressLogin());
  queue_.push_back(url);
  push(url);
  ASSERT_EQ(auth_->state().status, AuthStatus::signedIn);
  // The queued copy, drained by whoever asks next.
  runTask(loop_, login_->consumePendingAuthCallback());
  EXPECT_EQ(signedInNotifications_, 1);
  EXPECT_TRUE(queue_.empty());
}

TEST_F(LoginControllerTest, RejectedCallbacksShowTheirTextAndEndTheWait) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> callback;
    const char* shown;
  };
  const Case cases[] = {
      {"older state value", [](const std::string&) { return callbackWith("0123456789abcdefghijklmn"); },
       "Sign-in verification failed (state mismatch). Please tap Login again."},
      {"no state value", [](const std::string&) { return callbackWith(""); },
       "Sign-in verification failed. Please tap Login again."},
      {"no e-mail", [](const std::string& n) { return "zoriver://auth?idToken=" + std::string(kIdToken) + "&auth_state=" + n; },
       "Sign-in verification failed. Please sign in again."},
      {"another scheme", [](const std::string& n) { return "https://evil.test/?auth_state=" + n; },
       "Login callback was invalid. Please sign in again."},
      {"invalid UTF-8", [](const std::string&) { return std::string("zoriver://auth?email=\xff\xfe"); },
       "Sign-in verification failed. Please tap Login again."},
      {"huge", [](const std::string& n) { return callbackWith(n) + "&pad=" + std::string(200 * 1024, 'a'); },
       "Login callback was invalid. Please sign in again."},
      {"deeply nested", [](const std::string& n) {
         std::string inner = callbackWith(n);
         for (int i = 0; i < 40; ++i) inner = "zoriver://auth?callback=" + inner;
         return inner;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startLogin();
    std::string nonce = pressLogin();
    runTask(loop_, login_->handleAuthCallbackUrl(c.callback(nonce)));
    if (c.shown) {
      EXPECT_EQ(login_->state().error, c.shown);
      EXPECT_EQ(auth_->state().status, AuthStatus::signedOut);
    }
    EXPECT_FALSE(login_->state().waitingForPortal);
    EXPECT_FALSE(login_->state().polling);
    EXPECT_FALSE(login_->state().busy);
    // Whatever the text did, it must not have signed anybody in under a foreign state value.
    if (auth_->state().status == AuthStatus::signedIn) runTask(loop_, auth_->signOut());
  }
}

TEST_F(LoginControllerTest, AFailedCallbackCanBeTriedAgainAndOneWithoutPendingSignInNeedsNoState) {
  startLogin();
  std::string url = callbackWith("");
  // While a sign-in is pending the state value is required...
  pressLogin();
  push(url);
  EXPECT_EQ(login_->state().error, "Sign-in verification failed. Please tap Login again.");
  // ...and once the wait has ended the same text is handled again, without a state check.
  push(url);
  EXPECT_EQ(auth_->state().status, AuthStatus::signedIn);
  EXPECT_FALSE(login_->state().error);
}

TEST_F(LoginControllerTest, PressingLoginAgainReplacesTheStateValue) {
  startLogin();
  std::string first = pressLogin();
  std::string second = pressLogin();
  EXPECT_NE(first, second);
  push(callbackWith(first));
  EXPECT_EQ(login_->state().error, "Sign-in verification failed (state mismatch). Please tap Login again.");
  EXPECT_EQ(auth_->state().status, AuthStatus::signedOut);
}

TEST_F(LoginControllerTest, LauncherFailuresEndTheWaitWithTheirText) {
  struct Case {
    bool accept;
    std::optional<std::string> code;
    const char* shown;
  };
  const Case cases[] = {
      {false, std::nullopt, "Could not open the login portal."},
      {true, " AUTH_CANCELED ", "Sign in canceled."},
      {true, "cancelled", "Sign in canceled."},
      {true, "no_browser", "launcher said no"},
  };
  startLogin();
  for (const Case& c : cases) {
    launcher_.accept = c.accept;
    launcher_.failWith = c.code;
    pressLogin();
    EXPECT_EQ(login_->state().error, c.shown);
    EXPECT_FALSE(login_->state().waitingForPortal);
    EXPECT_FALSE(login_->state().pendingAuthNonce);
    EXPECT_FALSE(login_->state().polling);
    EXPECT_FALSE(login_->state().busy);
  }
}

TEST_F(LoginControllerTest, RememberMeOffRemovesTheRememberedEmailAfterSignIn) {
  runTask(loop_, store_->setBool(keys::kRememberMe, false));
  runTask(loop_, store_->setString(keys::kRememberEmail, "old@example.com"));
  startLogin();
  EXPECT_FALSE(login_->state().rememberMe);
  EXPECT_EQ(login_->state().rememberedEmail, "");
  push(callbackWith(""));
  ASSERT_EQ(auth_->state().status, AuthStatus::signedIn);
  EXPECT_EQ(store_->getBool(keys::kRememberMe), false);
  EXPECT_FALSE(store_->containsKey(keys::kRememberEmail));
}

TEST_F(LoginControllerTest, TheImportAndRememberMeFinishWhenTheSignInRemovesTheScreen) {
  runTask(loop_, store_->setString(keys::kRememberEmail, "kept@example.com"));
  startLogin();
  // What the root does: the signed-in notification replaces the login screen at once.
  auth_->addListener([this] {
    if (auth_->state().status == AuthStatus::signedIn) login_.reset();
  });
  push(callbackWith(pressLogin()));
  EXPECT_EQ(login_, nullptr);
  EXPECT_EQ(auth_->state().status, AuthStatus::signedIn);
  EXPECT_EQ(store_->getBool(keys::kRememberMe), true);
  EXPECT_EQ(store_->getString(keys::kRememberEmail), "kept@example.com");
  // Its handler went with it: the host's calls are no longer answered by a dead screen.
  EXPECT_THROW(callClient("menuBarGetState"), NotImplementedError);
}

TEST_F(LoginControllerTest, ASignInThatRemovesTheScreenBeforeItsListenerRunsIsSafe) {
  // The root listens before the screen exists, so its listener runs first and removes it.
  auth_->addListener([this] {
    if (auth_->state().status == AuthStatus::signedIn) login_.reset();
  });
  startLogin();
  push(callbackWith(pressLogin()));
  EXPECT_EQ(login_, nullptr);
  EXPECT_EQ(auth_->state().status, AuthStatus::signedIn);
}

TEST_F(LoginControllerTest, ADrainTakesNoMoreThanItsBoundFromAHostThatKeepsAnswering) {
  startLogin();
  // Callbacks the screen turns down: none ends the drain by signing in.
  for (int i = 0; i < 3 * kAuthCallbackDrainLimit; ++i) queue_.push_back("https://x.test/" + std::to_string(i));
  const int before = consumeCalls_;
  runTask(loop_, login_->consumePendingAuthCallback());
  EXPECT_EQ(consumeCalls_ - before, kAuthCallbackDrainLimit);
  EXPECT_EQ(queue_.size(), static_cast<std::size_t>(2 * kAuthCallbackDrainLimit)) << "the rest waits for the next drain";
}

TEST_F(LoginControllerTest, ResetStopsThenResetsAndKeepsTheWait) {
  startLogin();
  pressLogin();
  login_->onResetPressed();
  EXPECT_TRUE(login_->state().busy);
  loop_.runUntilIdle();
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"stop", "resetProfile"}));
  EXPECT_EQ(login_->state().error, login_text::kResetDone);
  EXPECT_TRUE(login_->state().waitingForPortal);
  EXPECT_FALSE(login_->state().busy);

  failingTunnelMethod_ = "resetProfile";
  runTask(loop_, login_->resetNetwork());
  EXPECT_EQ(login_->state().error, login_text::kResetFailed);
}

TEST_F(LoginControllerTest, RefusesTheMenuBarBecauseSignInIsRequired) {
  startLogin();
  Value state = callClient("menuBarGetState");
  EXPECT_EQ(state, Value(ValueMap{{"screen", Value("login")},
                                  {"connected", Value(false)},
                                  {"busy", Value(false)},
                                  {"regionId", Value("Auto")},
                                  {"regionLabel", Value("Auto")},
                                  {"pqEnabled", Value(false)},
                                  {"canConnect", Value(false)},
                                  {"canDisconnect", Value(false)},
                                  {"reason", Value("login_required")}}));
  EXPECT_EQ(callClient("menuBarConnect"), Value(ValueMap{{"accepted", Value(false)},
                                                         {"reason", Value("login_required")},
                                                         {"message", Value("Sign in required.")}}));
  for (const char* method : {"menuBarDisconnect", "menuBarSelectRegion", "menuBarSetPqEnabled"}) {
    EXPECT_EQ(callClient(method), Value(ValueMap{{"accepted", Value(false)}, {"reason", Value("login_required")}}));
  }
  EXPECT_TRUE(callClient("somethingElse").isNull());
}

}  // namespace
}  // namespace brem
