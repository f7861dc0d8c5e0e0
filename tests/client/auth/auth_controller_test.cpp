// The session controller on mock time, with the real identity client over a scripted HTTP
// transport and an in-memory settings store.
#include "client/auth/auth_controller.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "runtime/fake_http_client.h"
#include "runtime/json.h"
#include "tests/support/run_task.h"

using namespace std::chrono_literals;

namespace brem {
namespace {

using testing::failureOf;
using testing::runTask;

constexpr const char* kRefreshPath = "http://id.test/securetoken/v1/token";
constexpr const char* kLookupPath = "http://id.test/identitytoolkit/v1/accounts:lookup";

BuildSettings testSettings() {
  BuildSettings settings = BuildSettings::defaults();
  settings.identityToolkitUrl = "http://id.test/identitytoolkit/v1";
  settings.secureTokenUrl = "http://id.test/securetoken";
  settings.apiBaseUrl = "http://api.test";
  return settings;
}

class AuthControllerTest : public ::testing::Test {
 protected:
  AuthControllerTest() : http_(loop_), store_(KeyValueStore::inMemory(loop_)) {
    // The refresh answer carries no e-mail, as the real service's doesn't; the lookup gives one.
    http_.on("POST", kRefreshPath, [this](const HttpRequest&) {
      ++refreshCount_;
      Json body = {{"id_token", "fresh-" + std::to_string(refreshCount_)},
                   {"refresh_token", "rotated"},
                   {"expires_in", "3600"},
                   {"user_id", "uid-1"}};
      return HttpResponse{200, body.dump()};
    }, 1s);
    http_.on("POST", kLookupPath, HttpResponse{200, R"({"users":[{"email":" user@example.com "}]})"});
  }

  void storeSession(std::optional<std::int64_t> expiryFromNow, const std::string& refreshToken) {
    runTask(loop_, store_->setString(keys::kAuthIdToken, "stored-token"));
    runTask(loop_, store_->setString(keys::kAuthEmail, "user@example.com"));
    if (!refreshToken.empty()) runTask(loop_, store_->setString(keys::kAuthRefreshToken, refreshToken));
    if (expiryFromNow) {
      runTask(loop_, store_->setString(keys::kAuthIdTokenExpiry, std::to_string(now() + *expiryFromNow)));
    }
  }

  std::unique_ptr<AuthController> makeController() {
    auto controller = std::make_unique<AuthController>(loop_, std::make_shared<AppStorage>(store_), http_, testSettings());
    controller->addListener([this] { ++notifications_; });
    return controller;
  }

  std::int64_t now() const { return loop_.wallNowEpochSeconds(); }

