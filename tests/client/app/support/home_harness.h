#pragma once
// The home controller wired to real pieces on mock time: the client's channels ↔ the real host
// channel handlers ↔ the real VpnTunnelManager ↔ the simulated platform, with a scripted
// service (identity + API) behind FakeHttpClient and scripted dialogs.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <memory>

#include "client/app/home_controller.h"
#include "contract/native_channels.h"
#include "client/auth/auth_controller.h"
#include "client/core/app_storage.h"
#include "crypto/crypto_primitives.h"
#include "host/app/channel_bridge.h"
#include "host/app/host_channel_handlers.h"
#include "host/app/host_preferences.h"
#include "host/platform/app_group_container.h"
#include "host/platform/code_signing_entitlements.h"
#include "host/platform/host_platform.h"
#include "host/platform/login_items.h"
#include "host/platform/simulated_app_bundle.h"
#include "host/platform/simulated_system_extension_manager.h"
#include "host/platform/simulated_tunnel_profile_store.h"
#include "host/core/provider_contract.h"
#include "host/tunnel/tunnel_services.h"
#include "runtime/fake_http_client.h"
#include "runtime/future.h"
#include "runtime/json.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem::testing {

class ScriptedDialogs final : public HomeDialogs {
 public:
  Task<SubscriptionPromptAction> askSubscriptionRequired() override {
    ++subscriptionPrompts;
    if (holdSubscriptionPromptOn) {
      // Stays open until the test closes it through heldSubscriptionPrompt.
      heldSubscriptionPrompt.emplace(*holdSubscriptionPromptOn);
      co_return co_await heldSubscriptionPrompt->future();
    }
    co_return subscriptionAnswer;
  }
  Task<DeleteAccountChoice> confirmDeleteAccount() override {
    ++deletePrompts;
    co_return deleteAnswer;
  }
  void showNotice(std::string text) override { notices.push_back(std::move(text)); }
  Task<UpdateCenterChoice> showUpdateCenter(UpdateCenterContent content,
                                            std::function<std::string()> onDownload) override {
    updateCenters.push_back(content);
    if (downloadInUpdateCenter && onDownload) downloadFailures.push_back(onDownload());
    UpdateCenterChoice answer = UpdateCenterChoice::close;
    if (!updateCenterAnswers.empty()) {
      answer = updateCenterAnswers.front();
      updateCenterAnswers.pop_front();
    }
    co_return answer;
  }

  SubscriptionPromptAction subscriptionAnswer = SubscriptionPromptAction::notNow;
  DeleteAccountChoice deleteAnswer = DeleteAccountChoice::cancel;
  int subscriptionPrompts = 0;
  // Set: the subscription prompt stays open like a window nobody has answered yet.
  EventLoop* holdSubscriptionPromptOn = nullptr;
  std::optional<Completer<SubscriptionPromptAction>> heldSubscriptionPrompt;
  int deletePrompts = 0;
  std::vector<std::string> notices;
  // Answers for the next update centers, in order; then "Close".
  std::deque<UpdateCenterChoice> updateCenterAnswers;
  bool downloadInUpdateCenter = false;
  // What each download answered ("" when the page opened).
  std::vector<std::string> downloadFailures;
  std::vector<UpdateCenterContent> updateCenters;
};

inline constexpr const char* kApiBase = "http://api.test";
inline constexpr const char* kRefreshUrl = "http://id.test/securetoken/v1/token";
inline constexpr const char* kLookupUrl = "http://id.test/identitytoolkit/v1/accounts:lookup";
inline constexpr const char* kServerEndpoint = "198.51.100.7:51820";

// A channel reply's map, written inline.
inline Value map(std::initializer_list<std::pair<std::string, Value>> entries) { return Value(ValueMap(entries)); }

inline std::string serverPublicKey() { return crypto::base64Encode(crypto::Bytes(32, 0x11)); }

inline Json regionEntry(const std::string& id, bool online, const std::string& seenAt = "") {
  Json entry = {{"region", id}, {"label", id}, {"online", online}};
  if (!seenAt.empty()) entry["nodeLastSeenAt"] = seenAt;
  return entry;
}

