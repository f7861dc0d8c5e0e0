// The menu bar's requests, the settings and the account actions, through the real host's app
// channel and handlers, on mock time.
#include <gtest/gtest.h>

#include "tests/client/app/support/home_harness.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

// Each case builds its own HomeHarness, scripts what its fakes will answer, and then drives a
// HomeController in one of two ways. callClient sends a named request over the bridge and returns
// the reply map, while runTask runs one of the controller's coroutines to its end on the harness
// loop; spawn is used when a flow has to be left waiting. The outcome is read from the
// controller's state, the client store, the host preferences and the calls the fakes recorded.
// Fakes are scripted before the flow that meets them, and the cases that use callClient call
// start() first.
TEST(HomeMenuBar, StateMapDescribesSelectionConnectionAndReason) {
  {
    HomeHarness h;  // nobody signed in
    // makeHome gives a controller without a session; signedInHome, used in the blocks below, also
    // signs in and refreshes.
    h.makeHome().start();
    h.loop.runUntilIdle();
    Value state = h.callClient("menuBarGetState");
    EXPECT_EQ(*state.get("canConnect"), Value(false));
    EXPECT_EQ(*state.get("canDisconnect"), Value(false));
    EXPECT_EQ(*state.get("reason"), Value("login_required"));
  }
  {
    HomeHarness h;
    // Set before signedInHome, because the refresh done there already reads the entitlement.
    h.entitled = false;
    h.signedInHome().start();
    h.loop.runUntilIdle();
    EXPECT_EQ(*h.callClient("menuBarGetState").get("reason"), Value("subscription_required"));
  }
  HomeHarness h;
  // With a single region on offer, the Auto selection can only end up at us-east1, which fixes the
  // connected region expected below.
  h.regions = {regionEntry("us-east1", true)};
  HomeController& home = h.signedInHome();
  home.start();
  runTask(h.loop, home.connectWireGuard());
  Value state = h.callClient("menuBarGetState");
  // The whole map is compared, so a key added or dropped fails the case too. The selection stays
  // "Auto" while the connected fields name the region actually used, and neither "reason" nor
  // "cause" is present when the tunnel is simply up.
  const Value expected = map({{"screen", "home"},
                              {"connected", true},
                              {"busy", false},
                              {"regionId", "Auto"},
                              {"regionLabel", "Auto"},
                              {"selectedRegionId", "Auto"},
                              {"selectedRegionLabel", "Auto"},
                              {"connectedRegionId", "us-east1"},
                              {"connectedRegionLabel", "United States • South Carolina"},
                              {"pqEnabled", false},
                              {"canConnect", false},
                              {"canDisconnect", true},
                              {"blocking", false},
                              {"reconnecting", false}});
  EXPECT_EQ(state, expected) << state.toDebugString();
}

TEST(HomeMenuBar, QuickAnswers) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  home.start();
  h.loop.runUntilIdle();

  // With no tunnel up and no reconnectIfConnected, the request only changes the selection and is
  // accepted without a connect.
  EXPECT_EQ(h.callClient("menuBarSelectRegion", map({{"regionId", "europe-west3"}})), map({{"accepted", true}}));
  EXPECT_EQ(home.state().selectedRegionId, "europe-west3");
  // Nothing is up, and still the host is asked: only its stop can lift a block this screen
  // may not know about.
  EXPECT_EQ(h.callClient("menuBarDisconnect"), map({{"accepted", true}}));
  EXPECT_EQ(h.clientMessenger.tunnelCallCount("stop"), 1);
  // A method name the client does not know is answered with a null value, not with an error.
  EXPECT_EQ(h.callClient("somethingNew"), Value());

  // Spawned, not run to its end: the connect has to stay parked in its wait so that busy is still
  // set when the requests below arrive.
  spawn(h.loop, home.connectWireGuard());
  h.loop.runUntilIdle();
  ASSERT_TRUE(home.state().busy);
  // All three are refused while a flow runs, the disconnect included, so a menu-bar request cannot
  // interrupt a connect that is under way.
  for (const char* method : {"menuBarConnect", "menuBarSelectRegion", "menuBarDisconnect"}) {
    EXPECT_EQ(h.callClient(method, map({{"regionId", "us-east1"}})), map({{"accepted", false}, {"reason", "busy"}}))
        << method;
  }
}

