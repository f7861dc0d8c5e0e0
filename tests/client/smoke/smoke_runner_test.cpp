// The self-check on mock time: the real session controller and service client over a scripted
// HTTP transport, and a scripted host behind the real tunnel channel.
#include "client/smoke/smoke_runner.h"

#include <gtest/gtest.h>

#include <map>

#include "client/app/brem_app_root.h"
#include "contract/native_channels.h"
#include "runtime/errors.h"
#include "runtime/fake_http_client.h"
#include "runtime/json.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace brem {
namespace {

using testing::runTask;

constexpr const char* kSignInUrl = "http://id.test/v1/accounts:signInWithPassword";
constexpr const char* kSignUpUrl = "http://id.test/v1/accounts:signUp";
constexpr const char* kRefreshUrl = "http://id.test/token/v1/token";
constexpr const char* kLookupUrl = "http://id.test/v1/accounts:lookup";
constexpr const char* kEntitlementsUrl = "http://api.test/v1/entitlements/me";
constexpr const char* kProvisionUrl = "http://api.test/v1/vpn/clients/provision";
constexpr const char* kEchoUrl = "http://echo.test/ip";
constexpr const char* kTraceUrl = "http://trace.test/cdn-cgi/trace";
constexpr const char* kServerKey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";

BuildSettings testSettings() {
  BuildSettings settings = BuildSettings::defaults();
  settings.identityToolkitUrl = "http://id.test/v1";
  settings.secureTokenUrl = "http://id.test/token";
  settings.apiBaseUrl = "http://api.test";
  settings.ipEchoUrl = kEchoUrl;
  settings.traceUrl = kTraceUrl;
  return settings;
}

HttpResponse json(int status, const Json& body) { return HttpResponse{status, body.dump()}; }

Json identityTokens(const std::string& idToken) {
  return {{"idToken", idToken}, {"refreshToken", "refresh-1"}, {"localId", "uid-1"},
          {"email", "smoke@example.com"}, {"expiresIn", "3600"}};
}

Json provisionAnswer() {
  return {{"assignedIp", "10.8.0.2"}, {"endpoint", "203.0.113.5:51820"}, {"serverPublicKey", kServerKey},
          {"dns", "9.9.9.9"}};
}

std::string configLine(const std::string& config, const std::string& name) {
  std::size_t at = config.find(name + " = ");
  if (at == std::string::npos) return "";
  std::size_t from = at + name.size() + 3;
  return config.substr(from, config.find('\n', from) - from);
}

// A host whose tunnel status is scripted as a function of the time since "start".
class FakeTunnelHost {
 public:
  FakeTunnelHost(MockTimeEventLoop& loop, BinaryMessenger& hostMessenger)
      : loop_(loop), channel_(hostMessenger, channels::kTunnel) {
    channel_.setMethodCallHandler([this](MethodCall call) -> Task<Value> {
      calls.push_back(call);
      if (call.method == "start") {
        ++starts;
        if (failStart) failStart(starts);
        up_ = true;
        startedAt = loop_.now();
        const Value* config = call.arguments.get("config");
        runtimeConfig_ = config && config->asString() ? *config->asString() : "";
        co_return Value();
      }
      if (call.method == "stop") {
        up_ = false;
        co_return Value();
      }
      if (call.method == "status") co_return Value(up_ ? statusSinceStart(loop_.now() - startedAt) : 1);
      if (call.method == "runtimeConfig") {
        co_return up_ && runtimeConfigPresent ? Value(runtimeConfig_) : Value();
      }
      throw NotImplementedError(call.method, channels::kTunnel);
    });
  }

  [[nodiscard]] std::vector<MethodCall> callsOf(const std::string& method) const {
    std::vector<MethodCall> matching;
    for (const auto& call : calls) {
      if (call.method == method) matching.push_back(call);
    }
    return matching;
  }

  std::function<int(Duration)> statusSinceStart = [](Duration) { return 3; };
  std::function<void(int attempt)> failStart;  // may throw
  bool runtimeConfigPresent = true;
  std::vector<MethodCall> calls;
  int starts = 0;
  TimePoint startedAt;

