// Sign-in links that reach the home screen while someone is signed in: a new session for the
// same account takes over, anything that would swap in another account is refused without a
// word, and refresh signals reload. Through the real host's push and queue, on mock time.
#include "client/app/home_auth_callbacks.h"

#include <gtest/gtest.h>

#include "tests/client/app/support/home_harness.h"

namespace brem::testing {
namespace {

// Shaped like the portal's tokens; the identity service below knows whose each one is.
constexpr const char* kOwnToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1MSJ9.b3du";
constexpr const char* kStrangersToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1MiJ9.b3RoZXI";

std::string sessionLink(const std::string& token, const std::string& email) {
  return "zoriver://auth?idToken=" + token + "&rt=r2&email=" + email + "&expiresIn=3600";
}

class HomeAuthCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity service answers for the token it is shown; an unknown one is invalid.
    h.http.on("POST", kLookupUrl, [](const HttpRequest& request) {
      const std::string token = Json::parse(request.body).value("idToken", "");
      if (token == kOwnToken) return HttpResponse{200, R"({"users":[{"email":"user@example.com"}]})"};
      if (token == kStrangersToken) return HttpResponse{200, R"({"users":[{"email":"stranger@example.com"}]})"};
      return HttpResponse{400, R"({"error":{"message":"INVALID_ID_TOKEN"}})"};
    });
    h.signIn();
    callbacks.setReload([this] { return h.home->refresh(); });
    h.home = std::make_unique<HomeController>(HomeController::Dependencies{
        h.loop, h.auth, h.http, h.settings, h.clientMessenger, h.dialogs, h.urls, callbacks.hooks()});
    h.home->start();
    h.loop.runUntilIdle();
  }
  // The controller borrows the callbacks: it goes first.
  void TearDown() override {
    h.home.reset();
    h.loop.runUntilIdle();
  }

  std::size_t reloads() const { return h.http.requestsTo("/v1/entitlements/me").size(); }
  void push(const std::string& url) { h.callClient("authCallback", Value(ValueMap{{"url", url}})); }

  HomeHarness h;
  HomeAuthCallbacks callbacks{h.loop, h.auth, h.clientMessenger, h.http, h.settings};
};

TEST_F(HomeAuthCallbacksTest, ASessionOfTheSameAccountTakesOverOnceAndReloads) {
  const std::size_t before = reloads();
  // The portal may write the address in another case; it is still this account.
  const std::string link = sessionLink(kOwnToken, "%20User@Example.com");
  push(link);
  EXPECT_EQ(h.auth.state().idToken, kOwnToken);
  EXPECT_EQ(h.auth.state().status, AuthStatus::signedIn);
  EXPECT_EQ(reloads(), before + 1);
  // Its queued copy is dropped.
  h.bridge.queueAuthCallback(link);
  runTask(h.loop, callbacks.consumePendingCallbacks());
  EXPECT_TRUE(h.bridge.pendingAuthCallbackUrls().empty());
  EXPECT_EQ(reloads(), before + 1);
  EXPECT_FALSE(h.home->state().message);
}

TEST_F(HomeAuthCallbacksTest, ALinkThatWouldSwapInAnotherAccountIsRefused) {
  struct Case {
    const char* name;
    std::string link;
  };
  const Case cases[] = {
      {"another account's session", sessionLink(kStrangersToken, "stranger@example.com")},
      // Any web page can open such a link; the address in it is only what the page claims.
      {"another account's token under this account's address", sessionLink(kStrangersToken, "user@example.com")},
      {"a token the identity service does not know", sessionLink("forged.token.x", "user@example.com")},
      {"no address", "zoriver://auth?idToken=" + std::string(kOwnToken)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = reloads();
    push(c.link);
    h.bridge.queueAuthCallback(c.link);
    runTask(h.loop, callbacks.consumePendingCallbacks());
    EXPECT_TRUE(h.bridge.pendingAuthCallbackUrls().empty());
    EXPECT_EQ(h.auth.state().idToken, "token-1");
    EXPECT_EQ(h.auth.state().email, "user@example.com");
    EXPECT_EQ(h.auth.state().status, AuthStatus::signedIn);
    EXPECT_EQ(h.clientStore->getString(keys::kAuthIdToken), "token-1") << "nothing stored either";
    EXPECT_EQ(reloads(), before);
    EXPECT_FALSE(h.home->state().message);
  }
  // A refused link is not remembered: the right session in the same words is still taken.
  push(sessionLink(kOwnToken, "user@example.com"));
  EXPECT_EQ(h.auth.state().idToken, kOwnToken);
}

TEST_F(HomeAuthCallbacksTest, RefreshSignalsReloadEveryTimeOthersNothing) {
  struct Case {
    const char* link;
    bool reloads;
  };
  const Case cases[] = {
      {"zoriver://open", true},
      {"zoriver://auth", true},
      {"zoriver://x?refresh=Entitlements", true},
      {"zoriver://x?source=BILLING", true},
      {"zoriver://x?refresh=regions", false},
      {"zoriver://settings", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    for (int time = 0; time < 2; ++time) {
      const std::size_t before = reloads();
      push(c.link);
      EXPECT_EQ(reloads(), before + (c.reloads ? 1 : 0));
    }
  }
  EXPECT_EQ(h.auth.state().idToken, "token-1");
}

}  // namespace
}  // namespace brem::testing