TEST(HomeMenuBar, ConnectAndRegionSwitch) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  home.start();
  h.loop.runUntilIdle();

  // The reply comes only after the connect flow has finished, which is why the connected region
  // can be checked straight away.
  Value reply = h.callClient("menuBarConnect", map({{"regionId", "us-east1"}, {"fromMenuBar", true}, {"forceRefresh", true}}));
  EXPECT_EQ(reply, map({{"accepted", true}}));
  EXPECT_EQ(home.state().connectedRegionId, "us-east1");

  // The tunnel is up and reconnectIfConnected is set, so this goes beyond a selection: the old
  // tunnel is taken down and a new one is provisioned for us-central1.
  reply = h.callClient("menuBarSelectRegion", map({{"regionId", "us-central1"}, {"reconnectIfConnected", true}}));
  EXPECT_EQ(reply, map({{"accepted", true}}));
  EXPECT_EQ(home.state().connectedRegionId, "us-central1");
  EXPECT_EQ(h.provisionBodies().back()["region"], "us-central1");

  // A tunnel that will not come up again: refused with the flow's own message.
  h.profiles().behaviour().startError = HostError("zoriver", 7, "Denied");
  // The error is set on the profiles and on the connection that already exists, so the start fails
  // whichever of the two the flow takes its behaviour from.
  h.connection()->behaviour().startError = HostError("zoriver", 7, "Denied");
  reply = h.callClient("menuBarConnect", map({{"regionId", "us-east1"}}));
  // The message is built from the host error's parts: text "Denied", domain "zoriver" and code 7
  // give "Denied (domain=zoriver code=7)".
  EXPECT_EQ(reply, map({{"accepted", false}, {"reason", "connect_failed"}, {"message", "Denied (domain=zoriver code=7)"}}));
  // The tunnel to us-central1 was up when this request came in; after the failed start the state
  // does not go on claiming it.
  EXPECT_FALSE(home.state().connected);
}

// A switch has two halves, each with its own reason. If the old tunnel will not stop, the answer
// is disconnect_failed and no connect is tried, so the single provision body is the one from the
// first connect. If the stop works but the new start fails, the answer is reconnect_failed with
// the start's own message.
TEST(HomeMenuBar, RegionSwitchRefusesWhenTheTunnelWillNotGoDownOrComeBack) {
  {
    HomeHarness h;
    HomeController& home = h.signedInHome();
    home.start();
    runTask(h.loop, home.connectWireGuard());
    h.connection()->behaviour().stopSequence = {};  // stays up
    Value reply = h.callClient("menuBarSelectRegion", map({{"regionId", "us-east1"}, {"reconnectIfConnected", true}}));
    EXPECT_EQ(reply, map({{"accepted", false},
                          {"reason", "disconnect_failed"},
                          {"message", home_text::kDisconnectBeforeSwitchFailed}}));
    EXPECT_FALSE(home.state().connected);
    EXPECT_EQ(home.state().message, home_text::kDisconnectBeforeSwitchFailed);
    EXPECT_EQ(h.provisionBodies().size(), 1u);  // no second connect
  }
  HomeHarness h;
  HomeController& home = h.signedInHome();
  home.start();
  runTask(h.loop, home.connectWireGuard());
  h.profiles().behaviour().startError = HostError("zoriver", 7, "Denied");
  h.connection()->behaviour().startError = HostError("zoriver", 7, "Denied");
  Value reply = h.callClient("menuBarSelectRegion", map({{"regionId", "us-east1"}, {"reconnectIfConnected", true}}));
  EXPECT_EQ(reply, map({{"accepted", false}, {"reason", "reconnect_failed"}, {"message", "Denied (domain=zoriver code=7)"}}));
  EXPECT_FALSE(home.state().connected);
  // The failed reconnect also clears the connected region: it reads "Auto" again, not the us-east1
  // that was asked for.
  EXPECT_EQ(home.state().connectedRegionId, "Auto");
}

TEST(HomeMenuBar, ConnectWithoutSubscriptionWaitsForThePrompt) {
  HomeHarness h;
  h.entitled = false;
  HomeController& home = h.signedInHome();
  home.start();
  h.loop.runUntilIdle();
  // The answer must be in place before the request, since the flow meets the prompt while
  // callClient is still waiting for the reply.
  h.dialogs.subscriptionAnswer = SubscriptionPromptAction::subscribe;
  Value reply = h.callClient("menuBarConnect", map({{"regionId", "Auto"}, {"fromMenuBar", true}}));
  EXPECT_EQ(reply, map({{"accepted", false}, {"reason", "subscription_required"}}));
  EXPECT_EQ(h.dialogs.subscriptionPrompts, 1);
  EXPECT_EQ(home.state().message, home_text::kSubscriptionRequired);
  EXPECT_EQ(h.urls.opened, std::vector<std::string>{"https://web.test/portal"});
  // The refusal comes before provisioning, so no tunnel is requested for an account without a
  // subscription.
  EXPECT_TRUE(h.provisionBodies().empty());
}

