// The tray menu's controller against the real client controller, the real channels and host
// handlers on the simulated platform, and against scripted clients (busy, refusing), on mock
// time.
#include "host/menubar/menu_bar_controller.h"

#include <gtest/gtest.h>

#include "contract/native_channels.h"
#include "tests/client/app/support/home_harness.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

// Draws nothing and writes down what the controller asks of its view. The controller owns the
// view, so the records sit in a shared log that the test can read without reaching into the
// controller, even after teardown.
class RecordingMenuBarView final : public MenuBarView {
 public:
  struct Log {
    std::vector<MenuBarMenu> renders;
    // Mock times of the requests to reopen the menu; the tests here use only how many there are.
    std::vector<TimePoint> reopens;
    bool removed = false;
  };
  explicit RecordingMenuBarView(std::shared_ptr<Log> log, EventLoop& loop) : log_(std::move(log)), loop_(loop) {}
  void render(const MenuBarMenu& menu) override { log_->renders.push_back(menu); }
  void reopenMenu() override { log_->reopens.push_back(loop_.now()); }
  void remove() override { log_->removed = true; }

 private:
  std::shared_ptr<Log> log_;
  EventLoop& loop_;
};

// A client screen whose answers the test writes: a busy home screen, a login screen, ...
class ScriptedClient {
 public:
  // The handler reads `state` and `answers` at the moment of each call, so a test changes the
  // client's mind by assigning to them between turns of the loop. It captures `this`, so the
  // object must stay where it was built; the harness keeps it on the heap.
  ScriptedClient(BinaryMessenger& clientMessenger, EventLoop& loop) : channel_(clientMessenger, channels::kApp) {
    channel_.setMethodCallHandler([this, &loop](MethodCall call) -> Task<Value> {
      // Recorded before any answer is chosen, so a held request already counts.
      calls.push_back(call.method);
      if (call.method == "menuBarGetState") co_return state;
      if (call.method == "menuBarSelectRegion" && holdSelectRegion) {
        Completer<Value> held(loop);
        // Both copies of the completer refer to the same pending answer: the coroutine waits on
        // one, and the test finishes it through the other.
        heldAnswer = held;
        co_return co_await held.future();
      }
      auto it = answers.find(call.method);
      // A method without a scripted answer gets an empty Value, which is still a reply and not the
      // not-implemented of an absent screen.
      co_return it == answers.end() ? Value() : it->second;
    });
  }
  [[nodiscard]] int count(const std::string& method) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), method));
  }

  Value state;
  std::map<std::string, Value> answers;
  bool holdSelectRegion = false;
  // Empty until a region request is being held, so tests check it before completing it.
  std::optional<Completer<Value>> heldAnswer;
  std::vector<std::string> calls;

 private:
  MethodChannel channel_;
};

// A home screen state with Auto selected and pq off. It leaves out `blocking` and `reconnecting`,
// which tests add where they matter, and `reason` is absent rather than empty when none is given.
Value stateMap(bool connected, bool busy, bool canConnect, bool canDisconnect, const char* reason = nullptr) {
  ValueMap map{{"screen", "home"},         {"connected", connected},     {"busy", busy},
               {"regionId", "Auto"},       {"regionLabel", "Auto"},      {"pqEnabled", false},
               {"canConnect", canConnect}, {"canDisconnect", canDisconnect}};
  if (reason) map.set("reason", reason);
  return Value(std::move(map));
}

// What the login screen answers while nobody is signed in.
Value loginScreenState() {
  // `canConnect` is false here, yet the menu item stays enabled: the reason makes a click bring
  // the window.
  return Value(ValueMap{{"screen", "login"},   {"connected", false},   {"busy", false},
                        {"regionId", "Auto"}, {"regionLabel", "Auto"}, {"pqEnabled", false},
                        {"canConnect", false}, {"canDisconnect", false}, {"reason", "login_required"}});
}

