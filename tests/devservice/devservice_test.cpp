// The local stand-in service against the client's real identity and API clients: what the
// client sends, the service must understand, and what it answers, the client must accept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/api/brem_api.h"
#include "client/auth/firebase_auth_rest.h"
#include "crypto/crypto_primitives.h"
#include "crypto/pq_hybrid_kex.h"
#include "crypto/wireguard_keys.h"
#include "runtime/build_settings.h"
#include "runtime/curl_http_client.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/devservice/devservice_process.h"
#include "tests/support/run_task.h"

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace brem {
namespace {

using testing::DevServiceProcess;
using testing::failureOf;
using testing::runTask;

constexpr const char* kAdminToken = "test-admin-token";

std::string sha256Hex(crypto::ByteView data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  std::string hex;
  for (std::uint8_t byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

// The last request-log line for `path`.
Json lastLogLine(const DevServiceProcess& service, const std::string& path) {
  Json found;
  for (const Json& line : service.requestLog()) {
    if (line.value("path", "") == path) found = line;
  }
  return found;
}

class DevServiceTest : public ::testing::Test {
 protected:
  // Starts the service; the client's settings then point at it.
  void start(const std::vector<std::string>& arguments = {}) {
    service.emplace(arguments);
    settings.apiBaseUrl = service->baseUrl();
    settings.webBaseUrl = service->baseUrl();
    settings.identityToolkitUrl = service->baseUrl() + "/identitytoolkit/v1";
    settings.secureTokenUrl = service->baseUrl() + "/securetoken";
  }

  void TearDown() override {
    // A clean stop on SIGTERM (and, under the sanitizers, no leak report at exit).
    if (service) {
      EXPECT_EQ(service->stop(), 0);
    }
  }

  FirebaseAuthTokens signUp(const std::string& email, const std::string& password = "correct horse") {
    FirebaseAuthRest auth(http, settings);
    return runTask(loop, auth.signUpWithEmailPassword(email, password));
  }

  BremApi api(const std::string& idToken) { return BremApi(http, settings.apiBaseUrl, idToken); }

  HttpResponse send(HttpRequest request) { return runTask(loop, http.send(std::move(request))); }

  MockTimeEventLoop loop;
  CurlHttpClient http{loop};
  BuildSettings settings = BuildSettings::fromEnvironment();
  std::optional<DevServiceProcess> service;
};

TEST_F(DevServiceTest, SignUpSignInAndRefreshRotateTokensWithoutLoggingSecrets) {
  start();
  FirebaseAuthRest auth(http, settings);
  const FirebaseAuthTokens registered = signUp("ada@example.com");
  EXPECT_EQ(registered.email, "ada@example.com");
  EXPECT_EQ(registered.lifetimeSeconds, 3600);
  EXPECT_EQ(std::count(registered.idToken.begin(), registered.idToken.end(), '.'), 2) << "JWT shape";

  const FirebaseAuthTokens signedIn = runTask(loop, auth.signInWithEmailPassword("ada@example.com", "correct horse"));
  EXPECT_EQ(signedIn.email, "ada@example.com");
  EXPECT_NE(signedIn.refreshToken, registered.refreshToken);

  // The refresh answer carries no e-mail: the client looks it up with the new ID token.
  const FirebaseAuthTokens refreshed = runTask(loop, auth.refreshIdToken(signedIn.refreshToken));
  EXPECT_EQ(refreshed.email, "ada@example.com");
  EXPECT_EQ(refreshed.lifetimeSeconds, 3600);
  EXPECT_NE(refreshed.refreshToken, signedIn.refreshToken);
  EXPECT_FALSE(runTask(loop, api(refreshed.idToken).getMyEntitlements()).canConnect());

  EXPECT_THAT(failureOf(loop, auth.refreshIdToken(signedIn.refreshToken)),
              AllOf(HasSubstr("Token refresh failed: "), HasSubstr("INVALID_REFRESH_TOKEN")))
      << "a spent refresh token must not work twice";
  EXPECT_THAT(failureOf(loop, auth.signInWithEmailPassword("ada@example.com", "wrong horse")),
              AllOf(HasSubstr("Login failed: "), HasSubstr("INVALID_LOGIN_CREDENTIALS")));
  EXPECT_THAT(failureOf(loop, auth.signInWithEmailPassword("nobody@example.com", "correct horse")),
              AllOf(HasSubstr("Login failed: "), HasSubstr("INVALID_LOGIN_CREDENTIALS")));
  EXPECT_THAT(failureOf(loop, auth.signUpWithEmailPassword("ADA@example.com", "another one")),
              AllOf(HasSubstr("Registration failed: "), HasSubstr("EMAIL_EXISTS")));
  EXPECT_THAT(failureOf(loop, auth.signUpWithEmailPassword("grace@example.com", "short")),
              AllOf(HasSubstr("Registration failed: "), HasSubstr("WEAK_PASSWORD")));

  BuildSettings wrongKey = settings;
  wrongKey.identityApiKey = "AIzaSomebodyElsesKey";
  FirebaseAuthRest foreign(http, wrongKey);
  EXPECT_THAT(failureOf(loop, foreign.signInWithEmailPassword("ada@example.com", "correct horse")),
              HasSubstr("API key not valid"));

  const std::string log = service->requestLogText();
  EXPECT_THAT(log, HasSubstr(R"("email":"ada@example.com")"));
  for (const std::string& secret : {std::string("correct horse"), std::string("wrong horse"), wrongKey.identityApiKey,
                                    settings.identityApiKey, registered.idToken, signedIn.refreshToken,
                                    refreshed.refreshToken, refreshed.idToken}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

TEST_F(DevServiceTest, CallsWithoutAUsableIdTokenAreRefusedWith401) {
  start();
  const FirebaseAuthTokens tokens = signUp("ada@example.com");
  std::string tampered = tokens.idToken;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // The payload re-signed by nobody: another account's id in an otherwise valid token.
  const std::string forgedPayload = tokens.idToken.substr(0, tokens.idToken.find('.')) + ".eyJzdWIiOiJ4In0." +
                                    tokens.idToken.substr(tokens.idToken.rfind('.') + 1);
  for (const std::string& token : {std::string(), std::string("not-a-token"), tampered, forgedPayload}) {
    EXPECT_THAT(failureOf(loop, api(token).getMyEntitlements()),
                AllOf(HasSubstr("Entitlements failed: 401 "), HasSubstr(R"("error")")))
        << token;
  }

  runTask(loop, api(tokens.idToken).deleteAccount());
  EXPECT_THAT(failureOf(loop, api(tokens.idToken).listRegions()), HasSubstr("Regions failed: 401 "))
      << "a deleted account's token is dead";
  FirebaseAuthRest auth(http, settings);
  EXPECT_THAT(failureOf(loop, auth.signInWithEmailPassword("ada@example.com", "correct horse")),
              HasSubstr("INVALID_LOGIN_CREDENTIALS"));
  EXPECT_THAT(failureOf(loop, auth.refreshIdToken(tokens.refreshToken)), HasSubstr("INVALID_REFRESH_TOKEN"));
}

TEST_F(DevServiceTest, ExpiredIdTokensAreRefusedWith401) {
  // A lifetime of zero makes every token expired on issue, so no test has to wait for one.
  start({"--token-lifetime", "0"});
  const FirebaseAuthTokens tokens = signUp("ada@example.com");
  EXPECT_EQ(tokens.lifetimeSeconds, 0);
  EXPECT_THAT(failureOf(loop, api(tokens.idToken).getMyEntitlements()),
              AllOf(HasSubstr("Entitlements failed: 401 "), HasSubstr("token_expired")));
}

TEST_F(DevServiceTest, EntitlementsFollowTheAdminGrant) {
  start({"--admin-token", kAdminToken, "--create-account", "bob@example.com:hunter22"});
  FirebaseAuthRest auth(http, settings);
  const FirebaseAuthTokens tokens = runTask(loop, auth.signInWithEmailPassword("bob@example.com", "hunter22"));
  EXPECT_FALSE(runTask(loop, api(tokens.idToken).getMyEntitlements()).canConnect());

  auto grant = [&](const std::string& adminToken, const std::string& email) {
    HttpRequest request;
    request.method = "POST";
    request.url = service->baseUrl() + "/admin/entitle";
    request.headers = {{"authorization", "Bearer " + adminToken}, {"content-type", "application/json"}};
    request.body = Json{{"email", email}}.dump();
    return send(std::move(request)).status;
  };
  EXPECT_EQ(grant("", "bob@example.com"), 401);
  EXPECT_EQ(grant(std::string(kAdminToken) + "x", "bob@example.com"), 401);
  EXPECT_EQ(grant(kAdminToken, "nobody@example.com"), 404);
  EXPECT_FALSE(runTask(loop, api(tokens.idToken).getMyEntitlements()).canConnect());

  EXPECT_EQ(grant(kAdminToken, "bob@example.com"), 200);
  const Entitlement entitlement = runTask(loop, api(tokens.idToken).getMyEntitlements());
  EXPECT_TRUE(entitlement.canConnect());
  EXPECT_EQ(entitlement.subscriptionStatus(), "active");
  EXPECT_THAT(service->requestLogText(), Not(HasSubstr(kAdminToken)));
}

TEST_F(DevServiceTest, EntitleAllLetsEveryAccountConnectAndAdminCallsStayOff) {
  start({"--entitle-all"});
  const FirebaseAuthTokens tokens = signUp("ada@example.com");
  EXPECT_TRUE(runTask(loop, api(tokens.idToken).getMyEntitlements()).canConnect());
  HttpRequest request;
  request.method = "POST";
  request.url = service->baseUrl() + "/admin/entitle";
  request.body = R"({"email":"ada@example.com"})";
  EXPECT_EQ(send(std::move(request)).status, 403) << "no admin token configured";
}

TEST_F(DevServiceTest, RegionsCarryHealthAndLastSeenTimes) {
  start();
  const std::vector<Json> regions = runTask(loop, api(signUp("ada@example.com").idToken).listRegions());
  std::map<std::string, Json> byId;
  for (const Json& region : regions) byId[region.at("region").get<std::string>()] = region;
  for (const char* id : {"europe-west3", "us-central1"}) {
    ASSERT_TRUE(byId.count(id)) << id;
    EXPECT_EQ(byId[id].at("online"), true);
    EXPECT_THAT(byId[id].at("label").get<std::string>(), Not(::testing::IsEmpty()));
    EXPECT_THAT(byId[id].at("nodeLastSeenAt").get<std::string>(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  }
  EXPECT_TRUE(std::any_of(regions.begin(), regions.end(), [](const Json& r) { return r.at("online") == false; }));
}

TEST_F(DevServiceTest, PostQuantumProvisioningDerivesTheClientsPresharedKey) {
  start({"--entitle-all"});
  BremApi client = api(signUp("ada@example.com").idToken);
  const Json config = runTask(loop, client.getPublicConfig());
  const PqHybridKexResult kex =
      PqHybridKex::derivePresharedKey(config.at("pq").at("apiX25519PublicKeyB64").get<std::string>(),
                                      config.at("pq").at("apiMlKemPublicKeyB64").get<std::string>(),
                                      settings.pqHkdfSalt);
  const WireGuardKeys keys = WireGuardKeys::generate();
  const Json answer = runTask(loop, client.provisionWireGuard(keys.publicKeyB64, "macos", " europe-west3 ", RegionChoice::honourRequested,
                                                              PqProvisionParams{kex.clientX25519PublicKeyB64,
                                                                                kex.kemCiphertextB64}));
  EXPECT_EQ(answer.at("requestedRegion"), "europe-west3");
  EXPECT_EQ(answer.at("resolvedRegion"), "europe-west3");
  EXPECT_EQ(answer.at("fallbackUsed"), false);
  EXPECT_THAT(answer.at("assignedIp").get<std::string>(), StartsWith("10.66."));
  EXPECT_EQ(answer.at("endpoint"), "127.0.0.1:51820");
  EXPECT_EQ(crypto::base64Decode(answer.at("serverPublicKey").get<std::string>()).size(), 32u);
  EXPECT_EQ(answer.at("dns"), "1.1.1.1");
  EXPECT_THAT(answer.dump(), Not(HasSubstr(kex.presharedKeyB64)));

  const Json line = lastLogLine(*service, "/v1/vpn/clients/provision");
  EXPECT_EQ(line.at("status"), 200);
  EXPECT_EQ(line.at("region"), "europe-west3");
  EXPECT_EQ(line.at("deviceName"), "macos");
  EXPECT_EQ(line.at("manualRegion"), true);
  EXPECT_EQ(line.at("pq"), true);
  EXPECT_EQ(line.at("pskSha256"), sha256Hex(crypto::base64Decode(kex.presharedKeyB64)))
      << "both ends must hold the same pre-shared key";
  EXPECT_THAT(service->requestLogText(), Not(HasSubstr(kex.presharedKeyB64)));
}

TEST_F(DevServiceTest, ProvisioningAllocatesStableAddressesAndRefusesWhatItCannotHonour) {
  start({"--entitle-all"});
  BremApi client = api(signUp("ada@example.com").idToken);
  const std::string firstKey = WireGuardKeys::generate().publicKeyB64;
  const Json first = runTask(loop, client.provisionWireGuard(firstKey, "macos-smoke", "us-central1"));
  const Json again = runTask(loop, client.provisionWireGuard(firstKey, "macos-smoke", "us-central1"));
  const Json other = runTask(loop, client.provisionWireGuard(WireGuardKeys::generate().publicKeyB64, "macos", ""));
  EXPECT_EQ(first.at("assignedIp"), again.at("assignedIp")) << "one address per key";
  EXPECT_NE(first.at("assignedIp"), other.at("assignedIp"));
  EXPECT_FALSE(other.contains("requestedRegion")) << "nothing was requested";
  EXPECT_EQ(other.at("resolvedRegion"), "europe-west3");
  EXPECT_EQ(lastLogLine(*service, "/v1/vpn/clients/provision").at("pq"), false);

  // Another account cannot take over a key (and with it the peer's address).
  BremApi intruder = api(signUp("mallory@example.com").idToken);
  EXPECT_THAT(failureOf(loop, intruder.provisionWireGuard(firstKey, "macos", "us-central1")),
              AllOf(HasSubstr("Provision failed: 409 "), HasSubstr("client_key_in_use")));

  for (const std::string& region : {std::string("asia-southeast1"), std::string("mars-north1")}) {  // offline, unknown
    EXPECT_THAT(failureOf(loop, client.provisionWireGuard(firstKey, "macos", region, RegionChoice::honourRequested)),
                AllOf(HasSubstr("Provision failed: 409 "), HasSubstr("region_unavailable"),
                      HasSubstr(R"("requestedRegion":")" + region + "\"")));
  }
  for (const std::string& key : {std::string("not base64"), crypto::base64Encode(crypto::Bytes(31, 7)),
                                crypto::base64Encode(crypto::Bytes(33, 7)), std::string("AAAA")}) {
    EXPECT_THAT(failureOf(loop, client.provisionWireGuard(key, "macos", "us-central1")),
                HasSubstr("Provision failed: 400 "))
        << key;
  }
}

TEST_F(DevServiceTest, WebPagesServeTheSelfCheckAndTheUpdateCheck) {
  start({"--latest-version", "1.0.2+15"});
  auto get = [&](const std::string& pathAndQuery) {
    HttpRequest request;
    request.url = service->baseUrl() + pathAndQuery;
    return send(std::move(request));
  };
  const HttpResponse echo = get("/ip-echo?format=json");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(Json::parse(echo.body).at("ip"), "127.0.0.1");
  const HttpResponse trace = get("/cdn-cgi/trace");
  EXPECT_EQ(trace.status, 200);
  EXPECT_THAT(trace.body, HasSubstr("\nip=127.0.0.1\n"));
  const Json manifest = Json::parse(get("/app-updates/linux.json?t=1767225600000").body);
  EXPECT_EQ(manifest.at("latestVersion"), "1.0.2+15");
  EXPECT_EQ(manifest.at("downloadUrl"), service->baseUrl() + "/download/brem-vpn_1.0.2_amd64.deb");
  EXPECT_THAT(manifest.at("notes").get<std::string>(), Not(::testing::IsEmpty()));
  EXPECT_EQ(get("/no-such-page").status, 404);

  BremApi client = api(signUp("ada@example.com").idToken);
  EXPECT_THAT(runTask(loop, client.createCheckoutSession()), StartsWith(service->baseUrl() + "/billing/"));
  EXPECT_THAT(runTask(loop, client.createPortalSession()), StartsWith(service->baseUrl() + "/billing/"));
}

// The manifest's contents and its failure answers are chosen at start, for the client's tests.
TEST_F(DevServiceTest, UpdateManifestAnswersAsTold) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{"--latest-version", "2.0.0", "--update-download-url", "https://get.test/x", "--update-notes", ""},
       200,
       R"({"latestVersion":"2.0.0","downloadUrl":"https://get.test/x"})"},
      {{"--update-answer", "unavailable"}, 503, ""},
      {{"--latest-version", "2.0.0", "--update-answer", "array"}, 200, R"(["2.0.0"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    start(c.arguments);
    HttpRequest request;
    request.url = service->baseUrl() + "/app-updates/linux.json?t=1";
    const HttpResponse answer = send(std::move(request));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(answer.body), Json::parse(c.body));
    }
    EXPECT_EQ(service->stop(), 0);
    service.reset();
  }
}

// The browser sign-in page: a form for a desktop callback, a 303 back to the app with the
// session, the form again on a wrong password, and no redirect anywhere but the app.
TEST_F(DevServiceTest, PortalSignsInInTheBrowserAndReturnsOnlyToTheApp) {
  start({"--create-account", "ada@example.com:correct horse"});
  httplib::Client browser("127.0.0.1", std::stoi(service->baseUrl().substr(service->baseUrl().rfind(':') + 1)));
  auto form = [](const std::string& callback, const std::string& password) {
    return httplib::Params{{"desktop_callback", callback}, {"auth_state", "s<t>\"ate"},
                           {"platform", "linux"},          {"callback_mode", "compact"},
                           {"email", "ada@example.com"},   {"password", password}};
  };

  auto page = browser.Get("/portal?desktop_callback=zoriver%3A%2F%2Fauth&auth_state=%3Cscript%3E%22&platform=linux");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("value=\"&lt;script&gt;&quot;\""));
  EXPECT_THAT(page->body, Not(HasSubstr("<script>")));

  auto signedIn = browser.Post("/portal", form("zoriver://auth", "correct horse"));
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->status, 303);
  const std::string location = signedIn->get_header_value("Location");
  EXPECT_THAT(location, StartsWith("zoriver://auth?idToken="));
  EXPECT_THAT(location, HasSubstr("&refreshToken="));
  // cpp-httplib's client hands the Location header back percent-decoded.
  EXPECT_THAT(location, HasSubstr("&email=ada@example.com&expiresIn=3600&auth_state=s<t>\"ate"));

  auto wrong = browser.Post("/portal", form("zoriver://auth", "wrong"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Location"));
  EXPECT_THAT(wrong->body, HasSubstr("Wrong e-mail or password."));
  EXPECT_THAT(wrong->body, HasSubstr("value=\"s&lt;t&gt;&quot;ate\""));

  for (const char* callback : {"https://evil.example/steal", "//evil.example", "", "zoriver:", "zoriver://a\r\nX: y"}) {
    SCOPED_TRACE(callback);
    auto refused = browser.Post("/portal", form(callback, "correct horse"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_FALSE(refused->has_header("Location"));
  }
  // The password never reaches the request log.
  EXPECT_THAT(service->requestLogText(), Not(HasSubstr("correct horse")));
}

}  // namespace
}  // namespace brem