// The choice lives in two places, the client's store and the host's own preferences, and both must
// hold it afterwards. The tunnel that was running is down by the time the request is accepted.
TEST(HomeMenuBar, SetPqDisconnectsFirstAndTellsTheHost) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  home.start();
  runTask(h.loop, home.connectWireGuard());
  EXPECT_EQ(h.callClient("menuBarSetPqEnabled", map({{"enabled", true}})), map({{"accepted", true}}));
  EXPECT_FALSE(home.state().connected);
  EXPECT_TRUE(home.state().pqEnabled);
  EXPECT_EQ(h.clientStore->getBool(keys::kPqEnabled), true);
  EXPECT_TRUE(h.hostPreferences->pqEnabled());
}

// The two sides win in different directions. The host starts with PQ on, but the client's stored
// default of false overwrites it; the Dock setting is taken from the host, so its false shows up
// in the controller's state. TCP mode is left unstored, so its key stays absent.
TEST(HomeSettings, FirstStartStoresDefaultsAndTellsTheHost) {
  HomeHarness h;
  h.hostPreferences->writeBool(hostkeys::kPqEnabled, true);
  h.hostPreferences->writeBool(hostkeys::kShowInDock, false);
  h.signIn();
  h.makeHome().start();
  h.loop.runUntilIdle();
  EXPECT_EQ(h.clientStore->getBool(keys::kPqEnabled), false);
  EXPECT_EQ(h.clientStore->getBool(keys::kKillSwitchEnabled), true);
  EXPECT_EQ(h.clientStore->getBool(keys::kAutoConnectEnabled), false);
  EXPECT_FALSE(h.clientStore->containsKey(keys::kTcpMode));
  EXPECT_FALSE(h.hostPreferences->pqEnabled());
  EXPECT_FALSE(h.home->state().showInDock);
  EXPECT_TRUE(h.home->state().showInMenuBar);
}

TEST(HomeSettings, AWronglyTypedStoredSettingKeepsEveryDefault) {
  HomeHarness h;
  runTask(h.loop, h.clientStore->setBool(keys::kPqEnabled, true));
  // A string where a bool is expected makes the whole load fall back. PQ was stored correctly as
  // true, yet it too reads false below, so the settings are applied together or not at all.
  runTask(h.loop, h.clientStore->setString(keys::kKillSwitchEnabled, "yes"));
  HomeController& home = h.signedInHome();
  runTask(h.loop, home.loadPrefs());
  EXPECT_FALSE(home.state().pqEnabled);
  EXPECT_TRUE(home.state().killSwitchEnabled);
  EXPECT_FALSE(home.state().tcpMode);
  EXPECT_FALSE(home.state().autoConnectEnabled);
  EXPECT_FALSE(h.clientStore->containsKey(keys::kAutoConnectEnabled));  // nothing written
}

TEST(HomeSettings, ARefusedLaunchAtLoginIsShownAndTheSwitchKeepsTheChoice) {
  HomeHarness h;
  h.loginItems.outcome = LoginItems::Outcome::unsupported;
  HomeController& home = h.signedInHome();
  runTask(h.loop, home.setLaunchAtLogin(true));
  EXPECT_TRUE(home.state().launchAtLogin);
  // The host's own words, not the channel error's raw form.
  EXPECT_EQ(home.state().message, "Launch at login is not supported on this desktop");
}