 private:
  MockTimeEventLoop& loop_;
  MethodChannel channel_;
  bool up_ = false;
  std::string runtimeConfig_;
};

class SmokeRunnerTest : public ::testing::Test {
 public:  // the failure table arranges its cases through the fixture
  SmokeRunnerTest() {
    http_.on("POST", kSignInUrl, json(200, identityTokens("id-1")));
    http_.on("POST", kSignUpUrl, json(200, identityTokens("id-new")));
    http_.on("POST", kRefreshUrl, json(200, {{"id_token", "id-2"}, {"refresh_token", "refresh-2"},
                                             {"expires_in", "3600"}, {"user_id", "uid-1"}}));
    http_.on("POST", kLookupUrl, json(200, {{"users", {{{"email", "smoke@example.com"}}}}}));
    http_.on("GET", kEntitlementsUrl, [this](const HttpRequest&) { return entitlements_; });
    http_.on("POST", kProvisionUrl, [this](const HttpRequest&) { return json(200, provision_); });
    http_.on("GET", kEchoUrl, [this](const HttpRequest&) {
      echoTimes_.push_back(loop_.now());
      return json(200, {{"ip", echoTimes_.size() == 1 ? " 198.51.100.1 " : "203.0.113.77"}});
    });
    http_.on("GET", kTraceUrl, HttpResponse{200, "fl=1\nip=203.0.113.77\nts=1\n"});
    environment_ = {{smoke::kEmailVariable, " smoke@example.com "}, {smoke::kPasswordVariable, " secret "}};
    runTask(loop_, auth_.init());
  }

  int run() { return runTask(loop_, runner_.run(auth_)); }

  MockTimeEventLoop loop_;
  FakeHttpClient http_{loop_};
  MessengerPair pair_{loop_, loop_};
  FakeTunnelHost host_{loop_, pair_.host()};
  std::map<std::string, std::string> environment_;
  std::vector<std::string> lines_;
  HttpResponse entitlements_ = json(200, {{"entitlements", {{"active", true}, {"plan", "pro"}}}});
  Json provision_ = provisionAnswer();
  std::vector<TimePoint> echoTimes_;
  AuthController auth_{loop_, std::make_shared<AppStorage>(KeyValueStore::inMemory(loop_)), http_, testSettings()};
  SmokeRunner runner_{loop_, http_, testSettings(), pair_.client(),
                      [this](const char* name) -> std::optional<std::string> {
                        auto it = environment_.find(name);
                        if (it == environment_.end()) return std::nullopt;
                        return it->second;
                      },
                      [this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(SmokeRunnerTest, PassesWithTheDefaultRegionAndTheExpectedRequests) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[SMOKE] Starting (region=europe-west3, email=smoke@example.com)",
                        "[SMOKE] Public IP before connect: 198.51.100.1",
                        "[SMOKE] Public IP after connect:  203.0.113.77",
                        "[SMOKE] PASS",
                    }));

  // Signed in with the trimmed e-mail and the password exactly as given.
  Json signIn = Json::parse(http_.requestsTo("signInWithPassword").at(0).body);
  EXPECT_EQ(signIn["email"], "smoke@example.com");
  EXPECT_EQ(signIn["password"], " secret ");
  // Entitlements with a token refreshed on purpose.
  EXPECT_EQ(*http_.requestsTo(kEntitlementsUrl).at(0).header("authorization"), "Bearer id-2");

  Json provision = Json::parse(http_.requestsTo(kProvisionUrl).at(0).body);
  EXPECT_EQ(provision["region"], "europe-west3");
  EXPECT_EQ(provision["deviceName"], "macos-smoke");
  EXPECT_EQ(provision["manualRegion"], false);
  EXPECT_FALSE(provision.contains("pq"));

  std::vector<MethodCall> starts = host_.callsOf("start");
  ASSERT_EQ(starts.size(), 1u);
  const Value& start = starts[0].arguments;
  EXPECT_EQ(*start.get("regionLabel"), Value("europe-west3"));
  EXPECT_EQ(start.get("transportTcpEndpoint"), nullptr);
  const std::string& config = *start.get("config")->asString();
  std::string privateKey = configLine(config, "PrivateKey");
  EXPECT_EQ(privateKey.size(), 44u);
  EXPECT_NE(privateKey, provision["clientPublicKey"]);
  EXPECT_EQ(config, "[Interface]\nPrivateKey = " + privateKey +
                        "\nAddress = 10.8.0.2/32\nDNS = 9.9.9.9\n\n[Peer]\nPublicKey = " + kServerKey +
                        "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n");

