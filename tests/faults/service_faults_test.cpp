// What each flow that talks to the service does when the service fails: nothing listening, an
// answer only after 30 s, no answer at all, a 500, or a 200 whose body is garbage. Every flow
// must end (no hang) with its own message, leave the screen usable (not busy) and start no
// tunnel. The clients' real time-outs run on mock time.
#include <gtest/gtest.h>

#include <functional>

#include "client/api/brem_api.h"
#include "runtime/errors.h"
#include "tests/client/app/support/home_harness.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

enum class Fault { down, slow, silent, serverError, garbage };

const char* nameOf(Fault fault) {
  switch (fault) {
    case Fault::down: return "nothing listening";
    case Fault::slow: return "answers after 30 s";
    case Fault::silent: return "never answers";
    case Fault::serverError: return "500";
    case Fault::garbage: return "garbage";
  }
  return "";
}

constexpr Duration kSlowAnswer = 30s;
// Far beyond every time-out: a request still waiting then has hung.
constexpr Duration kNeverAnswers = 6h;

// Installs `fault` on a route that answers `healthy` when the service works.
void breakRoute(FakeHttpClient& http, const std::string& method, const std::string& url, Fault fault,
                HttpResponse healthy) {
  switch (fault) {
    case Fault::down:
      http.on(method, url, [](const HttpRequest& request) -> HttpResponse {
        throw NetworkError("Connection refused (" + request.url + ")");
      });
      break;
    case Fault::slow: http.on(method, url, healthy, kSlowAnswer); break;
    case Fault::silent: http.on(method, url, healthy, kNeverAnswers); break;
    case Fault::serverError: http.on(method, url, HttpResponse{500, "upstream exploded"}); break;
    case Fault::garbage: http.on(method, url, HttpResponse{200, "<html>\x01\xff{{"}); break;
  }
}

// How long a flow took on the loop's clock.
template <typename Body>
Duration timed(MockTimeEventLoop& loop, Body body) {
  TimePoint start = loop.now();
  body();
  return loop.now() - start;
}

const std::string kSignInUrl = "http://id.test/identitytoolkit/v1/accounts:signInWithPassword";
const std::string kProvisionUrl = std::string(kApiBase) + "/v1/vpn/clients/provision";
const std::string kRegionsUrl = std::string(kApiBase) + "/v1/vpn/regions";
const std::string kEntitlementsUrl = std::string(kApiBase) + "/v1/entitlements/me";
const std::string kManifestUrl = "https://web.test/app-updates/linux.json";

// The start of a time-out's display form (the URL may go on with its query).
std::string timedOut(const std::string& method, const std::string& url) {
  return "TimeoutException: " + method + " " + url;
}

TEST(ServiceFaults, SignInEndsWithItsMessage) {
  const HttpResponse healthy{
      200, Json{{"idToken", "id-1"}, {"refreshToken", "r-1"}, {"localId", "uid-1"}, {"email", "a@example.com"},
                {"expiresIn", "3600"}}
               .dump()};
  struct Case {
    Fault fault;
    std::string message;  // "" = signed in
    Duration atMost;
  };
  const Case cases[] = {
      {Fault::down, "SocketException: Connection refused (" + kSignInUrl, 0s},
      {Fault::slow, "", kSlowAnswer},
      {Fault::silent, timedOut("POST", kSignInUrl), kDefaultHttpTimeout},
      {Fault::serverError, "Bad state: Login failed: upstream exploded", 0s},
      {Fault::garbage, "FormatException: ", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.fault));
    HomeHarness h;
    runTask(h.loop, h.auth.init());
    breakRoute(h.http, "POST", kSignInUrl, c.fault, healthy);
    std::string failure;
    Duration took = timed(h.loop, [&] { failure = failureOf(h.loop, h.auth.signIn("a@example.com", "pw")); });
    EXPECT_LE(took, c.atMost);
    if (c.message.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(h.auth.state().status, AuthStatus::signedIn);
    } else {
      EXPECT_EQ(failure.rfind(c.message, 0), 0u) << failure;
      EXPECT_EQ(h.auth.state().status, AuthStatus::signedOut);
      EXPECT_FALSE(h.clientStore->containsKey(keys::kAuthIdToken));
    }
  }
}