// Adds the controller, its recording view and counters for the window and quit callbacks to the
// home harness. The client end is filled by the real home screen, by a scripted client, or by
// nothing.
struct MenuBarHarness : HomeHarness {
  // Call it once the client has been prepared, because the controller begins asking for the state
  // as the loop turns. The reference is good until the next call or the end of the harness.
  MenuBarController& makeController() {
    controller = std::make_unique<MenuBarController>(MenuBarController::Dependencies{
        loop, *hostPreferences, bridge, services.manager, std::make_unique<RecordingMenuBarView>(log, loop),
        [this] { ++openAppCalls; }, [this] { ++quitCalls; }});
    return *controller;
  }
  // Takes the app channel on the client end, so a home screen must be gone first.
  ScriptedClient& scriptedClient() {
    scripted = std::make_unique<ScriptedClient>(pair.client(), loop);
    return *scripted;
  }
  // Needs `makeController` to have run; there is no controller before that.
  const MenuBarMenu& menu() const { return controller->menu(); }
  // Asks the manager and not the menu, so a test can compare what is drawn with what the tunnel
  // does.
  std::int64_t tunnelStatus() { return runTask(loop, services.manager.status()); }

  std::shared_ptr<RecordingMenuBarView::Log> log = std::make_shared<RecordingMenuBarView::Log>();
  int openAppCalls = 0;
  int quitCalls = 0;
  std::unique_ptr<ScriptedClient> scripted;
  std::unique_ptr<MenuBarController> controller;  // destroyed first
};