  EXPECT_EQ(host_.calls.back().method, "status") << "waits for the tunnel to go down after the stop";
  EXPECT_EQ(host_.callsOf("stop").size(), 1u);
  for (const char* url : {kEchoUrl, kTraceUrl}) {
    for (const HttpRequest& request : http_.requestsTo(url)) EXPECT_EQ(request.timeout, Duration(8s)) << url;
  }
  EXPECT_EQ(http_.requestsTo(kEchoUrl).at(0).url, std::string(kEchoUrl) + "?format=json");
}

TEST_F(SmokeRunnerTest, RegistersWhenSignInFailsAndWarnsWhenTheAddressStays) {
  http_.on("POST", kSignInUrl, json(400, {{"error", {{"message", "EMAIL_NOT_FOUND"}}}}));
  http_.on("GET", kEchoUrl, json(200, {{"ip", "198.51.100.1"}}));
  environment_[smoke::kRegionVariable] = " us-central1 ";

  EXPECT_EQ(run(), 0);
  ASSERT_EQ(http_.requestsTo("accounts:signUp").size(), 1u);
  Json signUp = Json::parse(http_.requestsTo("accounts:signUp")[0].body);
  EXPECT_EQ(signUp["email"], "smoke@example.com");
  EXPECT_EQ(signUp["password"], " secret ");
  EXPECT_EQ(auth_.state().status, AuthStatus::signedIn);
  EXPECT_EQ(Json::parse(http_.requestsTo(kProvisionUrl).at(0).body)["region"], "us-central1");
  EXPECT_EQ(lines_.at(0), "[SMOKE] Starting (region=us-central1, email=smoke@example.com)");
  EXPECT_EQ(lines_.at(lines_.size() - 2), "[SMOKE] Warning: public IP did not change.");
  EXPECT_EQ(lines_.back(), "[SMOKE] PASS");
}

TEST_F(SmokeRunnerTest, ConnectingCountsAsConnectedAfterThreeSecondsOnlyWithARuntimeConfiguration) {
  host_.statusSinceStart = [](Duration sinceStart) { return sinceStart < 5s ? 2 : 3; };
  for (bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "runtime configuration present" : "no runtime configuration");
    host_.runtimeConfigPresent = configured;
    echoTimes_.clear();
    EXPECT_EQ(run(), 0);
    ASSERT_EQ(echoTimes_.size(), 2u);
    EXPECT_EQ(echoTimes_[1] - host_.startedAt, configured ? Duration(3s) : Duration(5s));
  }
}