// A connect whose ID token is due asks the identity service first; when the refresh fails the
// connect ends with the refresh's message and the session is kept for a later try.
TEST(ServiceFaults, ConnectWithAFailingRefreshEndsWithItsMessage) {
  const HttpResponse healthy{
      200, Json{{"id_token", "fresh"}, {"refresh_token", "r2"}, {"expires_in", "3600"}, {"user_id", "uid-1"}}.dump()};
  struct Case {
    Fault fault;
    std::string message;  // "" = connected
  };
  const Case cases[] = {
      {Fault::down, "SocketException: Connection refused (" + std::string(kRefreshUrl)},
      {Fault::slow, ""},
      {Fault::silent, timedOut("POST", kRefreshUrl)},
      {Fault::serverError, "Bad state: Token refresh failed: upstream exploded"},
      {Fault::garbage, "FormatException: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.fault));
    HomeHarness h;
    HomeController& home = h.signedInHome();
    // An hour later the ID token is due: the connect refreshes it first.
    h.loop.fastForwardBy(std::chrono::hours(1));
    breakRoute(h.http, "POST", kRefreshUrl, c.fault, healthy);

    runTask(h.loop, home.connectWireGuard());

    EXPECT_FALSE(home.state().busy);
    if (c.message.empty()) {
      EXPECT_TRUE(home.state().connected);
      EXPECT_FALSE(home.state().message);
      continue;
    }
    ASSERT_TRUE(home.state().message);
    EXPECT_EQ(home.state().message->rfind(c.message, 0), 0u) << *home.state().message;
    EXPECT_FALSE(home.state().connected);
    EXPECT_FALSE(h.lastConfig());
    EXPECT_TRUE(h.http.requestsTo("/v1/vpn/clients/provision").empty());
  }
}

TEST(ServiceFaults, ProvisioningEndsWithItsMessageAndStartsNoTunnel) {
  struct Case {
    Fault fault;
    std::string message;  // "" = connected
    Duration atMost;
  };
  const Case cases[] = {
      {Fault::down, "SocketException: Connection refused (" + kProvisionUrl, 1min},
      // Provisioning waits 25 s; an answer after 30 s is too late.
      {Fault::slow, timedOut("POST", kProvisionUrl), 1min},
      {Fault::silent, timedOut("POST", kProvisionUrl), 1min},
      {Fault::serverError, "Bad state: Provision failed: 500 upstream exploded", 1min},
      {Fault::garbage, "FormatException: ", 1min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.fault));
    HomeHarness h;
    HomeController& home = h.signedInHome();
    breakRoute(h.http, "POST", kProvisionUrl, c.fault, HttpResponse{});

    Duration took = timed(h.loop, [&] { runTask(h.loop, home.connectWireGuard()); });

    EXPECT_LE(took, c.atMost);
    ASSERT_TRUE(home.state().message);
    EXPECT_EQ(home.state().message->rfind(c.message, 0), 0u) << *home.state().message;
    EXPECT_FALSE(home.state().busy);
    EXPECT_FALSE(home.state().connected);
    EXPECT_FALSE(h.lastConfig());
    EXPECT_FALSE(h.connection());
  }
}

// The refresh of the home screen: a failing region list empties the list quietly (Auto then
// falls back to the built-in choice); a failing entitlement read shows the classified message
// and keeps what was read before.
TEST(ServiceFaults, RegionListAndEntitlementFailuresKeepTheScreenUsable) {
  struct Case {
    Fault fault;
    std::string entitlementMessage;  // "" = no message
  };
  const Case cases[] = {
      {Fault::down, "Network error while contacting BREM VPN services. Check your internet and retry."},
      {Fault::slow, "Provision request timed out. Please retry."},
      {Fault::silent, "Provision request timed out. Please retry."},
      {Fault::serverError, "Entitlements failed: 500 upstream exploded"},
      {Fault::garbage, "FormatException: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.fault));
    {
      HomeHarness h;
      HomeController& home = h.signedInHome();
      ASSERT_EQ(home.state().regions.size(), 2u);
      breakRoute(h.http, "GET", kRegionsUrl, c.fault, HttpResponse{});
      Duration took = timed(h.loop, [&] { runTask(h.loop, home.refresh()); });
      EXPECT_LE(took, BremApi::kRequestTimeout);
      EXPECT_TRUE(home.state().regions.empty());
      EXPECT_FALSE(home.state().message) << *home.state().message;
      EXPECT_FALSE(home.state().busy);
      EXPECT_EQ(home.resolveProvisionRegion(), "us-central1");
    }
    {
      HomeHarness h;
      HomeController& home = h.signedInHome();
      ASSERT_TRUE(home.isEntitled());
      breakRoute(h.http, "GET", kEntitlementsUrl, c.fault, HttpResponse{});
      Duration took = timed(h.loop, [&] { runTask(h.loop, home.refresh()); });
      EXPECT_LE(took, 2 * BremApi::kRequestTimeout);
      ASSERT_TRUE(home.state().message);
      EXPECT_EQ(home.state().message->rfind(c.entitlementMessage, 0), 0u) << *home.state().message;
      EXPECT_TRUE(home.isEntitled());
      EXPECT_EQ(home.state().regions.size(), 2u);
      EXPECT_FALSE(home.state().busy);
    }
  }
}

TEST(ServiceFaults, UpdateCheckShowsItsFailureOnlyWhenAsked) {
  struct Case {
    Fault fault;
    std::string message;
  };
  const Case cases[] = {
      {Fault::down, "Update check failed: SocketException: Connection refused ("},
      {Fault::slow, "Update check failed: TimeoutException: GET " + kManifestUrl},
      {Fault::silent, "Update check failed: TimeoutException: GET " + kManifestUrl},
      {Fault::serverError, "Update check failed: Update service returned 500"},
      {Fault::garbage, "Update check failed: Invalid update manifest."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c.fault));
    HomeHarness h;
    HomeController& home = h.signedInHome();
    breakRoute(h.http, "GET", kManifestUrl, c.fault, HttpResponse{200, R"({"latestVersion":"9.0.0"})"});

    Duration took = timed(h.loop, [&] { runTask(h.loop, home.checkForUpdates(UpdateCheckMode::silent)); });
    EXPECT_LE(took, kUpdateCheckTimeout);
    EXPECT_FALSE(home.state().message) << *home.state().message;

    runTask(h.loop, home.checkForUpdates(UpdateCheckMode::showFailure));
    ASSERT_TRUE(home.state().message);
    EXPECT_EQ(home.state().message->rfind(c.message, 0), 0u) << *home.state().message;
    EXPECT_FALSE(home.state().updateAvailable);
    EXPECT_FALSE(home.state().checkingUpdates);
  }
}

}  // namespace
}  // namespace brem::testing
