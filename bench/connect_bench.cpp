// The client's own CPU cost of one connect attempt when the service and the tunnel answer at
// once: key pair, post-quantum derivation (when on), provisioning request and answer, the
// configuration texts, and every channel round trip ("start", then one "statusDetailed" that
// already reads connected). The host side is a stand-in that answers instantly, so the host's
// tunnel manager is not measured; time is mock time, so no waiting is measured either.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "client/app/home_controller.h"
#include "contract/native_channels.h"
#include "client/auth/auth_controller.h"
#include "client/core/app_storage.h"
#include "crypto/crypto_primitives.h"
#include "crypto/ml_kem768.h"
#include "runtime/fake_http_client.h"
#include "runtime/json.h"
#include "runtime/mock_time_event_loop.h"

namespace brem {
namespace {

// The dialogs that return a choice finish with the declining one, so no prompt can hold up a run
// or lead it into a purchase or a deletion.
class NoDialogs final : public HomeDialogs {
 public:
  Task<SubscriptionPromptAction> askSubscriptionRequired() override { co_return SubscriptionPromptAction::notNow; }
  Task<DeleteAccountChoice> confirmDeleteAccount() override { co_return DeleteAccountChoice::cancel; }
  void showNotice(std::string) override {}
  Task<UpdateCenterChoice> showUpdateCenter(UpdateCenterContent, std::function<std::string()>) override {
    co_return UpdateCenterChoice::close;
  }
};

// Answers without awaiting anything, so a channel call costs only the messaging around it.
Task<Value> instantTunnelHost(MethodCall call) {
  if (call.method == "statusDetailed") {
    co_return Value(ValueMap{{"statusRaw", Value(3)}, {"runtimeConfigPresent", Value(true)},
                             {"packagingMode", Value("appex")}, {"entitlementMode", Value("packet-tunnel-provider")},
                             {"preflightError", Value()}});
  }
  // Every other method, "start" included, gets this default Value as its reply.
  co_return Value();
}

// Drives the loop until the task has finished. The flag is set only after the inner await returns,
// so a task that throws leaves it false; runUntil giving up then becomes a runtime_error.
void runToEnd(MockTimeEventLoop& loop, Task<void> task) {
  bool done = false;
  // Task and flag are parameters, not captures: a coroutine keeps its parameters in its own frame,
  // while captures would stay in the lambda object.
  auto body = [](Task<void> inner, bool& finished) -> Task<void> {
    co_await std::move(inner);
    finished = true;
  };
  spawn(loop, body(std::move(task), done));
  if (!loop.runUntil([&] { return done; })) throw std::runtime_error("did not finish");
}

struct Fixture {
  explicit Fixture(bool pq) {
    settings.apiBaseUrl = "http://api.test";
    // The asked region comes back as both the requested and the resolved one, because
    // readProvisionAnswer refuses an answer in which the two differ.
    http.on("POST", "http://api.test/v1/vpn/clients/provision", [](const HttpRequest& request) {
      Json body = Json::parse(request.body);
      Json answer = {{"assignedIp", "10.7.0.2"},
                     {"endpoint", "198.51.100.7:51820"},
                     {"serverPublicKey", "ERERERERERERERERERERERERERERERERERERERERERE="},
                     {"dns", "1.1.1.1"},
                     {"requestedRegion", body["region"]},
                     {"resolvedRegion", body["region"]}};
      return HttpResponse{200, answer.dump()};
    });
    // Only the public halves are kept, since nothing here decapsulates.
    Json publicConfig = {
        {"pq",
         {{"apiX25519PublicKeyB64", crypto::base64Encode(crypto::x25519PublicKey(crypto::randomSecret(32)))},
          {"apiMlKemPublicKeyB64", crypto::base64Encode(MlKem768::keyGen().encapsulationKey)}}}};
    http.on("GET", "http://api.test/v1/config/public", HttpResponse{200, publicConfig.dump()});
    tunnelHost.setMethodCallHandler(instantTunnelHost);

    // The session is written before auth.init() so that it is there to be restored. Its expiry is
    // one day (86400 s) after the loop's own wall clock, not the machine's.
    runToEnd(loop, store->setString(keys::kAuthIdToken, "token"));
    runToEnd(loop, store->setString(keys::kAuthEmail, "bench@example.com"));
    runToEnd(loop, store->setString(keys::kAuthIdTokenExpiry, std::to_string(loop.wallNowEpochSeconds() + 86400)));
    runToEnd(loop, store->setBool(keys::kPqEnabled, pq));
    runToEnd(loop, auth.init());
    home = std::make_unique<HomeController>(
        HomeController::Dependencies{loop, auth, http, settings, pair.client(), dialogs, urls, {}});
    // The stored flag and the controller now both follow the benchmark's argument.
    runToEnd(loop, home->setPqEnabled(pq));
    home->selectRegion("us-east1");
  }

  // Order matters: the loop is built before the members that take it, and home, declared last, is
  // destroyed first, before the objects it was given.
  MockTimeEventLoop loop;
  BuildSettings settings = BuildSettings::defaults();
  FakeHttpClient http{loop};
  std::shared_ptr<KeyValueStore> store = KeyValueStore::inMemory(loop);
  AuthController auth{loop, std::make_shared<AppStorage>(store), http, settings};
  MessengerPair pair{loop, loop};
  MethodChannel tunnelHost{pair.host(), channels::kTunnel};
  NoDialogs dialogs;
  RecordingUrlLauncher urls;
  std::unique_ptr<HomeController> home;
};

void BM_ConnectAttempt(benchmark::State& state) {
  // Built outside the timed loop, so key generation and session set-up are not counted.
  Fixture fixture(state.range(0) != 0);
  for (auto _ : state) {
    runToEnd(fixture.loop, fixture.home->connectWireGuard());
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!fixture.home->state().connected || fixture.home->state().message) {
      state.SkipWithError("connect attempt failed");
      break;
    }
    // Keeps the recorded requests from piling up over the iterations.
    fixture.http.clearRequests();
  }
}
BENCHMARK(BM_ConnectAttempt)->ArgName("pq")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brem