TEST_F(SmokeRunnerTest, TunnelThatFailsOrNeverComesUpFailsTheRunAndStops) {
  struct Case {
    const char* name;
    std::function<int(Duration)> status;
    const char* failure;
    Duration took;
  };
  const Case cases[] = {
      {"connecting, then down", [](Duration t) { return t < 1s ? 2 : 1; },
       "[SMOKE] FAIL: Bad state: VPN failed to connect (status=1).", 1s},
      {"down all along", [](Duration) { return 1; }, "[SMOKE] FAIL: Bad state: VPN connect timed out (status=1).", 18s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    host_.calls.clear();
    host_.statusSinceStart = c.status;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(lines_.back(), c.failure);
    EXPECT_EQ(host_.calls.back().method, "stop");
    EXPECT_EQ(loop_.now() - host_.startedAt, c.took);
    EXPECT_EQ(http_.requestsTo(kTraceUrl).size(), 0u);
  }
}

TEST_F(SmokeRunnerTest, FailuresBeforeAndAfterTheTunnelAreReportedOnOneLine) {
  struct Case {
    const char* name;
    std::function<void(SmokeRunnerTest&)> arrange;
    std::string failure;
    bool started;
  };
  auto provisionWith = [](const char* key, Json value) {
    return [key, value](SmokeRunnerTest& t) { t.provision_[key] = value; };
  };
  const Case cases[] = {
      {"no entitlement",
       [](SmokeRunnerTest& t) { t.entitlements_ = json(200, {{"entitlements", {{"active", false}}}}); },
       "Bad state: Entitlements are not active for smoke@example.com.", false},
      {"provisioning refused", [](SmokeRunnerTest& t) { t.http_.on("POST", kProvisionUrl, HttpResponse{503, "busy"}); },
       "Bad state: Provision failed: 503 busy", false},
      {"provisioning without an endpoint", [](SmokeRunnerTest& t) { t.provision_.erase("endpoint"); },
       std::string("Bad state: Provision response missing fields: ") +
           R"({"assignedIp":"10.8.0.2","serverPublicKey":")" + kServerKey + R"(","dns":"9.9.9.9"})",
       false},
      {"endpoint without a port", provisionWith("endpoint", "203.0.113.5"),
       "Bad state: Endpoint format invalid: 203.0.113.5", false},
      {"blank endpoint", provisionWith("endpoint", "  "), "Bad state: Endpoint empty", false},
      // Network values are written into a configuration a privileged provider acts on.
      {"address with an extra line", provisionWith("assignedIp", "10.8.0.2\nPostUp = touch /tmp/x"),
       "Bad state: Provision response has an invalid assignedIp: \"10.8.0.2\\nPostUp = touch /tmp/x\"", false},
      {"address with a prefix", provisionWith("assignedIp", "10.8.0.2/24"),
       "Bad state: Provision response has an invalid assignedIp: \"10.8.0.2/24\"", false},
      {"endpoint with an extra line", provisionWith("endpoint", "vpn.example.com:51820\n[Peer]"),
       "Bad state: Provision response has an invalid endpoint: \"vpn.example.com:51820\\n[Peer]\"", false},
      {"endpoint port out of range", provisionWith("endpoint", "203.0.113.5:70000"),
       "Bad state: Provision response has an invalid endpoint: \"203.0.113.5:70000\"", false},
      {"key of the wrong size", provisionWith("serverPublicKey", "c2hvcnQ="),
       "Bad state: Provision response has an invalid serverPublicKey: \"c2hvcnQ=\"", false},
      {"dns with an extra line", provisionWith("dns", "1.1.1.1\nTable = off"),
       "Bad state: Provision response has an invalid dns: \"1.1.1.1\\nTable = off\"", false},
      {"trace page down", [](SmokeRunnerTest& t) { t.http_.on("GET", kTraceUrl, HttpResponse{503, ""}); },
       "Bad state: HTTP check failed: 503", true},
      {"trace page without the marker",
       [](SmokeRunnerTest& t) { t.http_.on("GET", kTraceUrl, HttpResponse{200, "ok"}); },
       "Bad state: HTTP check missing ip= marker", true},
      {"host refuses the start", [](SmokeRunnerTest& t) {
         t.host_.failStart = [](int) { throw ChannelError("start_failed", "Denied (domain=zoriver code=2)"); };
       },
       "PlatformException(start_failed, Denied (domain=zoriver code=2), null)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    host_.calls.clear();
    host_.starts = 0;
    host_.failStart = nullptr;
    provision_ = provisionAnswer();
    http_.on("GET", kTraceUrl, HttpResponse{200, "ip=203.0.113.77\n"});
    http_.on("POST", kProvisionUrl, [this](const HttpRequest&) { return json(200, provision_); });
    entitlements_ = json(200, {{"entitlements", {{"active", true}}}});
    c.arrange(*this);

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(lines_.back(), "[SMOKE] FAIL: " + c.failure);
    EXPECT_EQ(host_.starts, c.started ? 1 : 0) << "a failed host start is not retried over TCP";
    ASSERT_FALSE(host_.calls.empty());
    EXPECT_EQ(host_.calls.back().method, "stop");
  }
}

TEST_F(SmokeRunnerTest, StartThatFailsOtherwiseIsRetriedOverTcp) {
  provision_["endpoint"] = "[2001:db8::1]:51820";
  host_.failStart = [](int attempt) {
    if (attempt == 1) throw NotImplementedError("start", channels::kTunnel);
  };
  EXPECT_EQ(run(), 0);

  std::vector<std::string> methods;
  for (const auto& call : host_.calls) {
    if (methods.empty() || methods.back() != call.method) methods.push_back(call.method);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"start", "stop", "status", "start", "status", "stop", "status"}));
  auto starts = host_.callsOf("start");
  EXPECT_EQ(configLine(*starts[0].arguments.get("config")->asString(), "Endpoint"), "[2001:db8::1]:51820");
  const Value& retry = starts[1].arguments;
  EXPECT_EQ(*retry.get("transportTcpEndpoint"), Value("[2001:db8::1]:443"));
  EXPECT_EQ(*retry.get("regionLabel"), Value("europe-west3"));
  EXPECT_EQ(configLine(*retry.get("config")->asString(), "Endpoint"), "127.0.0.1:51821");
  EXPECT_EQ(configLine(*retry.get("config")->asString(), "PrivateKey"),
            configLine(*starts[0].arguments.get("config")->asString(), "PrivateKey"))
      << "one key pair per provisioning";
}