// The pieces of a simulated host platform that live in memory (nothing shared between tests).
inline HostPlatform inMemoryPlatform(EventLoop& loop, const std::filesystem::path& appGroupBase) {
  HostPlatform platform;
  platform.kind = PlatformKind::simulated;
  platform.profiles = std::make_unique<SimulatedTunnelProfileStore>(loop);
  platform.systemExtensions = std::make_unique<SimulatedSystemExtensionManager>(loop);
  platform.appGroup = std::make_unique<DirectoryAppGroupContainer>(appGroupBase);
  platform.bundle = std::make_unique<SimulatedAppBundle>(SimulatedAppBundle::healthyAppExtensionBuild());
  platform.entitlements = std::make_unique<SimulatedEntitlements>(
      ValueMap{{kNetworkExtensionEntitlement, ValueList{kEntitlementModeAppExtension}}});
  platform.workspace = std::make_unique<RecordingWorkspace>();
  platform.loopbackPorts = std::make_unique<SimulatedLoopbackPorts>();
  return platform;
}

// The client's end of the channels, counting what the controller sends to the host. It also
// records the tunnel-channel methods called and can lay keys over the host's "statusDetailed"
// answers, for tunnel states the simulated platform does not produce (reconnecting, a kill
// switch's block, a service error's cause).
class CountingMessenger final : public BinaryMessenger {
 public:
  explicit CountingMessenger(BinaryMessenger& inner) : inner_(inner) {}
  [[nodiscard]] EventLoop& loop() const override { return inner_.loop(); }
  void send(const std::string& channel, Bytes message, BinaryReply reply) override {
    ++sent;
    if (channel == channels::kTunnel) {
      const std::string method = codec::decodeMethodCall(message).method;
      tunnelCalls.push_back(method);
      if (beforeTunnelCall) beforeTunnelCall(method);
      if (method == "statusDetailed" && !statusOverlay.empty() && reply) {
        reply = [overlay = statusOverlay, inner = std::move(reply)](Bytes answer) {
          MethodReply decoded = codec::decodeReply(answer);
          if (const Value* value = std::get_if<Value>(&decoded); value && value->isMap()) {
            ValueMap map = *value->asMap();
            for (const auto& [key, laid] : overlay) map.set(key, laid);
            answer = codec::encodeReply(MethodReply(Value(std::move(map))));
          }
          inner(std::move(answer));
        };
      }
      if (auto delay = tunnelCallDelays.find(method); delay != tunnelCallDelays.end()) {
        loop().postDelayed(delay->second, [this, channel, message = std::move(message), reply = std::move(reply)]() mutable {
          inner_.send(channel, std::move(message), std::move(reply));
        });
        return;
      }
    }
    inner_.send(channel, std::move(message), std::move(reply));
  }
  [[nodiscard]] int tunnelCallCount(const std::string& method) const {
    return static_cast<int>(std::count(tunnelCalls.begin(), tunnelCalls.end(), method));
  }
  HandlerRegistration setHandler(const std::string& channel, BinaryHandler handler) override {
    return inner_.setHandler(channel, std::move(handler));
  }
  void removeHandler(const std::string& channel, HandlerRegistration registration) override {
    inner_.removeHandler(channel, registration);
  }
  int sent = 0;
  std::vector<std::string> tunnelCalls;
  // Laid over every "statusDetailed" answer (e.g. {"statusRaw", 4} or {"blocking", true}).
  ValueMap statusOverlay;
  // Runs as each tunnel-channel call leaves, with its method (e.g. a "stop" lifting the block).
  std::function<void(const std::string& method)> beforeTunnelCall;
  // Tunnel-channel methods that reach the host only this long after they leave (a host still
  // setting a start up, say).
  std::map<std::string, Duration> tunnelCallDelays;

 private:
  BinaryMessenger& inner_;
};

class HomeHarness {
 public:
  HomeHarness() {
    settings.apiBaseUrl = kApiBase;
    settings.webBaseUrl = "https://web.test//";
    settings.identityToolkitUrl = "http://id.test/identitytoolkit/v1";
    settings.secureTokenUrl = "http://id.test/securetoken";
    http.on("POST", kRefreshUrl, [this](const HttpRequest&) {
      ++refreshes;
      Json body = {{"id_token", "fresh-" + std::to_string(refreshes)},
                   {"refresh_token", "rotated"},
                   {"expires_in", "3600"},
                   {"user_id", "uid-1"}};
      return HttpResponse{200, body.dump()};
    });
    http.on("POST", kLookupUrl, HttpResponse{200, R"({"users":[{"email":"user@example.com"}]})"});
    http.on("GET", std::string(kApiBase) + "/v1/entitlements/me", [this](const HttpRequest&) {
      return HttpResponse{200, Json{{"entitlements", {{"active", entitled}, {"subscriptionStatus", entitled ? "active" : "none"}}}}.dump()};
    });
    http.on("GET", std::string(kApiBase) + "/v1/vpn/regions", [this](const HttpRequest&) {
      return HttpResponse{200, Json{{"regions", regions}}.dump()};
    });
    http.on("POST", std::string(kApiBase) + "/v1/vpn/clients/provision", [this](const HttpRequest& request) {
      Json body = Json::parse(request.body);
      std::string region = body.value("region", "");
      Json answer = {{"assignedIp", "10.7.0.2"},      {"endpoint", kServerEndpoint},
                     {"serverPublicKey", serverPublicKey()}, {"dns", "9.9.9.9"},
                     {"requestedRegion", region},     {"resolvedRegion", region}};
      if (editProvisionAnswer) editProvisionAnswer(answer);
      return HttpResponse{200, answer.dump()};
    });
  }

