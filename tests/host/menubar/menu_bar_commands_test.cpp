// The command line's requests, carried out against the real client controller through the
// real channels, and against a client that refuses, on mock time.
#include "host/menubar/menu_bar_commands.h"

#include <gtest/gtest.h>

#include "client/app/menu_bar_requests.h"
#include "contract/native_channels.h"
#include "tests/client/app/support/home_harness.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

// Ties the command line to the home harness: the commands share its loop, host preferences, bridge
// and tunnel manager. A test picks who answers by starting the home screen, putting its own
// handler on the client end of the channel pair, or leaving that end empty. `run` turns the mock
// loop until the reply is there.
struct CommandsHarness : HomeHarness {
  CommandReply run(std::vector<std::string> words) { return runTask(loop, commands.run(std::move(words))); }
  // Declared before `commands`, so it outlives the object whose callback appends to it.
  std::vector<std::string> opened;
  MenuBarCommands commands{{loop, *hostPreferences, bridge, services.manager,
                            [this](const std::string& url) { opened.push_back(url); }, [] {}}};
};

TEST(MenuBarCommands, UsageErrorsAreRefusedBeforeAnythingIsAsked) {
  CommandsHarness h;
  // No word, an unknown command, a surplus argument, a region missing from the table, a pq value
  // that is not accepted, a missing URL, and a surplus argument again.
  const std::vector<std::vector<std::string>> wrong{
      {}, {"nope"}, {"status", "now"}, {"connect", "mars-north1"}, {"pq", "maybe"}, {"open"}, {"regions", "all"}};
  // `run` takes its words by value, so `words` is still there for the failure text; the empty
  // entry needs the guard because `front()` on an empty vector is undefined.
  for (const auto& words : wrong) EXPECT_EQ(h.run(words).exitCode, 2) << (words.empty() ? "" : words.front());
  EXPECT_TRUE(h.profiles().savedProfiles().empty());
  // No client screen is running here, so the region list and the link below must be served without
  // one.
  CommandReply regions = h.run({"regions"});
  EXPECT_EQ(regions.exitCode, 0);
  EXPECT_NE(regions.message.find("europe-west3\tGermany • Frankfurt"), std::string::npos);
  EXPECT_EQ(h.run({"open", "zoriver://auth?x=1"}).exitCode, 0);
  EXPECT_EQ(h.opened, std::vector<std::string>{"zoriver://auth?x=1"});
}

TEST(MenuBarCommands, ConnectStatusAndDisconnectGoThroughTheHomeScreen) {
  CommandsHarness h;
  h.regions = {regionEntry("europe-west3", true), regionEntry("us-east1", true)};
  h.signedInHome().start();
  // Lets the screen's start-up refresh end before the first command, which could otherwise meet a
  // busy client.
  h.loop.fastForwardBy(1s);

  CommandReply connect = h.run({"connect", "europe-west3"});
  EXPECT_EQ(connect.exitCode, 0) << connect.message;
  // Asks the tunnel manager directly: 3 is connected, so the exit code is backed by the tunnel
  // itself.
  EXPECT_EQ(runTask(h.loop, h.services.manager.status()), 3);
  CommandReply status = h.run({"status"});
  EXPECT_EQ(*status.data.find("connected"), Value(true));
  EXPECT_EQ(*status.data.find("connectedRegionId"), Value("europe-west3"));
  EXPECT_EQ(status.message, "connected to Germany • Frankfurt");

  EXPECT_EQ(h.run({"pq", "on"}).exitCode, 0);  // applies to the next connect; the client disconnects
  EXPECT_TRUE(h.home->state().pqEnabled);
  EXPECT_EQ(h.run({"disconnect"}).exitCode, 0);
  EXPECT_EQ(*h.run({"status"}).data.find("connected"), Value(false));
}