TEST(SmokeEndpointHostTest, TakesTheHostOfAnEndpoint) {
  struct Case {
    const char* endpoint;
    const char* host;  // nullptr: fails with `failure`
    const char* failure;
  };
  const Case cases[] = {
      {"203.0.113.5:51820", "203.0.113.5", nullptr},
      {" vpn.example.com:51820 ", "vpn.example.com", nullptr},
      {"[2001:db8::1]:51820", "2001:db8::1", nullptr},
      {"[2001:db8::1]:5", "2001:db8::1", nullptr},
      {"203.0.113.5", nullptr, "Bad state: Endpoint format invalid: 203.0.113.5"},
      {" 203.0.113.5: ", nullptr, "Bad state: Endpoint format invalid:  203.0.113.5: "},
      {":51820", nullptr, "Bad state: Endpoint format invalid: :51820"},
      {"[2001:db8::1]:", nullptr, "Bad state: Endpoint format invalid: [2001:db8::1]:"},
      {" \t", nullptr, "Bad state: Endpoint empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    if (c.host) {
      EXPECT_EQ(SmokeRunner::extractEndpointHost(c.endpoint), c.host);
    } else {
      try {
        (void)SmokeRunner::extractEndpointHost(c.endpoint);
        ADD_FAILURE() << "accepted";
      } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), c.failure);
      }
    }
  }
}

// The start hook of the root: only ZORIVER_SMOKE_TEST exactly "1" starts the check, once,
// however often the root rebuilds; without credentials it ends the process with 2 and no traffic.
TEST(SmokeStartHookTest, StartsOnceForExactlyOne) {
  const std::optional<std::string> values[] = {std::nullopt, "true", "01", " 1", "1 ", "", "1"};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("<unset>"));
    testing::TempDir dir;
    MockTimeEventLoop loop;
    FakeHttpClient http(loop);
    MessengerPair pair(loop, loop);
    std::vector<int> exits;
    std::vector<std::string> lines;
    SmokeHooks hooks;
    hooks.environment = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == smoke::kTestVariable) return value;
      return std::nullopt;
    };
    hooks.exitProcess = [&](int code) { exits.push_back(code); };
    hooks.writeLine = [&](std::string_view line) { lines.emplace_back(line); };
    BremAppRoot root(loop, http, testSettings(), pair.client(), [] { return std::string("en"); },
                     dir.path() / "settings.json", hooks);
    root.start();
    ASSERT_TRUE(loop.runUntil([&] { return root.isStarted(); }));
    for (int i = 0; i < 3; ++i) {
      root.toggleTheme();
      root.maybeStartSmoke();
      loop.runUntilIdle();
    }
    loop.fastForwardBy(1min);

    if (value == "1") {
      EXPECT_EQ(exits, std::vector<int>{2});
      EXPECT_EQ(lines,
                std::vector<std::string>{"[SMOKE] Missing ZORIVER_SMOKE_EMAIL/ZORIVER_SMOKE_PASSWORD env vars."});
    } else {
      EXPECT_TRUE(exits.empty());
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_TRUE(http.requests().empty());
  }
}

}  // namespace
}  // namespace brem