// The rule works differently in each direction. Hiding the menu-bar item while the Dock icon is
// hidden is refused with a message; hiding the Dock icon while the menu-bar item is off is
// accepted, and the item is switched back on.
TEST(HomeSettings, DockAndMenuBarAreNeverBothOff) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  runTask(h.loop, home.setShowInDock(false));
  runTask(h.loop, home.setShowInMenuBar(false));
  EXPECT_EQ(home.state().message, home_text::kKeepDockOrMenuBar);
  EXPECT_TRUE(home.state().showInMenuBar);

  // Sets up the opposite start, Dock shown and menu-bar item off. The Dock has to come on before
  // the item goes off, or that step would be refused as it was above.
  runTask(h.loop, home.setShowInMenuBar(true));
  runTask(h.loop, home.setShowInDock(true));
  runTask(h.loop, home.setShowInMenuBar(false));
  ASSERT_FALSE(home.state().showInMenuBar);
  runTask(h.loop, home.setShowInDock(false));  // brings the menu-bar item back
  EXPECT_FALSE(home.state().showInDock);
  EXPECT_TRUE(home.state().showInMenuBar);
  // The host's preferences are checked as well, because bringing the item back takes a second host
  // setting besides the Dock one.
  EXPECT_FALSE(h.hostPreferences->showInDock());
  EXPECT_TRUE(h.hostPreferences->showInMenuBar());
}

TEST(HomeSettings, TcpModeChangeDisconnectsFirstAutoConnectDoesNot) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  runTask(h.loop, home.connectWireGuard());
  // One connect serves both halves: the auto-connect change must leave the tunnel up so that the
  // TCP change has something to take down.
  runTask(h.loop, home.onAutoConnectChanged(true));
  EXPECT_TRUE(home.state().connected);
  runTask(h.loop, home.onTcpModeChanged(true));
  EXPECT_FALSE(home.state().connected);
  EXPECT_EQ(h.clientStore->getBool(keys::kTcpMode), true);
}

// The running tunnel was started with the old choice: it goes down before the new one is
// stored, so no tunnel runs under a setting it was not started with.
TEST(HomeSettings, AKillSwitchChangeWhileConnectedDisconnectsFirst) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  // Stores the old choice explicitly, so the hook below has a definite true to read.
  runTask(h.loop, home.setKillSwitchEnabled(true));
  runTask(h.loop, home.connectWireGuard());
  ASSERT_TRUE(home.state().connected);
  // Stays empty if no stop is ever sent. Comparing it with true therefore proves two things: a
  // stop was sent, and the store still held the old choice at that moment.
  std::optional<bool> storedWhenStopped;
  h.clientMessenger.beforeTunnelCall = [&h, &storedWhenStopped](const std::string& method) {
    if (method == "stop") storedWhenStopped = h.clientStore->getBool(keys::kKillSwitchEnabled);
  };
  runTask(h.loop, home.onKillSwitchChanged(false));
  EXPECT_EQ(storedWhenStopped, true);
  EXPECT_FALSE(home.state().connected);
  EXPECT_EQ(h.clientStore->getBool(keys::kKillSwitchEnabled), false);
}

TEST(HomeSettings, TurningTheKillSwitchOffLiftsItsBlockAtOnce) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  runTask(h.loop, home.onKillSwitchChanged(false));  // nothing blocked: a setting, no stop
  EXPECT_EQ(h.clientMessenger.tunnelCallCount("stop"), 0);
  runTask(h.loop, home.onKillSwitchChanged(true));

  h.clientMessenger.statusOverlay = ValueMap{{"blocking", true}};
  // Plays a host whose stop lifts the block: the overlay is emptied just before the stop is
  // handled, so a later status no longer reports blocking.
  h.clientMessenger.beforeTunnelCall = [&h](const std::string& method) {
    if (method == "stop") h.clientMessenger.statusOverlay = ValueMap{};
  };
  // The overlay changes only what the host reports; the controller learns of the block through
  // this sync.
  runTask(h.loop, home.syncTunnelStatus());
  // Turning the switch on while blocked sends no stop, so the count is still 0 and the one counted
  // below belongs to turning it off.
  runTask(h.loop, home.onKillSwitchChanged(true));
  EXPECT_EQ(h.clientMessenger.tunnelCallCount("stop"), 0);
  runTask(h.loop, home.onKillSwitchChanged(false));
  EXPECT_EQ(h.clientMessenger.tunnelCallCount("stop"), 1);
  EXPECT_FALSE(home.state().killSwitchEnabled);
  EXPECT_EQ(home.connectionDisplay(), ConnectionDisplay::notConnected);
  EXPECT_EQ(h.clientStore->getBool(keys::kKillSwitchEnabled), false);
}