TEST(MenuBarTables, ServerLabelsAndActionAnswers) {
  EXPECT_EQ(kMenuBarServers.front().menuTitle, std::string("⚡ Auto (fastest)"));
  EXPECT_EQ(menuBarServerLabel("europe-west3"), "Germany • Frankfurt");
  // An id missing from the table reads as Auto and does not fail.
  EXPECT_EQ(menuBarServerLabel("mars-north1"), "Auto");

  struct Case {
    std::optional<Value> reply;
    std::optional<bool> accepted;
    std::optional<std::string> reason;
  };
  // A bare true and a numeric 1 both count as accepted. A value of another type is neither yes nor
  // no: "yes" leaves `accepted` empty, and the number 3 as a reason is dropped. No reply at all
  // also leaves both empty, so callers have three outcomes to handle.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {Value(true), true, std::nullopt},
      {Value(ValueMap{{"accepted", 1}}), true, std::nullopt},
      {Value(ValueMap{{"accepted", false}, {"reason", "busy"}}), false, "busy"},
      {Value(ValueMap{{"accepted", "yes"}, {"reason", 3}}), std::nullopt, std::nullopt},
      {Value("accepted"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MenuActionResult result = parseMenuActionResult(c.reply);
    EXPECT_EQ(result.accepted, c.accepted) << (c.reply ? c.reply->toDebugString() : "none");
    EXPECT_EQ(result.reason, c.reason) << (c.reply ? c.reply->toDebugString() : "none");
  }
  // Only a map can be a state; an empty map still is one, with its keys missing.
  EXPECT_FALSE(normalizeStatePayload(Value(ValueList{})));
  EXPECT_TRUE(normalizeStatePayload(Value(ValueMap{})));
}

TEST(MenuBarTables, StatusRowsForTheTunnelAndTheClient) {
  using namespace menutext;
  struct TunnelCase {
    std::int64_t status;
    bool blocking;
    MenuBarStatusRow row;
  };
  // The three flags after the titles are: icon shown as connected, tunnel up, change in progress.
  // A block takes over the row for 0, 1 and 2, so a connecting tunnel that blocks offers Unblock
  // and drops its progress flag. It does not take over 3 or 4, where Disconnect is the useful
  // action. A number outside the known range, such as 7, reads as unknown.
  const TunnelCase tunnelCases[] = {
      {1, false, {kNotConnected, kSecure, false, false, false}},
      {0, true, {kBlocked, kUnblock, false, false, false}},
      {1, true, {kBlocked, kUnblock, false, false, false}},
      {2, false, {kConnecting, kDisconnect, false, false, true}},
      {2, true, {kBlocked, kUnblock, false, false, false}},
      {3, false, {kConnected, kDisconnect, true, true, false}},
      {3, true, {kConnected, kDisconnect, true, true, false}},
      // Up, so Disconnect, but the icon does not claim a working tunnel.
      {4, true, {kReconnecting, kDisconnect, false, true, false}},
      {5, false, {kDisconnecting, kSecure, false, false, true}},
      {7, false, {kUnknown, kSecure, false, false, false}},
  };
  for (const TunnelCase& c : tunnelCases) {
    EXPECT_EQ(menuBarRowFromTunnel(c.status, c.blocking), c.row) << c.status << (c.blocking ? " blocking" : "");
  }

  struct ClientCase {
    const char* name;
    ClientConnection client;
    MenuBarStatusRow row;
  };
  // The client's flags begin with connected, reconnecting, blocking and busy. Reconnecting wins
  // over blocking, and blocking wins over busy, though a blocked and busy client keeps the
  // progress flag. Busy alone reads as connecting but still offers to secure the connection,
  // unlike tunnel status 2, which offers Disconnect.
  const ClientCase clientCases[] = {
      {"connected", {true, false, false, false, true}, {kConnected, kDisconnect, true, true, false}},
      {"reconnecting", {true, true, true, false, true}, {kReconnecting, kDisconnect, false, true, false}},
      {"blocked", {false, false, true, false, false}, {kBlocked, kUnblock, false, false, false}},
      {"blocked while busy", {false, false, true, true, false}, {kBlocked, kUnblock, false, false, true}},
      {"busy", {false, false, false, true, false}, {kConnecting, kSecure, false, false, true}},
      {"idle", {}, {kNotConnected, kSecure, false, false, false}},
  };
  for (const ClientCase& c : clientCases) EXPECT_EQ(menuBarRowFromClient(c.client), c.row) << c.name;
}

TEST(MenuBarController, ABlockedClientOffersUnblockWhichSendsTheDisconnect) {
  MenuBarHarness h;
  // Built before the controller, so its first request already meets this answer.
  ScriptedClient& client = h.scriptedClient();
  // Nothing else can be done (no subscription), and still the block can be lifted.
  ValueMap blocked = *stateMap(false, false, false, false, "subscription_required").asMap();
  blocked.set("blocking", true);
  client.state = Value(blocked);
  client.answers["menuBarDisconnect"] = Value(ValueMap{{"accepted", true}});
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();
  EXPECT_EQ(h.menu().statusLine, "BLOCKED");
  EXPECT_EQ(h.menu().connectTitle, "Unblock");
  // Both `canConnect` and `canDisconnect` are false; the block alone keeps the item enabled.
  EXPECT_TRUE(h.menu().connectEnabled);
  EXPECT_FALSE(h.menu().iconConnected);

  controller.toggleConnect();
  h.loop.runUntilIdle();
  // The client says it is not connected, so a toggle that looked only at that would send a connect
  // here.
  EXPECT_EQ(client.count("menuBarDisconnect"), 1);
  EXPECT_EQ(client.count("menuBarConnect"), 0);

  ValueMap reconnecting = *stateMap(true, false, false, true).asMap();
  reconnecting.set("reconnecting", true);
  client.state = Value(reconnecting);
  // Nothing announces the new state; the one-second refresh has to pick it up.
  h.loop.fastForwardBy(1s);
  EXPECT_EQ(h.menu().statusLine, "RECONNECTING");
  EXPECT_EQ(h.menu().connectTitle, "Disconnect");
  EXPECT_FALSE(h.menu().iconConnected);
}

TEST(MenuBarController, UnderTheLoginScreenABlockIsShownAndUnblockReachesTheHostsStop) {
  MenuBarHarness h;
  // Brings up a real simulated tunnel first, so that the host has something to stop once the
  // client refuses.
  runTask(h.loop, h.signedInHome().connectWireGuard());
  h.home.reset();
  h.connection()->setStatus(TunnelStatus::disconnected);
  h.connection()->setCondition({true, "The server stopped answering."});
  ScriptedClient& client = h.scriptedClient();
  client.state = loginScreenState();
  client.answers["menuBarDisconnect"] = Value(ValueMap{{"accepted", false}, {"reason", "login_required"}});
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();
  EXPECT_EQ(h.menu().statusLine, "BLOCKED");
  EXPECT_EQ(h.menu().connectTitle, "Unblock");
  EXPECT_TRUE(h.menu().connectEnabled);

  controller.toggleConnect();
  h.loop.fastForwardBy(2s);
  EXPECT_EQ(client.count("menuBarDisconnect"), 1);
  // The client was asked once and refused, so the host's stop must have cleared this.
  EXPECT_FALSE(h.connection()->condition().blocking);
  EXPECT_EQ(h.menu().statusLine, "NOT CONNECTED");
  // A login refusal brings the window for a connect, but not for a disconnect that the host can
  // carry out alone.
  EXPECT_EQ(h.openAppCalls, 0);
}

TEST(MenuBarController, MirrorsTheHomeScreenAndConnectsAndDisconnectsThroughIt) {
  MenuBarHarness h;
  h.regions = {regionEntry("us-east1", true)};
  h.signedInHome().start();
  MenuBarController& controller = h.makeController();
  h.loop.fastForwardBy(1s);  // the screen's own start-up refresh ends
  EXPECT_TRUE(controller.hasClientState());
  EXPECT_EQ(h.menu().statusLine, "NOT CONNECTED");
  EXPECT_EQ(h.menu().checkedRegionId, "Auto");
  EXPECT_TRUE(h.menu().connectEnabled);

  controller.toggleConnect();
  // The 60 seconds are a limit in mock time; the loop stops as soon as the menu shows the state.
  h.loop.runUntil([&] { return h.menu().statusLine == "CONNECTED"; }, 60s);
  EXPECT_EQ(h.tunnelStatus(), 3);
  EXPECT_EQ(h.menu().connectTitle, "Disconnect");
  EXPECT_TRUE(h.menu().iconConnected);
  EXPECT_TRUE(h.lastConfig());
  // The menu opens again once the connected state has been drawn.
  h.loop.fastForwardBy(1s);
  ASSERT_EQ(h.log->reopens.size(), 1u);
  EXPECT_EQ(controller.postActionReopenExpectation(), PostActionReopenExpectation::none);

  controller.toggleConnect();
  h.loop.runUntil([&] { return h.menu().statusLine == "NOT CONNECTED"; }, 60s);
  EXPECT_EQ(h.tunnelStatus(), 1);
  h.loop.fastForwardBy(1s);
  // One reopening for the connect and one for the disconnect; neither action may reopen the menu
  // twice.
  EXPECT_EQ(h.log->reopens.size(), 2u);
  EXPECT_EQ(h.hostPreferences->readString(hostkeys::kMenuBarSelectedRegionId), "Auto");
}

TEST(MenuBarController, WithoutAClientScreenDrawsFromTheTunnelAndActsOnItAlone) {
  MenuBarHarness h;
  h.regions = {regionEntry("us-east1", true)};
  h.signedInHome().start();
  MenuBarController& controller = h.makeController();
  // The first connect goes through the home screen and leaves behind the configuration that the
  // host starts from further down.
  controller.toggleConnect();
  h.loop.runUntil([&] { return h.tunnelStatus() == 3; }, 60s);
  h.home.reset();  // the client screen is gone: every request now gets not-implemented
  // Longer than the one-second refresh, so the controller has asked at least once since the screen
  // went and has dropped the client's state.
  h.loop.fastForwardBy(1500ms);

  EXPECT_FALSE(controller.hasClientState());
  EXPECT_EQ(h.menu().statusLine, "CONNECTED");
  EXPECT_EQ(h.menu().connectTitle, "Disconnect");
  EXPECT_TRUE(h.menu().iconConnected);

  controller.toggleConnect();  // the host stops the tunnel itself
  h.loop.fastForwardBy(2s);
  EXPECT_EQ(h.tunnelStatus(), 1);
  EXPECT_EQ(h.menu().statusLine, "NOT CONNECTED");

  controller.toggleConnect();  // and starts it again from the last configuration
  h.loop.fastForwardBy(3s);
  EXPECT_EQ(h.tunnelStatus(), 3);
  // A stored configuration was enough to start from, so the window was not needed.
  EXPECT_EQ(h.openAppCalls, 0);
}

TEST(MenuBarController, NothingStoredAndNoClientBringsTheWindowInsteadOfStarting) {
  // No tunnel was ever set up in this harness, so the host has no configuration to start from.
  MenuBarHarness h;  // no client screen at all
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();
  EXPECT_FALSE(controller.hasClientState());
  EXPECT_EQ(h.menu().statusLine, "NOT CONNECTED");
  controller.toggleConnect();
  h.loop.fastForwardBy(2s);
  EXPECT_EQ(h.openAppCalls, 1);
  // Bringing the window must not leave a half-made profile behind.
  EXPECT_TRUE(h.profiles().savedProfiles().empty());
}

TEST(MenuBarController, PendingConnectWaitsForABusyClientAndIsSentOnceItCanConnect) {
  MenuBarHarness h;
  ScriptedClient& client = h.scriptedClient();
  // Busy and unable to connect, with a reason that can pass: the click has to be kept, not
  // refused.
  client.state = stateMap(false, true, false, false, "busy");
  client.answers["menuBarConnect"] = Value(ValueMap{{"accepted", true}});
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();
  EXPECT_EQ(h.menu().statusLine, "CONNECTING");
  EXPECT_EQ(h.menu().connectTitle, "Secure my connection");
  // Enabled although `canConnect` is false, since a click while busy is queued.
  EXPECT_TRUE(h.menu().connectEnabled);

  controller.toggleConnect();
  h.loop.runUntilIdle();
  ASSERT_TRUE(controller.pendingMenuAction());
  // The pending connect carries the region selected at the click.
  EXPECT_EQ(*controller.pendingMenuAction(), PendingMenuAction(PendingConnect{"Auto"}));
  int before = client.count("menuBarGetState");
  h.loop.fastForwardBy(1200ms);
  // Retried every 0.12 s (ten in 1.2 s) beside the one-second refresh.
  EXPECT_GE(client.count("menuBarGetState") - before, 10);
  EXPECT_EQ(client.count("menuBarConnect"), 0);

  client.state = stateMap(false, false, true, false);
  // One retry interval is enough: the retry reads the new state and sends the connect in the same
  // turn.
  h.loop.fastForwardBy(120ms);
  EXPECT_EQ(client.count("menuBarConnect"), 1);
  EXPECT_FALSE(controller.pendingMenuAction());
  // Now that the connect is out, the menu waits for the connected state before it opens again.
  EXPECT_EQ(controller.postActionReopenExpectation(), PostActionReopenExpectation::connected);
}

TEST(MenuBarController, PendingActionIsDroppedAfterEightSecondsOrOnAReasonThatWillNotPass) {
  {
    MenuBarHarness h;
    ScriptedClient& client = h.scriptedClient();
    client.state = stateMap(false, true, false, false, "busy");
    MenuBarController& controller = h.makeController();
    h.loop.runUntilIdle();
    controller.toggleConnect();
    // 7.9 seconds is just inside the eight-second limit; the 300 ms that follow bring it to 8.2
    // seconds, past the limit and at least two retries later.
    h.loop.fastForwardBy(7900ms);
    EXPECT_TRUE(controller.pendingMenuAction());
    h.loop.fastForwardBy(300ms);
    EXPECT_FALSE(controller.pendingMenuAction());
    // The client could connect now, but a dropped action must not come back: a connect long after
    // the click would surprise the person.
    client.state = stateMap(false, false, true, false);
    h.loop.fastForwardBy(2s);
    EXPECT_EQ(client.count("menuBarConnect"), 0);
  }
  MenuBarHarness h;
  ScriptedClient& client = h.scriptedClient();
  client.state = stateMap(false, true, false, false, "busy");
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();
  controller.toggleConnect();
  h.loop.runUntilIdle();
  // Waiting does not cure a missing subscription, so the next retry, within 200 ms, gives the
  // action up instead of using the full eight seconds.
  client.state = stateMap(false, false, false, false, "subscription_required");
  h.loop.fastForwardBy(200ms);
  EXPECT_FALSE(controller.pendingMenuAction());
  EXPECT_EQ(client.count("menuBarConnect"), 0);
  EXPECT_FALSE(h.menu().connectEnabled);
}

TEST(MenuBarController, DisconnectWhileBusyReopensOnceTheTunnelReadsDown) {
  MenuBarHarness h;
  ScriptedClient& client = h.scriptedClient();
  // Connected and busy together: the title follows the connection, so a click means disconnect
  // even though the client cannot take it yet.
  client.state = stateMap(true, true, false, false, "busy");
  client.answers["menuBarDisconnect"] = Value(ValueMap{{"accepted", true}});
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();
  EXPECT_EQ(h.menu().connectTitle, "Disconnect");
  controller.toggleConnect();
  h.loop.runUntilIdle();
  // Set at the click, while the request itself is still waiting.
  EXPECT_EQ(controller.postActionReopenExpectation(), PostActionReopenExpectation::disconnected);
  EXPECT_EQ(*controller.pendingMenuAction(), PendingMenuAction(PendingDisconnect{}));

  client.state = stateMap(true, false, false, true);  // can disconnect now: the pending one goes out
  h.loop.fastForwardBy(120ms);
  EXPECT_EQ(client.count("menuBarDisconnect"), 1);
  // Sending the request does not end the wait; only a state that reads as down does.
  EXPECT_EQ(controller.postActionReopenExpectation(), PostActionReopenExpectation::disconnected);
  client.state = stateMap(false, false, true, false);
  h.loop.fastForwardBy(2s);
  // Exactly one reopening, although the action was first queued and then sent.
  ASSERT_EQ(h.log->reopens.size(), 1u);
  EXPECT_EQ(controller.postActionReopenExpectation(), PostActionReopenExpectation::none);
}

TEST(MenuBarController, TheLoginScreensRefusalsBringTheWindowAndStartNothing) {
  MenuBarHarness h;
  ScriptedClient& client = h.scriptedClient();
  client.state = loginScreenState();
  client.answers["menuBarConnect"] =
      Value(ValueMap{{"accepted", false}, {"reason", "login_required"}, {"message", "Sign in required."}});
  client.answers["menuBarSelectRegion"] = Value(ValueMap{{"accepted", false}, {"reason", "login_required"}});
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();
  // Enabled despite `canConnect` being false, because the click has a use: it brings the window.
  EXPECT_TRUE(h.menu().connectEnabled);

  controller.toggleConnect();  // the state already says so: no request is sent
  h.loop.runUntilIdle();
  EXPECT_EQ(h.openAppCalls, 1);
  EXPECT_EQ(client.count("menuBarConnect"), 0);

  controller.selectServer("europe-west3");
  h.loop.fastForwardBy(500ms);
  // Unlike the connect, a server choice is sent to the login screen, and its refusal must clear
  // both the switch display and any queued action.
  EXPECT_EQ(client.count("menuBarSelectRegion"), 1);
  EXPECT_FALSE(controller.regionSwitchInFlight());
  EXPECT_FALSE(controller.pendingMenuAction());
  // The login screen's answer puts the selection back to what the client holds.
  EXPECT_EQ(h.menu().checkedRegionId, "Auto");
  EXPECT_TRUE(h.profiles().savedProfiles().empty());
}

TEST(MenuBarController, ChoosingAServerWhileConnectedShowsTheSwitchUntilTheClientAnswers) {
  MenuBarHarness h;
  ScriptedClient& client = h.scriptedClient();
  client.state = stateMap(true, false, false, true);
  // Keeps the client's answer back, so the switching display can be looked at for as long as the
  // test likes.
  client.holdSelectRegion = true;
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();

  controller.selectServer("europe-west3");
  h.loop.runUntilIdle();
  EXPECT_EQ(h.menu().statusLine, "SWITCHING SERVER");
  EXPECT_EQ(h.menu().locationLine, "Location: Germany • Frankfurt");
  EXPECT_EQ(h.menu().checkedRegionId, "europe-west3");
  EXPECT_FALSE(h.menu().connectEnabled);
  // The scripted state still says connected with Auto, so a refresh that was simply drawn would
  // replace the switching line with CONNECTED.
  h.loop.fastForwardBy(3s);  // refreshes keep the switching display
  EXPECT_EQ(h.menu().statusLine, "SWITCHING SERVER");

  // Set before the held answer is completed, so a read that follows the answer finds the new
  // region. The keys are `selectedRegionId` and `selectedRegionLabel` here, where `stateMap`
  // writes `regionId` and `regionLabel`.
  client.state = Value(ValueMap{{"screen", "home"},
                                {"connected", true},
                                {"selectedRegionId", "europe-west3"},
                                {"selectedRegionLabel", "Germany • Frankfurt"},
                                {"canDisconnect", true}});
  ASSERT_TRUE(client.heldAnswer);
  client.heldAnswer->complete(Value(ValueMap{{"accepted", true}}));
  h.loop.fastForwardBy(200ms);
  EXPECT_FALSE(controller.regionSwitchInFlight());
  EXPECT_EQ(h.menu().statusLine, "CONNECTED");
  EXPECT_EQ(h.menu().locationLine, "Location: Germany • Frankfurt");
  EXPECT_EQ(h.log->reopens.size(), 1u);
  // The host keeps the label in its own preferences, where it can be read without asking the
  // client.
  EXPECT_EQ(h.hostPreferences->readString(hostkeys::kLastRegionLabel), "Germany • Frankfurt");
}

TEST(MenuBarController, ServerChosenWhileDownOnlySelectsAndPqTogglesAtOnce) {
  MenuBarHarness h;
  h.signedInHome().start();
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();

  controller.selectServer("us-east1");
  h.loop.runUntilIdle();
  // The tunnel is down, so there is no switch to show; the choice is only passed on to the home
  // screen.
  EXPECT_NE(h.menu().statusLine, "SWITCHING SERVER");
  EXPECT_EQ(h.home->state().selectedRegionId, "us-east1");
  h.loop.fastForwardBy(200ms);
  EXPECT_EQ(h.menu().checkedRegionId, "us-east1");
  EXPECT_EQ(h.menu().locationLine, "Location: United States • South Carolina");

  // Choosing the server may already have reopened the menu, so the next check counts from here.
  std::size_t reopens = h.log->reopens.size();
  controller.togglePq();
  // Checked before the loop turns again: the title and the host's preference change inside the
  // call, and the client follows later.
  EXPECT_EQ(h.menu().pqTitle, "Turn off Post-Quantum Cryptography");
  EXPECT_TRUE(h.hostPreferences->pqEnabled());
  h.loop.fastForwardBy(80ms);
  EXPECT_EQ(h.log->reopens.size(), reopens + 1);
  h.loop.fastForwardBy(500ms);
  EXPECT_TRUE(h.home->state().pqEnabled);
  EXPECT_TRUE(h.menu().pqChecked);
}

TEST(MenuBarController, TeardownRemovesTheItemAndStopsEveryRefresh) {
  MenuBarHarness h;
  ScriptedClient& client = h.scriptedClient();
  client.state = stateMap(false, true, false, false, "busy");
  MenuBarController& controller = h.makeController();
  h.loop.runUntilIdle();
  // With a retry waiting beside the one-second refresh, teardown has two sources of requests to
  // stop.
  controller.toggleConnect();  // a retry is queued
  h.loop.runUntilIdle();
  controller.teardown();
  EXPECT_TRUE(h.log->removed);
  // Taken after teardown, so only what comes later can change the counts.
  int requests = static_cast<int>(client.calls.size());
  std::size_t renders = h.log->renders.size();
  // Five seconds would hold several refreshes and about forty retries of 0.12 s, and it is shorter
  // than the eight-second limit, so the silence cannot come from the pending action running out.
  h.loop.fastForwardBy(5s);
  EXPECT_EQ(static_cast<int>(client.calls.size()), requests);
  EXPECT_EQ(h.log->renders.size(), renders);
}

}  // namespace
}  // namespace brem::testing