  MockTimeEventLoop loop_;
  FakeHttpClient http_;
  std::shared_ptr<KeyValueStore> store_;
  int refreshCount_ = 0;
  int notifications_ = 0;
};

TEST_F(AuthControllerTest, InitRestoresRefreshesOrSignsOut) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> expiryFromNow;
    const char* refreshToken;
    AuthStatus status;
    int refreshes;
  };
  const Case cases[] = {
      {"due soon, refreshable: refreshed before the home screen", 100, "r1", AuthStatus::signedIn, 1},
      {"due soon, not refreshable: signed out", 100, "", AuthStatus::signedOut, 0},
      {"no expiry, not refreshable: stays signed in", std::nullopt, "", AuthStatus::signedIn, 0},
      {"well ahead: no refresh", 121, "r1", AuthStatus::signedIn, 0},
      {"blank refresh token: not refreshable after a restart", 100, " ", AuthStatus::signedOut, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = KeyValueStore::inMemory(loop_);
    refreshCount_ = 0;
    notifications_ = 0;
    storeSession(c.expiryFromNow, c.refreshToken);
    auto controller = makeController();
    runTask(loop_, controller->init());
    EXPECT_EQ(controller->state().status, c.status);
    EXPECT_EQ(refreshCount_, c.refreshes);
    EXPECT_GE(notifications_, 1);
    if (c.status == AuthStatus::signedOut) {
      EXPECT_FALSE(store_->containsKey(keys::kAuthIdToken));
      EXPECT_FALSE(store_->containsKey(keys::kAuthIdTokenExpiry));
    }
    if (c.refreshes) {
      EXPECT_EQ(controller->state().idToken, "fresh-1");
      EXPECT_EQ(controller->state().email, "user@example.com");
      EXPECT_EQ(store_->getString(keys::kAuthRefreshToken), "rotated");
    }
  }
}

TEST_F(AuthControllerTest, InitSignsOutWhenTheRefreshFails) {
  storeSession(-10, "r1");
  http_.on("POST", kRefreshPath, [](const HttpRequest&) -> HttpResponse { throw NetworkError("no network"); });
  auto controller = makeController();
  runTask(loop_, controller->init());
  EXPECT_EQ(controller->state().status, AuthStatus::signedOut);
  EXPECT_FALSE(store_->containsKey(keys::kAuthEmail));
}

TEST_F(AuthControllerTest, RefreshMarginIsOneHundredTwentySeconds) {
  storeSession(121, "r1");
  auto controller = makeController();
  runTask(loop_, controller->init());
  EXPECT_EQ(runTask(loop_, controller->ensureFreshIdToken()), "stored-token");
  EXPECT_EQ(refreshCount_, 0);

  loop_.fastForwardBy(1s);  // now exactly 120 s before the expiry
  EXPECT_EQ(runTask(loop_, controller->ensureFreshIdToken()), "fresh-1");
  EXPECT_EQ(runTask(loop_, controller->ensureFreshIdToken()), "fresh-1") << "fresh for another hour";
  EXPECT_EQ(runTask(loop_, controller->ensureFreshIdToken(true)), "fresh-2") << "forced";
  EXPECT_EQ(store_->getString(keys::kAuthIdTokenExpiry), std::to_string(now() + 3600));
}

TEST_F(AuthControllerTest, ConcurrentCallersShareOneRefreshAndItsOutcome) {
  storeSession(-1, "r1");
  auto controller = makeController();
  runTask(loop_, controller->signOut());  // start from a clean state, then adopt a session
  runTask(loop_, controller->importSessionTokens("user@example.com", 60, "imported", "r1"));

  std::vector<std::string> results;
  auto call = [&]() -> Task<void> {
    try {
      results.push_back(co_await controller->ensureFreshIdToken());
    } catch (const std::exception& e) {
      results.push_back(e.what());
    }
  };
  for (int i = 0; i < 3; ++i) spawn(loop_, call());
  loop_.fastForwardBy(2s);
  EXPECT_EQ(refreshCount_, 1);
  EXPECT_EQ(results, (std::vector<std::string>(3, "fresh-1")));

  // The same error for everyone, and the failed refresh does not sign out.
  results.clear();
  http_.on("POST", kRefreshPath, HttpResponse{400, "TOKEN_EXPIRED"}, 1s);
  auto forced = [&]() -> Task<void> {
    try {
      results.push_back(co_await controller->ensureFreshIdToken(true));
    } catch (const std::exception& e) {
      results.push_back(e.what());
    }
  };
  for (int i = 0; i < 3; ++i) spawn(loop_, forced());
  loop_.fastForwardBy(2s);
  EXPECT_EQ(results, (std::vector<std::string>(3, "Bad state: Token refresh failed: TOKEN_EXPIRED")));
  EXPECT_EQ(http_.requestsTo("securetoken").size(), 2u);
  EXPECT_EQ(controller->state().status, AuthStatus::signedIn);
}

TEST_F(AuthControllerTest, ImportUsesAnHourForNonPositiveLifetimesAndNeedsARefreshTokenToRefresh) {
  auto controller = makeController();
  runTask(loop_, controller->init());
  for (std::int64_t expiresIn : {0, -5}) {
    runTask(loop_, controller->importSessionTokens(" user@example.com ", expiresIn, "id-1", ""));
    EXPECT_EQ(store_->getString(keys::kAuthIdTokenExpiry), std::to_string(now() + 3600));
    EXPECT_EQ(controller->state().email, "user@example.com");
  }
  EXPECT_EQ(store_->getString(keys::kAuthRefreshToken), "");
  loop_.fastForwardBy(3600s - 119s);
  EXPECT_EQ(failureOf(loop_, controller->ensureFreshIdToken()),
            "Bad state: Session expired. Please sign in again in the web portal.");

  EXPECT_EQ(failureOf(loop_, controller->importSessionTokens("a@b.c", 10, "", "r")), "Bad state: Missing id token.");
  EXPECT_EQ(failureOf(loop_, controller->importSessionTokens("  ", 10, "id", "r")), "Bad state: Missing account email.");
}

TEST_F(AuthControllerTest, StoredSessionWithoutExpiryOrRefreshTokenFailsOnFirstUse) {
  storeSession(std::nullopt, "");
  auto controller = makeController();
  runTask(loop_, controller->init());
  EXPECT_EQ(controller->state().status, AuthStatus::signedIn);
  EXPECT_EQ(failureOf(loop_, controller->ensureFreshIdToken()),
            "Bad state: Session expired. Please sign in again in the web portal.");
  runTask(loop_, controller->signOut());
  EXPECT_EQ(failureOf(loop_, controller->ensureFreshIdToken()), "Bad state: Not signed in");
}

TEST_F(AuthControllerTest, SignOutDuringARefreshLetsTheNextCallStartAFreshOne) {
  storeSession(-1, "r1");
  auto controller = makeController();
  runTask(loop_, controller->importSessionTokens("user@example.com", 10, "id", "r1"));
  // The closure must outlive the coroutine: it holds the captures the coroutine reads.
  auto abandoned = [&]() -> Task<void> { (void)co_await controller->ensureFreshIdToken(); };
  spawn(loop_, abandoned(), [](std::exception_ptr) {});
  loop_.runUntilIdle();
  EXPECT_EQ(http_.requestsTo("securetoken").size(), 1u);
  runTask(loop_, controller->signOut());
  EXPECT_FALSE(store_->containsKey(keys::kAuthRefreshToken));

  runTask(loop_, controller->importSessionTokens("user@example.com", 10, "id-2", "r2"));
  std::string token = runTask(loop_, controller->ensureFreshIdToken());
  EXPECT_EQ(http_.requestsTo("securetoken").size(), 2u) << "a new refresh, not the abandoned one";
  EXPECT_EQ(http_.requestsTo("securetoken").back().body, "grant_type=refresh_token&refresh_token=r2");
  EXPECT_FALSE(token.empty());
}

// An answer that arrives after the user signed out must not sign them in again: not a refresh
// started before, and not a password sign-in started before.
TEST_F(AuthControllerTest, WorkStartedBeforeASignOutDoesNotRestoreTheSession) {
  http_.on("POST", "http://id.test/identitytoolkit/v1/accounts:signInWithPassword",
           [](const HttpRequest&) {
             Json body = {{"idToken", "signed-in"}, {"refreshToken", "r9"}, {"localId", "uid-1"}, {"email", "user@example.com"},
                          {"expiresIn", "3600"}};
             return HttpResponse{200, body.dump()};
           },
           1s);
  struct Case {
    const char* name;
    std::function<Task<void>(AuthController&)> start;
  };
  std::vector<Case> cases = {
      {"refresh", [](AuthController& c) -> Task<void> { (void)co_await c.ensureFreshIdToken(true); }},
      {"sign-in", [](AuthController& c) -> Task<void> { co_await c.signIn("user@example.com", "pw"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = makeController();
    runTask(loop_, controller->importSessionTokens("user@example.com", 3600, "id", "r1"));
    std::string failure = "none";
    auto run = [&]() -> Task<void> {
      try {
        co_await c.start(*controller);
      } catch (const Error& error) {
        failure = error.displayForm();
      }
    };
    spawn(loop_, run());
    loop_.runUntilIdle();
    runTask(loop_, controller->signOut());
    loop_.fastForwardBy(5s);

    EXPECT_EQ(failure, "Bad state: Not signed in");
    EXPECT_EQ(controller->state().status, AuthStatus::signedOut);
    for (const char* key : {keys::kAuthIdToken, keys::kAuthRefreshToken, keys::kAuthEmail, keys::kAuthIdTokenExpiry}) {
      EXPECT_FALSE(store_->containsKey(key)) << key;
    }
  }
}

TEST_F(AuthControllerTest, SignOutKeepsEverythingButTheSession) {
  runTask(loop_, store_->setString(keys::kLanguageCode, "de"));
  runTask(loop_, store_->setBool(keys::kKillSwitchEnabled, false));
  auto controller = makeController();
  runTask(loop_, controller->importSessionTokens("user@example.com", 3600, "id", "r"));
  runTask(loop_, controller->signOut());
  for (const char* key : {keys::kAuthIdToken, keys::kAuthRefreshToken, keys::kAuthEmail, keys::kAuthIdTokenExpiry}) {
    EXPECT_FALSE(store_->containsKey(key)) << key;
  }
  EXPECT_EQ(store_->getString(keys::kLanguageCode), "de");
  EXPECT_EQ(store_->getBool(keys::kKillSwitchEnabled), false);
  EXPECT_EQ(controller->state().status, AuthStatus::signedOut);
}

TEST_F(AuthControllerTest, DeleteAccountForcesATokenDeletesThenSignsOut) {
  http_.on("DELETE", "http://api.test/v1/account", HttpResponse{204, ""});
  auto controller = makeController();
  runTask(loop_, controller->importSessionTokens("user@example.com", 3600, "id", "r1"));
  runTask(loop_, controller->deleteAccount());
  auto deletes = http_.requestsTo("api.test/v1/account");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(*deletes[0].header("authorization"), "Bearer fresh-1");
  EXPECT_EQ(controller->state().status, AuthStatus::signedOut);

  http_.on("DELETE", "http://api.test/v1/account", HttpResponse{500, "boom"});
  runTask(loop_, controller->importSessionTokens("user@example.com", 3600, "id", "r1"));
  EXPECT_EQ(failureOf(loop_, controller->deleteAccount()), "Bad state: Account delete failed: 500 boom");
  EXPECT_EQ(controller->state().status, AuthStatus::signedIn) << "a failed deletion keeps the session";
}

}  // namespace
}  // namespace brem