TEST(MenuBarCommands, StatusSaysBlockedReconnectingOrConnectedFromTheClientsState) {
  struct Case {
    const char* name;
    ValueMap state;
    const char* line;
    bool blocking;
    bool reconnecting;
  };
  // The second case fixes the precedence: connected, reconnecting and blocking are all true, and
  // the line says reconnecting while the data still reports the block. The last case has neither
  // of the newer keys; both must come out as false in the reply, and the line falls back to the
  // reason.
  const Case cases[] = {
      {"blocked, with the service's cause",
       {{"connected", false}, {"blocking", true}, {"cause", "brem-tunneld is not running"}},
       "blocked by the kill switch (brem-tunneld is not running)", true, false},
      {"reconnecting",
       {{"connected", true}, {"reconnecting", true}, {"blocking", true}, {"connectedRegionLabel", "Germany • Frankfurt"}},
       "reconnecting to Germany • Frankfurt", true, true},
      {"connected",
       {{"connected", true}, {"reconnecting", false}, {"blocking", false}, {"connectedRegionLabel", "Germany • Frankfurt"}},
       "connected to Germany • Frankfurt", false, false},
      {"an older client without the new keys", {{"connected", false}, {"reason", "busy"}}, "not connected (busy)", false,
       false},
  };
  for (const Case& c : cases) {
    // A fresh harness for each case, so one case's handler and state cannot answer for the next.
    CommandsHarness h;
    MethodChannel client(h.pair.client(), channels::kApp);
    ValueMap state = c.state;
    state.set("screen", "home");
    // The handler holds its own copy of the state and gives it to whatever method is called, since
    // only the status command runs here.
    client.setMethodCallHandler([state](MethodCall) -> Task<Value> { co_return Value(state); });
    CommandReply reply = h.run({"status"});
    EXPECT_EQ(reply.exitCode, 0) << c.name;
    EXPECT_EQ(reply.message, c.line) << c.name;
    EXPECT_EQ(*reply.data.find("blocking"), Value(c.blocking)) << c.name;
    EXPECT_EQ(*reply.data.find("reconnecting"), Value(c.reconnecting)) << c.name;
  }
}

// Calls the two reply builders directly, with no loop or channel. Each record is read twice: as
// the current status, and as what is left after a stop.
TEST(MenuBarCommands, WithoutAClientTheTunnelsDetailedStatusTellsStatusAndDisconnect) {
  auto tunnel = [](std::int64_t status, bool blocking, std::optional<std::string> cause = std::nullopt) {
    DetailedStatus record;
    record.statusRaw = status;
    record.blocking = blocking;
    record.cause = std::move(cause);
    return record;
  };
  struct Case {
    DetailedStatus tunnel;
    const char* statusLine;
    int disconnectExit;
    const char* disconnectLine;
  };
  // After a stop, exit 0 needs the tunnel down and nothing blocked. Status 1 with a block
  // therefore gives 1, and so do 3 and 4. Status 4 with a block reads as reconnecting, not
  // blocked, because the tunnel counts as up. The region label appears only in the lines for a
  // tunnel that is up.
  const Case cases[] = {
      {tunnel(1, false), "not connected", 0, "disconnected"},
      {tunnel(0, false, "brem-tunneld is not running; start it with: sudo systemctl start brem-tunneld"),
       "not connected (brem-tunneld is not running; start it with: sudo systemctl start brem-tunneld)", 0,
       "disconnected"},
      {tunnel(1, true, "handshake lost"), "blocked by the kill switch (handshake lost)", 1,
       "Still blocked by the kill switch (handshake lost)."},
      {tunnel(3, false), "connected (Iowa)", 1, "The tunnel is still up."},
      {tunnel(4, true), "reconnecting (Iowa)", 1, "The tunnel is still up."},
  };
  for (const Case& c : cases) {
    CommandReply status = tunnelStatusReply(c.tunnel, "Iowa");
    EXPECT_EQ(status.message, c.statusLine);
    EXPECT_EQ(*status.data.find("blocking"), Value(c.tunnel.blocking)) << c.statusLine;
    EXPECT_EQ(*status.data.find("reconnecting"), Value(c.tunnel.statusRaw == 4)) << c.statusLine;
    CommandReply stopped = stopOutcomeReply(c.tunnel);
    EXPECT_EQ(stopped.exitCode, c.disconnectExit) << c.statusLine;
    EXPECT_EQ(stopped.message, c.disconnectLine) << c.statusLine;
  }
}

