// The host's channel handlers driven from the client's end of real channels, with the real
// tunnel manager on the simulated platform.
#include "host/app/host_channel_handlers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/platform/host_platform.h"
#include "host/platform/simulated_tunnel_profile_store.h"
#include "host/core/provider_contract.h"
#include "host/tunnel/tunnel_services.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"

namespace brem {
namespace {

using testing::runTask;

class HostChannelHandlersTest : public ::testing::Test {
 protected:
  Value call(MethodChannel& channel, const std::string& method, Value arguments = {}) {
    return runTask(loop_, channel.invokeMethod(method, std::move(arguments)));
  }
  // "code: message" of the error reply, or "" when the call succeeded.
  std::string errorOf(MethodChannel& channel, const std::string& method, Value arguments = {}) {
    try {
      call(channel, method, std::move(arguments));
    } catch (const ChannelError& e) {
      return e.code() + ": " + e.message().value_or("");
    }
    return "";
  }

  MockTimeEventLoop loop_;
  HostPlatform platform_ = makeHostPlatform(loop_, PlatformKind::simulated);
  TunnelServices services_{loop_, platform_};
  std::shared_ptr<HostPreferences> preferences_ = std::make_shared<HostPreferences>(loop_, KeyValueStore::inMemory(loop_));
  ChannelBridge bridge_{loop_};
  RecordingWorkspace workspace_;
  RecordingLoginItems loginItems_;
  RecordingWindowActions window_;
  RecordingDesktopPrograms programs_;
  MessengerPair pair_{loop_, loop_};
  HostChannelHandlers handlers_{{loop_, pair_.host(), services_.manager, *preferences_, bridge_, workspace_, loginItems_, window_, programs_}};
  MethodChannel tunnel_{pair_.client(), channels::kTunnel};
  MethodChannel app_{pair_.client(), channels::kApp};
};

TEST_F(HostChannelHandlersTest, BadArgumentsAreRefusedWithTheirMessagesAndStoreNothing) {
  struct Case {
    MethodChannel* channel;
    const char* method;
    Value arguments;
    const char* expected;
  };
  const Case cases[] = {
      {&tunnel_, "start", Value(), "bad_args: Missing config"},
      {&tunnel_, "start", Value(ValueMap{{"config", ""}}), "bad_args: Missing config"},
      {&tunnel_, "start", Value(ValueMap{{"config", 5}}), "bad_args: Missing config"},
      {&tunnel_, "openFile", Value(ValueMap{{"path", ""}}), "bad_args: Missing path"},
      {&tunnel_, "openFileWithBundleId", Value(ValueMap{{"path", "/x"}}), "bad_args: Missing path/bundleId"},
      {&app_, "setShowInDock", Value(ValueMap{{"show", "yes"}}), "bad_args: Missing show"},
      {&app_, "setShowInMenuBar", Value(), "bad_args: Missing show"},
      {&app_, "setLaunchAtLogin", Value(ValueMap{}), "bad_args: Missing enabled"},
      {&app_, "setPqEnabled", Value(ValueList{}), "bad_args: Missing enabled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(*c.channel, c.method, c.arguments), c.expected) << c.method;
  }
  EXPECT_FALSE(preferences_->readString(hostkeys::kLastWgQuickConfig));
  EXPECT_TRUE(loginItems_.requests.empty());
  EXPECT_THROW(call(app_, "noSuchMethod"), NotImplementedError);
}

TEST_F(HostChannelHandlersTest, StartStoresTheLastRequestBeforeTheManagerRuns) {
  const std::string config =
      "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAddress = 10.0.0.2/32\n\n[Peer]\n"
      "PublicKey = BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=\nEndpoint = 198.51.100.1:51820\nAllowedIPs = 0.0.0.0/0\n";
  // The manager fails at its first step, so whatever is stored was stored before it ran.
  auto& store = static_cast<SimulatedTunnelProfileStore&>(*platform_.profiles);
  store.failNext(SimulatedTunnelProfileStore::Operation::loadAll, HostError("NEVPNErrorDomain", 5, "load refused"));
  EXPECT_EQ(errorOf(tunnel_, "start", Value(ValueMap{{"config", config}, {"transportTcpEndpoint", ""}})),
            "start_failed: load refused (domain=NEVPNErrorDomain code=5)");
  EXPECT_EQ(preferences_->readString(hostkeys::kLastWgQuickConfig), config);
  EXPECT_EQ(preferences_->readString(hostkeys::kLastTransportTcpEndpoint), "");
  EXPECT_EQ(preferences_->readString(hostkeys::kLastRegionLabel), "Auto");

  EXPECT_EQ(call(tunnel_, "start", Value(ValueMap{{"config", config}})), Value());
  loop_.fastForwardBy(std::chrono::seconds(2));
  EXPECT_EQ(call(tunnel_, "status"), Value(std::int64_t{3}));
  EXPECT_TRUE(call(tunnel_, "runtimeConfig").isString());
  EXPECT_EQ(call(tunnel_, "stop"), Value());

  store.failNext(SimulatedTunnelProfileStore::Operation::loadAll, HostError("NEVPNErrorDomain", 5, "load refused"));
  EXPECT_EQ(errorOf(tunnel_, "resetProfile").substr(0, 14), "reset_failed: ");
}

TEST_F(HostChannelHandlersTest, OpenFileNamesAnAbsolutePath) {
  EXPECT_EQ(call(tunnel_, "openFile", Value(ValueMap{{"path", "notes/a b.txt"}})), Value());
  std::string expected = "file://" + std::filesystem::current_path().string() + "/notes/a%20b.txt";
  ASSERT_EQ(workspace_.requests().size(), 1u);
  EXPECT_EQ(workspace_.requests()[0].substr(0, 7), "file://");
  EXPECT_EQ(workspace_.requests()[0].substr(7, 1), "/");
  EXPECT_NE(workspace_.requests()[0].find("/notes/a%20b.txt"), std::string::npos) << workspace_.requests()[0];
}

TEST_F(HostChannelHandlersTest, StatusDetailedTakesTheProvidersLastErrorOnlyWhenTheRecordHasNone) {
  Value before = call(tunnel_, "statusDetailed");
  EXPECT_FALSE(before.get("lastError")) << before.toDebugString();
  EXPECT_EQ(call(tunnel_, "lastError"), Value());

  auto container = platform_.appGroup->containerPath(provider_contract::kAppGroupIdentifier);
  ASSERT_TRUE(container);
  std::filesystem::create_directories(*container);
  std::ofstream(*container / provider_contract::kLastErrorFileName) << "attempt-7\nhandshake did not complete\n";
  Value after = call(tunnel_, "statusDetailed");
  ASSERT_TRUE(after.get("lastError"));
  EXPECT_EQ(*after.get("lastError"), Value("handshake did not complete"));
  EXPECT_EQ(*call(tunnel_, "lastError").get("attemptId"), Value("attempt-7"));

  EXPECT_EQ(call(tunnel_, "clearLastError"), Value());
  EXPECT_EQ(call(tunnel_, "lastError"), Value());
}

// The desktop decides which settings program starts; whatever the page, nothing goes to the
// other platform's settings addresses, which no Linux opener handles.
TEST_F(HostChannelHandlersTest, OpenSystemSettingsStartsTheDesktopsNetworkSettings) {
  using Argv = std::vector<std::string>;
  struct Case {
    const char* desktop;
    std::vector<std::string> missing;
    std::vector<Argv> launches;
    const char* error;
  };
  const Argv gnome{"gnome-control-center", "network"};
  const Argv plasma6{"systemsettings", "kcm_networkmanagement"};
  const Argv plasma5{"systemsettings5", "kcm_networkmanagement"};
  const Case cases[] = {
      {"GNOME", {}, {gnome}, ""},
      {"ubuntu:GNOME", {}, {gnome}, ""},
      {"Budgie:GNOME", {}, {gnome}, ""},
      {"KDE", {}, {plasma6}, ""},
      {"KDE", {"systemsettings"}, {plasma6, plasma5}, ""},
      {"X-Cinnamon", {}, {{"cinnamon-settings", "network"}}, ""},
      {"GNOME", {"gnome-control-center"}, {gnome},
       "open_settings_failed: Could not open the network settings: gnome-control-center is not installed"},
      {"KDE", {"systemsettings", "systemsettings5"}, {plasma6, plasma5},
       "open_settings_failed: Could not open the network settings: systemsettings is not installed"},
      {"XFCE", {}, {}, "open_settings_failed: No network settings application is known for this desktop (XFCE)"},
      {"", {}, {}, "open_settings_failed: No network settings application is known for this desktop"},
      {"GNOMEish:gnome", {}, {}, "open_settings_failed: No network settings application is known for this desktop (GNOMEish:gnome)"},
  };
  for (const Case& c : cases) {
    programs_.desktop = c.desktop;
    programs_.missing = c.missing;
    programs_.launches.clear();
    EXPECT_EQ(errorOf(tunnel_, "openSystemSettings", Value(ValueMap{{"page", "LOGIN_ITEMS"}})), c.error) << c.desktop;
    EXPECT_EQ(programs_.launches, c.launches) << c.desktop;
  }
  EXPECT_TRUE(workspace_.requests().empty());
}

TEST_F(HostChannelHandlersTest, AValueOfTheWrongTypeReadsAsTheDefault) {
  runTask(loop_, preferences_->store().setString(hostkeys::kShowInDock, "no"));
  runTask(loop_, preferences_->store().setString(hostkeys::kLaunchAtLogin, "yes"));
  EXPECT_EQ(call(app_, "getPreferences"), Value(ValueMap{{"showInDock", true},
                                                          {"showInMenuBar", true},
                                                          {"launchAtLogin", false},
                                                          {"trayAvailable", true}}));
  EXPECT_EQ(preferences_->menuBarSelectedRegionId(), "Auto");
}

TEST_F(HostChannelHandlersTest, PreferencesAndPresence) {
  EXPECT_EQ(call(app_, "getPreferences"), Value(ValueMap{{"showInDock", true},
                                                          {"showInMenuBar", true},
                                                          {"launchAtLogin", false},
                                                          {"trayAvailable", true}}));
  // A desktop without a tray says so, so the settings view can explain the taskbar entry.
  window_.tray = false;
  const Value noTray = call(app_, "getPreferences");
  ASSERT_TRUE(noTray.asMap() && noTray.asMap()->find("trayAvailable"));
  EXPECT_EQ(*noTray.asMap()->find("trayAvailable"), Value(false));
  window_.tray = true;

  loginItems_.outcome = LoginItems::Outcome::unsupported;
  EXPECT_EQ(errorOf(app_, "setLaunchAtLogin", Value(ValueMap{{"enabled", true}})).substr(0, 12), "unsupported:");
  EXPECT_TRUE(preferences_->launchAtLogin()) << "stored before trying";

  EXPECT_EQ(call(app_, "setShowInDock", Value(ValueMap{{"show", std::int64_t{0}}})), Value());
  loop_.runUntilIdle();
  EXPECT_FALSE(preferences_->showInDock());
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"policy:accessory"}));

  bridge_.queueAuthCallback("zoriver://auth?x=1");
  EXPECT_EQ(call(app_, "consumeAuthCallback"), Value("zoriver://auth?x=1"));
  EXPECT_EQ(call(app_, "consumeAuthCallback"), Value());
}

}  // namespace
}  // namespace brem