  ~HomeHarness() { home.reset(); }

  void signIn() {
    runTask(loop, clientStore->setString(keys::kAuthIdToken, "token-1"));
    runTask(loop, clientStore->setString(keys::kAuthRefreshToken, "r1"));
    runTask(loop, clientStore->setString(keys::kAuthEmail, "user@example.com"));
    runTask(loop, clientStore->setString(keys::kAuthIdTokenExpiry, std::to_string(loop.wallNowEpochSeconds() + 3600)));
    runTask(loop, auth.init());
  }

  // A controller that has read entitlement and regions (not started: no timer, no handler).
  HomeController& makeHome() {
    home = std::make_unique<HomeController>(
        HomeController::Dependencies{loop, auth, http, settings, clientMessenger, dialogs, urls, {}});
    return *home;
  }
  HomeController& signedInHome() {
    signIn();
    makeHome();
    runTask(loop, home->refresh());
    return *home;
  }

  Value callClient(const std::string& method, Value arguments = {}) {
    return runTask(loop, bridge.appChannel()->invokeMethod(method, std::move(arguments)));
  }

  SimulatedTunnelProfileStore& profiles() { return static_cast<SimulatedTunnelProfileStore&>(*platform.profiles); }
  std::shared_ptr<SimulatedTunnelConnection> connection() {
    auto saved = profiles().savedProfiles();
    return saved.empty() ? nullptr : profiles().connection(saved.front().identifier);
  }
  std::optional<std::string> lastConfig() const { return hostPreferences->readString(hostkeys::kLastWgQuickConfig); }
  std::optional<std::string> lastTcpEndpoint() const {
    return hostPreferences->readString(hostkeys::kLastTransportTcpEndpoint);
  }
  std::vector<Json> provisionBodies() const {
    std::vector<Json> bodies;
    for (const auto& request : http.requestsTo("/v1/vpn/clients/provision")) bodies.push_back(Json::parse(request.body));
    return bodies;
  }
  void writeProviderLastError(const std::string& message) {
    auto container = platform.appGroup->containerPath(provider_contract::kAppGroupIdentifier);
    ASSERT_TRUE(container);
    std::ofstream(*container / provider_contract::kLastErrorFileName) << "attempt-1\n" << message << "\n";
  }

  MockTimeEventLoop loop;
  TempDir temp;
  FakeHttpClient http{loop};
  BuildSettings settings = BuildSettings::defaults();
  std::shared_ptr<KeyValueStore> clientStore = KeyValueStore::inMemory(loop);
  AuthController auth{loop, std::make_shared<AppStorage>(clientStore), http, authSettings()};
  HostPlatform platform = inMemoryPlatform(loop, temp.path());
  TunnelServices services{loop, platform};
  std::shared_ptr<HostPreferences> hostPreferences =
      std::make_shared<HostPreferences>(loop, KeyValueStore::inMemory(loop));
  ChannelBridge bridge{loop};
  RecordingWorkspace workspace;
  RecordingLoginItems loginItems;
  RecordingWindowActions window;
  RecordingDesktopPrograms programs;
  MessengerPair pair{loop, loop};
  CountingMessenger clientMessenger{pair.client()};
  HostChannelHandlers handlers{
      {loop, pair.host(), services.manager, *hostPreferences, bridge, workspace, loginItems, window, programs}};
  ScriptedDialogs dialogs;
  RecordingUrlLauncher urls;
  std::unique_ptr<HomeController> home;

  // Service script.
  bool entitled = true;
  std::vector<Json> regions{regionEntry("us-central1", true), regionEntry("us-east1", true)};
  std::function<void(Json&)> editProvisionAnswer;
  int refreshes = 0;

 private:
  static BuildSettings authSettings() {
    BuildSettings s = BuildSettings::defaults();
    s.apiBaseUrl = kApiBase;
    s.identityToolkitUrl = "http://id.test/identitytoolkit/v1";
    s.secureTokenUrl = "http://id.test/securetoken";
    return s;
  }
};

}  // namespace brem::testing