TEST(HomeMenuBar, DisconnectAcceptsOnlyOnceTheBlockIsLifted) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  home.start();
  h.clientMessenger.statusOverlay = ValueMap{{"blocking", true}, {"cause", "Handshake lost."}};
  // No sync is asked for here: the started controller has to notice the block by itself as mock
  // time passes.
  h.loop.fastForwardBy(1s);
  ASSERT_EQ(home.connectionDisplay(), ConnectionDisplay::blocked);

  // A service that keeps the block: the stop was sent, and the answer says it did not help.
  EXPECT_EQ(h.callClient("menuBarDisconnect"),
            map({{"accepted", false}, {"reason", "disconnect_failed"}, {"message", home_text::kStillBlocked}}));
  EXPECT_EQ(h.clientMessenger.tunnelCallCount("stop"), 1);

  // From here on a stop clears the overlay, so the same request that was just refused is accepted.
  h.clientMessenger.beforeTunnelCall = [&h](const std::string& method) {
    if (method == "stop") h.clientMessenger.statusOverlay = ValueMap{};
  };
  EXPECT_EQ(h.callClient("menuBarDisconnect"), map({{"accepted", true}}));
  Value state = h.callClient("menuBarGetState");
  EXPECT_EQ(*state.get("blocking"), Value(false));
  // The cause leaves the map together with the block; the key is absent, not left behind with old
  // text.
  EXPECT_FALSE(state.get("cause"));
}

TEST(HomeAccount, CancelledDeletionCallsNothingAndSignOutDrainsTheQueue) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  // Called without DeleteConfirmation::skip, so the user is asked first. The fake dialog, left at
  // its default, declines: nothing is sent to the account endpoint and the session stays.
  runTask(h.loop, home.deleteAccount());
  EXPECT_EQ(h.dialogs.deletePrompts, 1);
  EXPECT_TRUE(h.http.requestsTo("/v1/account").empty());
  EXPECT_EQ(h.auth.state().status, AuthStatus::signedIn);

  runTask(h.loop, home.connectWireGuard());
  home.setShowSettings(true);
  // Two callbacks are queued so that emptying the queue can be told apart from taking just one
  // entry.
  h.bridge.queueAuthCallback("zoriver://auth?a=1");
  h.bridge.queueAuthCallback("zoriver://auth?a=2");
  runTask(h.loop, home.performSignOut());
  EXPECT_TRUE(h.bridge.pendingAuthCallbackUrls().empty());
  EXPECT_EQ(h.auth.state().status, AuthStatus::signedOut);
  EXPECT_FALSE(home.state().connected);
  EXPECT_FALSE(home.state().showSettings);
}

