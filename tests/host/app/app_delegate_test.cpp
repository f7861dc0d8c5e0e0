#include "host/app/app_delegate.h"

#include <gtest/gtest.h>

#include "tests/host/support/tunnel_harness.h"
#include "tests/support/run_task.h"

using namespace std::chrono_literals;

namespace brem {
namespace {

class RecordingShell final : public AppShell {
 public:
  explicit RecordingShell(EventLoop& loop) : loop_(loop) {}
  class Tray final : public MenuBarItem {
   public:
    void teardown() override {}
  };
  Future<InstallAlertChoice> showInstallAlert(const std::string&, const std::string&) override {
    record("alert");
    return alert.future();
  }
  void terminate(int code) override { record("terminate:" + std::to_string(code)); }
  std::unique_ptr<MenuBarItem> createMenuBar() override {
    record("menuBar");
    return std::make_unique<Tray>();
  }
  void minimizeWindow() override {}
  void closeWindow() override {}
  void showAndFocusWindow() override { record("front"); }
  void startWindowDrag() override {}
  void setActivationPolicy(ActivationPolicy policy) override {
    record(policy == ActivationPolicy::regular ? "regular" : "accessory");
  }
  void setMenuBarVisible(bool) override {}

  void record(const std::string& what) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(loop_.now().time_since_epoch()).count() -
              std::chrono::duration_cast<std::chrono::milliseconds>(start_.time_since_epoch()).count();
    calls.push_back(what + "@" + std::to_string(ms));
    times.push_back(loop_.now());
  }
 private:
  EventLoop& loop_;

 public:
  Completer<InstallAlertChoice> alert{loop_};
  std::vector<std::string> calls;
  std::vector<TimePoint> times;

 private:
  TimePoint start_ = loop_.now();
};

class AppDelegateTest : public ::testing::Test {
 protected:
  std::unique_ptr<AppDelegate> makeDelegate(std::map<std::string, std::string> environment = {},
                                            const AppBundle* bundle = nullptr) {
    return std::make_unique<AppDelegate>(AppDelegate::Dependencies{
        loop_, shell_, preferences_, bridge_, tunnel_.manager, tunnel_.activator, bundle ? *bundle : tunnel_.bundle,
        workspace_, [environment](const char* name) -> std::optional<std::string> {
          auto it = environment.find(name);
          if (it == environment.end()) return std::nullopt;
          return it->second;
        }});
  }

  testing::TunnelHarness tunnel_;
  MockTimeEventLoop& loop_ = tunnel_.loop;
  HostPreferences preferences_{loop_, KeyValueStore::inMemory(loop_)};
  ChannelBridge bridge_{loop_};
  RecordingWorkspace workspace_;
  RecordingShell shell_{loop_};
};

TEST_F(AppDelegateTest, LaunchSetsPresenceThenCreatesTheMenuBarAfterAQuarterSecond) {
  auto delegate = makeDelegate();
  delegate->applicationDidFinishLaunching();
  loop_.fastForwardBy(1s);
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"regular@0", "menuBar@250"}));
}

TEST_F(AppDelegateTest, MenuBarPresenceRules) {
  struct Case {
    bool showInDock;
    bool showInMenuBar;
    std::vector<std::string> expected;
    bool menuBarStoredAfter;
  };
  const Case cases[] = {
      {false, false, {"accessory@0", "menuBar@250"}, true},  // always reachable somewhere
      {true, false, {"regular@0"}, false},                   // not even on becoming active
  };
  for (const Case& c : cases) {
    shell_.calls.clear();
    preferences_.writeBool(hostkeys::kShowInDock, c.showInDock);
    preferences_.writeBool(hostkeys::kShowInMenuBar, c.showInMenuBar);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    loop_.fastForwardBy(1s);
    delegate->applicationDidBecomeActive();
    EXPECT_EQ(shell_.calls.size(), c.expected.size());
    for (std::size_t i = 0; i < std::min(shell_.calls.size(), c.expected.size()); ++i) {
      EXPECT_EQ(shell_.calls[i].substr(0, shell_.calls[i].find('@')), c.expected[i].substr(0, c.expected[i].find('@')));
    }
    EXPECT_EQ(preferences_.showInMenuBar(), c.menuBarStoredAfter);
  }
}

TEST_F(AppDelegateTest, BecomingActiveEarlyCreatesTheMenuBarOnce) {
  auto delegate = makeDelegate();
  delegate->applicationDidFinishLaunching();
  loop_.fastForwardBy(100ms);
  delegate->applicationDidBecomeActive();
  loop_.fastForwardBy(1s);
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"regular@0", "menuBar@100"}));
}

