#include "client/api/brem_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/api_answer_decoding.h"
#include "runtime/curl_http_client.h"
#include "runtime/errors.h"
#include "runtime/fake_http_client.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Pair;

namespace brem {
namespace {

constexpr const char* kBase = "https://api.test";
constexpr const char* kToken = "secret-id-token";

// A task started on the loop and left to the test to drive, for watching it across time.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
std::shared_ptr<Outcome<T>> start(EventLoop& loop, Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  spawn(loop, [](Task<T> t, std::shared_ptr<Outcome<T>> out) -> Task<void> {
    try {
      out->value.emplace(co_await std::move(t));
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done = true;
  }(std::move(task), outcome));
  return outcome;
}

class BremApiTest : public ::testing::Test {
 protected:
  MockTimeEventLoop loop;
  FakeHttpClient http{loop};
  BremApi api{http, kBase, kToken};
};

struct Operation {
  const char* name;
  const char* method;
  const char* path;
  bool sendsJson;
  Duration timeout;
  const char* failurePrefix;
  std::function<Task<void>(BremApi&)> call;
};

std::vector<Operation> allOperations() {
  return {
      {"listRegions", "GET", "/v1/vpn/regions", false, 15s,
       "Regions failed: ", [](BremApi& api) -> Task<void> { co_await api.listRegions(); }},
      {"getMyEntitlements", "GET", "/v1/entitlements/me", false, 15s,
       "Entitlements failed: ", [](BremApi& api) -> Task<void> { co_await api.getMyEntitlements(); }},
      {"provisionWireGuard", "POST", "/v1/vpn/clients/provision", true, 25s, "Provision failed: ",
       [](BremApi& api) -> Task<void> { co_await api.provisionWireGuard("pub", "macos", "us-east1", RegionChoice::honourRequested); }},
      {"getPublicConfig", "GET", "/v1/config/public", false, 15s,
       "Public config failed: ", [](BremApi& api) -> Task<void> { co_await api.getPublicConfig(); }},
      {"createCheckoutSession", "POST", "/v1/billing/checkout-session", true, 15s,
       "Checkout failed: ", [](BremApi& api) -> Task<void> { co_await api.createCheckoutSession(); }},
      {"createPortalSession", "POST", "/v1/billing/portal-session", true, 15s,
       "Portal failed: ", [](BremApi& api) -> Task<void> { co_await api.createPortalSession(); }},
      {"deleteAccount", "DELETE", "/v1/account", true, 15s,
       "Account delete failed: ", [](BremApi& api) -> Task<void> { co_await api.deleteAccount(); }},
  };
}

// Every operation's request (method, URL, headers, time-out) and its failure message: prefix,
// status between two spaces, body as received, and never the token.
TEST_F(BremApiTest, EachOperationSendsItsRequestAndReportsA401WithPrefixStatusAndBody) {
  const std::string body = R"({"error":"token expired"})";
  for (const Operation& op : allOperations()) {
    SCOPED_TRACE(op.name);
    http.clearRequests();
    http.on(op.method, kBase, HttpResponse{401, body});
    try {
      testing::runTask(loop, op.call(api));
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& error) {
      EXPECT_EQ(error.message(), std::string(op.failurePrefix) + "401 " + body);
      EXPECT_THAT(error.displayForm(), HasSubstr(" 401 "));
      EXPECT_THAT(error.displayForm(), Not(HasSubstr(kToken)));
      EXPECT_EQ(error.status(), 401);
    }

    ASSERT_EQ(http.requests().size(), 1u);
    const HttpRequest& request = http.requests().front();
    EXPECT_EQ(request.method, op.method);
    EXPECT_EQ(request.url, std::string(kBase) + op.path);
    EXPECT_EQ(request.timeout, op.timeout);
    if (op.sendsJson) {
      EXPECT_THAT(request.headers, ElementsAre(Pair("authorization", std::string("Bearer ") + kToken),
                                               Pair("content-type", "application/json")));
    } else {
      EXPECT_THAT(request.headers, ElementsAre(Pair("authorization", std::string("Bearer ") + kToken)));
      EXPECT_EQ(request.body, "");
    }
  }
}

TEST_F(BremApiTest, AnAnswerAfterTwentySecondsIsATimeOutExceptForProvisioning) {
  http.on("GET", kBase, HttpResponse{200, R"({"regions":[]})"}, 20s);
  http.on("POST", std::string(kBase) + "/v1/vpn/clients/provision", HttpResponse{200, R"({"assignedIp":"10.0.0.2"})"},
          20s);
  auto regions = start(loop, api.listRegions());
  auto provisioned = start(loop, api.provisionWireGuard("pub", "macos", "us-east1", RegionChoice::honourRequested));

  loop.fastForwardBy(15s - 1ms);
  EXPECT_FALSE(regions->done);
  loop.fastForwardBy(1ms);
  ASSERT_TRUE(regions->done);
  EXPECT_THROW(std::rethrow_exception(regions->error), TimeoutError);

  loop.fastForwardBy(5s);
  ASSERT_TRUE(provisioned->done);
  ASSERT_FALSE(provisioned->error);
  EXPECT_EQ(*provisioned->value, Json({{"assignedIp", "10.0.0.2"}}));
}

TEST_F(BremApiTest, ProvisioningBodyTrimsTheRegionOmitsABlankOneAndKeepsKeyOrder) {
  http.on("POST", kBase, HttpResponse{200, "{}"});
  PqProvisionParams pq{"X25519KEY=", "CIPHERTEXT=="};
  struct Case {
    const char* region;
    RegionChoice regionChoice;
    std::optional<PqProvisionParams> pq;
    const char* expectedBody;
  } cases[] = {
      {"  ", RegionChoice::serviceMayPick, std::nullopt, R"({"clientPublicKey":"pub","deviceName":"macos","manualRegion":false})"},
      {" us-east1 ", RegionChoice::honourRequested, std::nullopt,
       R"({"region":"us-east1","clientPublicKey":"pub","deviceName":"macos","manualRegion":true})"},
      {" us-east1 ", RegionChoice::honourRequested, pq,
       R"({"region":"us-east1","clientPublicKey":"pub","deviceName":"macos","manualRegion":true,)"
       R"("pq":{"enabled":true,"kem":"ML-KEM-768","clientX25519PublicKeyB64":"X25519KEY=",)"
       R"("kemCiphertextB64":"CIPHERTEXT=="}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedBody);
    http.clearRequests();
    testing::runTask(loop, api.provisionWireGuard("pub", "macos", c.region, c.regionChoice, c.pq));
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests().front().body, c.expectedBody);
  }
}

TEST_F(BremApiTest, SuccessAnswersAreDecodedPerOperation) {
  http.on("GET", std::string(kBase) + "/v1/vpn/regions",
          HttpResponse{200, R"({"regions":["us-east1",{"region":"a","online":true},7,null,{"region":"b"}]})"});
  http.on("GET", std::string(kBase) + "/v1/entitlements/me",
          HttpResponse{200, R"({"entitlements":{"active":true,"plan":"pro","subscriptionStatus":"active"}})"});
  http.on("POST", std::string(kBase) + "/v1/billing/portal-session", HttpResponse{200, R"({"url":"https://p/1"})"});
  http.on("GET", std::string(kBase) + "/v1/config/public", HttpResponse{200, "<html>oops</html>"});
  http.on("DELETE", std::string(kBase) + "/v1/account", HttpResponse{204, "not json at all"});

  EXPECT_THAT(testing::runTask(loop, api.listRegions()),
              ElementsAre(Json({{"region", "a"}, {"online", true}}), Json({{"region", "b"}})));
  EXPECT_EQ(testing::runTask(loop, api.getMyEntitlements()), Entitlement(true, "pro", "active"));
  EXPECT_EQ(testing::runTask(loop, api.createPortalSession()), "https://p/1");
  EXPECT_THROW(testing::runTask(loop, api.getPublicConfig()), FormatError);
  EXPECT_NO_THROW(testing::runTask(loop, api.deleteAccount()));
}

TEST(BremApiDecodingTest, RegionListKeepsOnlyObjectsAndToleratesAnythingElse) {
  struct Case {
    const char* body;
    std::vector<Json> expected;
  } cases[] = {
      {R"({"regions":{}})", {}},
      {R"({"regions":null})", {}},
      {R"({"regions":"us-east1"})", {}},
      {R"({})", {}},
      {R"({"regions":[{"region":"x"},"y",3,[{"region":"z"}],true,{}]})", {Json({{"region", "x"}}), Json::object()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decodeRegionList(c.body), c.expected);
  }
}

TEST(BremApiDecodingTest, AnswersThatAreNotAJsonObjectFailWithAFormatError) {
  std::string deep = std::string(100, '[') + std::string(100, ']');
  for (std::string body : {std::string(""), std::string("<html>"), std::string("[]"), std::string("\"url\""),
                           std::string(R"({"a":1e999})"), std::string(R"({"a":1)"), std::string("{\"a\":\"\xff\"}"),
                           R"({"a":)" + deep + "}"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW((void)decodeRegionList(body), FormatError);
    EXPECT_THROW((void)decodeBillingSessionUrl(body, "Missing checkout url"), FormatError);
  }
}

TEST(BremApiDecodingTest, ABillingAnswerWithoutAUsableUrlFails) {
  for (const char* body : {R"({"url":""})", R"({})", R"({"url":null})", R"({"url":42})"}) {
    SCOPED_TRACE(body);
    try {
      (void)decodeBillingSessionUrl(body, "Missing checkout url");
      ADD_FAILURE() << "no error";
    } catch (const StateError& error) {
      EXPECT_EQ(error.displayForm(), "Bad state: Missing checkout url");
    }
  }
}

TEST_F(BremApiTest, CheckoutWithAnEmptyUrlFailsWithMissingCheckoutUrl) {
  http.on("POST", kBase, HttpResponse{200, R"({"url":""})"});
  EXPECT_EQ(testing::failureOf(loop, api.createCheckoutSession()), "Bad state: Missing checkout url");
}

// What the real libcurl client puts on the wire: method, path, lower-case headers and body.
TEST(BremApiWireTest, ProvisioningRequestReachesARealServerAsSent) {
  testing::LocalHttpServer server;
  server.route("POST", "/v1/vpn/clients/provision",
               testing::CannedResponse{200, R"({"assignedIp":"10.7.0.9","endpoint":"203.0.113.5:51820"})"});
  MockTimeEventLoop loop;
  CurlHttpClient http(loop);
  BremApi api(http, server.baseUrl(), kToken);

  Json answer = testing::runTask(loop, api.provisionWireGuard("pub", "macos", " europe-west3 ", RegionChoice::honourRequested,
                                                              PqProvisionParams{"X25519KEY=", "CIPHERTEXT=="}));
  EXPECT_EQ(answer["endpoint"], "203.0.113.5:51820");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.rawTarget, "/v1/vpn/clients/provision");
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.header("content-type"), "application/json");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_THAT(names, IsSupersetOf({"authorization", "content-type"}));
  EXPECT_EQ(request.body,
            R"({"region":"europe-west3","clientPublicKey":"pub","deviceName":"macos","manualRegion":true,)"
            R"("pq":{"enabled":true,"kem":"ML-KEM-768","clientX25519PublicKeyB64":"X25519KEY=",)"
            R"("kemCiphertextB64":"CIPHERTEXT=="}})");
}

}  // namespace
}  // namespace brem