TEST(HomeAccount, SubscribeOpensThePortalWhenEntitledElseACheckout) {
  for (bool entitled : {true, false}) {
    SCOPED_TRACE(entitled ? "entitled" : "not entitled");
    HomeHarness h;
    h.entitled = entitled;
    // Both endpoints answer in both rounds, so the opened page alone shows which one the
    // controller chose.
    h.http.on("POST", std::string(kApiBase) + "/v1/billing/portal-session",
              HttpResponse{200, R"({"url":"https://billing.test/portal"})"});
    h.http.on("POST", std::string(kApiBase) + "/v1/billing/checkout-session",
              HttpResponse{200, R"({"url":"https://billing.test/checkout"})"});
    HomeController& home = h.signedInHome();
    runTask(h.loop, home.subscribeOrManage());
    EXPECT_EQ(h.urls.opened,
              std::vector<std::string>{entitled ? "https://billing.test/portal" : "https://billing.test/checkout"});
    EXPECT_FALSE(home.state().busy);
    EXPECT_FALSE(home.state().message);
  }
}

TEST(HomeAccount, APageTheDesktopWouldNotOpenIsSaid) {
  // Three different ways to a browser page share one table, because each must end in the same
  // message and with busy cleared.
  struct Case {
    const char* name;
    std::function<void(HomeHarness&, HomeController&)> act;
  };
  const Case cases[] = {
      {"subscribe", [](HomeHarness& h, HomeController& home) { runTask(h.loop, home.subscribeOrManage()); }},
      {"help", [](HomeHarness&, HomeController& home) { home.openHelp(); }},
      {"the prompt's Subscribe",
       [](HomeHarness& h, HomeController& home) {
         h.dialogs.subscriptionAnswer = SubscriptionPromptAction::subscribe;
         runTask(h.loop, home.promptSubscribeRequired());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeHarness h;
    // Without an entitlement, subscribing goes to the checkout endpoint, which is the one scripted
    // below.
    h.entitled = false;
    // The fake refuses to open the page but still records the attempt, hence exactly one entry in
    // opened along with the message.
    h.urls.opens = false;
    h.http.on("POST", std::string(kApiBase) + "/v1/billing/checkout-session",
              HttpResponse{200, R"({"url":"https://billing.test/checkout"})"});
    HomeController& home = h.signedInHome();
    c.act(h, home);
    EXPECT_EQ(h.urls.opened.size(), 1u);
    EXPECT_EQ(home.state().message, kCouldNotOpenBrowser);
    EXPECT_FALSE(home.state().busy);
  }
}

// A channel error shows its own text when it has some; a missing text and an empty one both fall
// back to a sentence naming the code. Network, timeout and format errors get a plain lead-in
// before their detail, and a plain runtime_error is shown as it is.
TEST(HomeMessages, FailuresAreShownInPlainWords) {
  struct Case {
    // An exception_ptr keeps each error's concrete type through the table, and the wording depends
    // on that type.
    std::exception_ptr error;
    const char* shown;
  };
  const Case cases[] = {
      {std::make_exception_ptr(ChannelError("unsupported", std::string("Launch at login is not supported"))),
       "Launch at login is not supported"},
      {std::make_exception_ptr(ChannelError("reset_failed", std::nullopt)),
       "The desktop refused the request (reset_failed)."},
      {std::make_exception_ptr(ChannelError("reset_failed", std::string())),
       "The desktop refused the request (reset_failed)."},
      {std::make_exception_ptr(NetworkError("Connection refused")), "Could not reach the service: Connection refused"},
      {std::make_exception_ptr(TimeoutError("billing")), "No answer in time: billing"},
      {std::make_exception_ptr(FormatError("not JSON")), "The answer could not be read: not JSON"},
      // The client's own failures keep their established form.
      {std::make_exception_ptr(HttpStatusError("Checkout failed: ", 500, "down")),
       "Bad state: Checkout failed: 500 down"},
      {std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
  };
  for (const Case& c : cases) EXPECT_EQ(plainMessageOf(c.error), c.shown);
}

TEST(HomeRefresh, ResumeRefreshesAtMostOnceInTwelveSecondsAndNotWhileUp) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  auto entitlementReads = [&h] { return h.http.requestsTo("/v1/entitlements/me").size(); };
  // signedInHome has already refreshed once, so reads are counted from here. That earlier refresh
  // does not use up the window: the first resume below still reads.
  const std::size_t before = entitlementReads();
  runTask(h.loop, home.handleResumeState());
  // Five seconds later is still inside the window, so the two resumes together add one read.
  h.loop.fastForwardBy(5s);
  runTask(h.loop, home.handleResumeState());
  EXPECT_EQ(entitlementReads(), before + 1);

  // Now 18 seconds have passed since the resume that refreshed, well outside the window, so only
  // the running tunnel can be what holds the next refresh back.
  h.loop.fastForwardBy(13s);
  runTask(h.loop, home.connectWireGuard());
  runTask(h.loop, home.handleResumeState());
  EXPECT_EQ(entitlementReads(), before + 1);
}

TEST(HomeRefresh, FailuresKeepOrClearWhatTheyShould) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  // A failed region list is quiet: the list is emptied, no message appears, and provisioning still
  // resolves to us-central1.
  h.http.on("GET", std::string(kApiBase) + "/v1/vpn/regions", HttpResponse{500, "down"});
  runTask(h.loop, home.refresh());
  EXPECT_TRUE(home.state().regions.empty());
  EXPECT_FALSE(home.state().message);
  EXPECT_EQ(home.resolveProvisionRegion(), "us-central1");

  // The handler throws in place of answering, which stands for a service that cannot be reached.
  // This one is shown to the user, but the entitlement from the earlier refresh is kept.
  h.http.on("GET", std::string(kApiBase) + "/v1/entitlements/me",
            [](const HttpRequest&) -> HttpResponse { throw NetworkError("Connection refused"); });
  runTask(h.loop, home.refresh());
  EXPECT_EQ(home.state().message, "Network error while contacting BREM VPN services. Check your internet and retry.");
  EXPECT_TRUE(home.state().entitlement);

  // The session is ended directly on the auth object, not through performSignOut, so it is left to
  // the next refresh to clear the entitlement and the message. It does so without sending a
  // request, as the unchanged count shows.
  runTask(h.loop, h.auth.signOut());
  const std::size_t requests = h.http.requests().size();
  runTask(h.loop, home.refresh());
  EXPECT_FALSE(home.state().entitlement);
  EXPECT_FALSE(home.state().message);
  EXPECT_EQ(h.http.requests().size(), requests);
}

}  // namespace
}  // namespace brem::testing