TEST_F(AppDelegateTest, AutoconnectRunsOnlyForExactlyOneAndWithAStoredConfiguration) {
  struct Case {
    const char* value;
    const char* config;
    std::string expectedStderr;
    int startsAfter;
  };
  const Case cases[] = {
      {"true", "[Interface]\n", "", 0},
      {"01", "[Interface]\n", "", 0},
      {"1", "", "", 0},  // no stored configuration: nothing
      {"1", "[Interface]\nAddress = 10.0.0.2/32\n", "[ZORIVER] Autoconnect started\n", 1},
  };
  int starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + c.config);
    preferences_.writeString(hostkeys::kLastWgQuickConfig, c.config);
    auto delegate = makeDelegate({{"ZORIVER_AUTOCONNECT_TEST", c.value}});
    ::testing::internal::CaptureStderr();
    delegate->applicationDidFinishLaunching();
    loop_.fastForwardBy(3s);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expectedStderr);
    int nowStarted = 0;
    for (const auto& profile : tunnel_.store.savedProfiles()) {
      nowStarted += tunnel_.store.connection(profile.identifier)->startCount();
    }
    EXPECT_EQ(nowStarted - starts, c.startsAfter);
    starts = nowStarted;
  }
}

TEST_F(AppDelegateTest, AnInstallerLocationAsksWithoutBlockingAndQuitsOnTheAnswer) {
  SimulatedAppBundle mounted = testing::makeBundle(testing::BuildKind::appExtension, "/Volumes/BREM VPN/BREM VPN.app");
  auto delegate = makeDelegate({}, &mounted);
  delegate->applicationDidFinishLaunching();
  loop_.fastForwardBy(5s);
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"alert@0"})) << "nothing else starts, nothing quits yet";
  shell_.alert.complete(AppShell::InstallAlertChoice::openApplicationsFolder);
  loop_.runUntilIdle();
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"alert@0", "terminate:0@5000"}));
  EXPECT_EQ(workspace_.requests(), (std::vector<std::string>{"file:///Applications/"}));
}

TEST_F(AppDelegateTest, UrlsReachTheBridgeUnchangedAndBringTheWindowForward) {
  auto delegate = makeDelegate();
  delegate->openUrl("zoriver://auth?token=x");
  delegate->openUrl("");
  loop_.runUntilIdle();
  EXPECT_EQ(bridge_.consumeAuthCallback(), "zoriver://auth?token=x");
  EXPECT_EQ(bridge_.consumeAuthCallback(), std::nullopt);
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"front@0"}));
}

TEST_F(AppDelegateTest, QuitWaitsForTheStopButNotPastThreeSeconds) {
  struct Case {
    Duration stopTakes;
    Duration terminatesAfter;
  };
  const Case cases[] = {
      {1s, 1s},   // waits for a stop that finishes
      {10s, 3s},  // but gives up on one that doesn't
  };
  for (const Case& c : cases) {
    std::string id = tunnel_.addOwnProfile(TunnelStatus::connected);
    tunnel_.store.connection(id)->behaviour().stopSequence = {{c.stopTakes, TunnelStatus::disconnected}};
    shell_.calls.clear();
    shell_.times.clear();
    auto delegate = makeDelegate();
    TimePoint startedAt = loop_.now();
    delegate->requestQuit(0);
    loop_.fastForwardBy(12s);
    ASSERT_EQ(shell_.calls.size(), 1u);
    EXPECT_EQ(shell_.calls[0].substr(0, shell_.calls[0].find('@')), "terminate:0");
    EXPECT_EQ(tunnel_.store.connection(id)->stopCount(), 1);
    // The manager polls the status, so the exit follows the stop within one poll interval.
    EXPECT_GE(shell_.times[0] - startedAt, c.terminatesAfter);
    EXPECT_LE(shell_.times[0] - startedAt, c.terminatesAfter + 250ms);
  }
}

TEST_F(AppDelegateTest, ADestroyedDelegateStartsNothingLater) {
  preferences_.writeString(hostkeys::kLastWgQuickConfig, "[Interface]\nAddress = 10.0.0.2/32\n");
  auto delegate = makeDelegate({{"ZORIVER_AUTOCONNECT_TEST", "1"}});
  delegate->applicationDidFinishLaunching();
  delegate->openUrl("zoriver://auth?x=1");
  shell_.calls.clear();
  delegate.reset();
  loop_.fastForwardBy(5s);
  EXPECT_TRUE(shell_.calls.empty()) << "no tray, no window raise after the delegate is gone";
  EXPECT_TRUE(tunnel_.store.savedProfiles().empty()) << "no autoconnect";
}

}  // namespace
}  // namespace brem