TEST(MenuBarCommands, UnderTheLoginScreenTheHostTellsTheBlockAndDisconnectLiftsIt) {
  CommandsHarness h;
  runTask(h.loop, h.signedInHome().connectWireGuard());
  // The home screen goes before the scripted login takes its place on the same channel; the
  // simulated tunnel lives in the host and stays.
  h.home.reset();
  // The tunnel failed and the kill switch holds everything; the login screen reads no tunnel.
  h.connection()->setStatus(TunnelStatus::disconnected);
  h.connection()->setCondition({true, "The server stopped answering."});
  MethodChannel login(h.pair.client(), channels::kApp);
  login.setMethodCallHandler([](MethodCall call) -> Task<Value> {
    if (call.method == "menuBarGetState") {
      // This answer has no blocking key, so the block reported below can only come from the host's
      // own reading.
      co_return Value(ValueMap{{"screen", "login"}, {"connected", false}, {"reason", "login_required"}});
    }
    co_return Value(ValueMap{{"accepted", false}, {"reason", "login_required"}});
  });

  CommandReply status = h.run({"status"});
  EXPECT_EQ(status.message, "blocked by the kill switch (The server stopped answering.)");
  EXPECT_EQ(*status.data.find("blocking"), Value(true));
  CommandReply disconnect = h.run({"disconnect"});
  // The client refused the disconnect, yet the exit code is 0 because the host's own stop lifted
  // the block.
  EXPECT_EQ(disconnect.exitCode, 0) << disconnect.message;
  status = h.run({"status"});
  EXPECT_EQ(*status.data.find("blocking"), Value(false));
  // With the block gone, the line falls back to the client's reason.
  EXPECT_EQ(status.message, "not connected (login_required)");
}

TEST(MenuBarCommands, RefusalsCarryTheClientsMessage) {
  CommandsHarness h;
  MethodChannel login(h.pair.client(), channels::kApp);
  login.setMethodCallHandler([](MethodCall call) -> Task<Value> {
    if (call.method == "menuBarConnect") {
      co_return Value(ValueMap{{"accepted", false}, {"reason", "login_required"}, {"message", "Sign in required."}});
    }
    co_return Value(ValueMap{{"accepted", false}, {"reason", "login_required"}});
  });
  // Leaving out the region is valid usage, so the exit code is 1 for a refusal and not 2.
  CommandReply connect = h.run({"connect"});
  EXPECT_EQ(connect.exitCode, 1);
  EXPECT_EQ(connect.message, "Sign in required.");
  // The login screen cannot disconnect: the host stops alone (nothing was up) and says so.
  EXPECT_EQ(h.run({"disconnect"}).exitCode, 0);
  EXPECT_TRUE(h.profiles().savedProfiles().empty());
}

TEST(MenuBarCommands, ConnectWithoutSubscriptionAnswersAtOnceAndLeavesThePromptToTheWindow) {
  CommandsHarness h;
  h.entitled = false;
  h.signedInHome().start();
  h.loop.fastForwardBy(1s);
  // Keeps the prompt open on a completer that the test finishes later.
  h.dialogs.holdSubscriptionPromptOn = &h.loop;

  // runTask would wait for ever if the answer waited for the prompt.
  CommandReply connect = h.run({"connect"});
  EXPECT_EQ(connect.exitCode, kExitNoSubscription);
  EXPECT_EQ(connect.message, home_text::kSubscriptionRequired);
  EXPECT_EQ(*connect.data.find("reason"), Value("subscription_required"));
  ASSERT_EQ(h.dialogs.subscriptionPrompts, 1);
  ASSERT_TRUE(h.dialogs.heldSubscriptionPrompt);
  // The reply has arrived while the prompt is still open, which shows that the command did not
  // wait for it.
  EXPECT_FALSE(h.dialogs.heldSubscriptionPrompt->isCompleted());
  EXPECT_TRUE(h.provisionBodies().empty());

  // The window's prompt still works once the person answers it.
  h.dialogs.heldSubscriptionPrompt->complete(SubscriptionPromptAction::subscribe);
  h.loop.runUntilIdle();
  EXPECT_EQ(h.urls.opened, std::vector<std::string>{"https://web.test/portal"});
}

}  // namespace
}  // namespace brem::testing
