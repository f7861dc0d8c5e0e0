// Auto-connect at program start and the remembered region: the real controller ↔ real
// channels ↔ real host handlers ↔ simulated platform, on mock time.
#include <gtest/gtest.h>

#include "tests/client/app/support/home_harness.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

// Settings as a previous run left them.
void storeSettings(HomeHarness& h, bool autoConnect, std::optional<std::string> region) {
  runTask(h.loop, h.clientStore->setBool(keys::kAutoConnectEnabled, autoConnect));
  if (region) runTask(h.loop, h.clientStore->setString(keys::kSelectedRegionId, *region));
}

// The home screen of a program start, given time to refresh and bring a tunnel up.
HomeController& startHome(HomeHarness& h) {
  HomeController& home = h.makeHome();
  home.start();
  h.loop.fastForwardBy(20s);
  return home;
}

TEST(HomeAutoConnect, AStartSignedInConnectsOnceToTheRememberedRegionOrAuto) {
  struct Case {
    const char* name;
    bool autoConnect;
    bool entitled;
    std::optional<std::string> remembered;
    std::vector<Json> regions;
    // The provisioned region; nothing when no connect is due.
    std::optional<std::string> provisioned;
    std::string selectedAfter;
  };
  const std::vector<Json> both = {regionEntry("us-central1", true), regionEntry("us-east1", true)};
  const Case cases[] = {
      {"remembered region", true, true, "us-east1", both, "us-east1", "us-east1"},
      {"nothing remembered", true, true, std::nullopt, both, "us-central1", "Auto"},
      {"region no longer listed", true, true, "europe-west1", both, "us-central1", "Auto"},
      {"region offline", true, true, "us-east1", {regionEntry("us-central1", true), regionEntry("us-east1", false)},
       "us-central1", "Auto"},
      {"setting off", false, true, "us-east1", both, std::nullopt, "us-east1"},
      {"not entitled", true, false, "us-east1", both, std::nullopt, "us-east1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeHarness h;
    h.entitled = c.entitled;
    h.regions = c.regions;
    storeSettings(h, c.autoConnect, c.remembered);
    h.signIn();
    HomeController& home = startHome(h);

    std::vector<Json> bodies = h.provisionBodies();
    ASSERT_EQ(bodies.size(), c.provisioned ? 1u : 0u);
    if (c.provisioned) {
      EXPECT_EQ(bodies[0]["region"], *c.provisioned);
      EXPECT_TRUE(home.state().connected);
    } else {
      EXPECT_FALSE(home.state().connected);
    }
    EXPECT_EQ(home.state().selectedRegionId, c.selectedAfter);
    EXPECT_EQ(h.dialogs.subscriptionPrompts, 0) << "a start never prompts by itself";
    EXPECT_EQ(h.clientStore->getString(keys::kSelectedRegionId), c.remembered) << "the remembered choice stays";
  }
}

TEST(HomeAutoConnect, OnlyTheFirstHomeScreenOfAStartConnects) {
  HomeHarness h;
  storeSettings(h, true, std::nullopt);
  h.signIn();
  HomeController& home = startHome(h);
  ASSERT_TRUE(home.state().connected);

  runTask(h.loop, home.disconnectWireGuard());
  h.loop.fastForwardBy(20s);
  EXPECT_FALSE(home.state().connected) << "a user's disconnect is not undone";

  // The home screen shown again (after the settings, a language change, a sign-in).
  h.home.reset();
  HomeController& again = startHome(h);
  EXPECT_FALSE(again.state().connected);
  EXPECT_EQ(h.provisionBodies().size(), 1u);
}

TEST(HomeAutoConnect, ATunnelAlreadyUpAtStartIsLeftAlone) {
  HomeHarness h;
  storeSettings(h, false, std::nullopt);
  HomeController& earlier = h.signedInHome();  // never started, so the start's claim is untouched
  runTask(h.loop, earlier.connectWireGuard());
  ASSERT_TRUE(earlier.state().connected);
  h.home.reset();

  storeSettings(h, true, std::nullopt);
  HomeController& home = startHome(h);
  EXPECT_TRUE(home.state().connected);
  EXPECT_EQ(h.provisionBodies().size(), 1u) << "no second connect over the running tunnel";
}

TEST(HomeAutoConnect, AStopStillUnderWayAtStartIsWaitedOutThenConnects) {
  HomeHarness h;
  storeSettings(h, true, std::nullopt);
  h.signIn();
  // The launch's stop is still running and keeps the kill switch's block when it ends.
  h.clientMessenger.statusOverlay = ValueMap{{"statusRaw", 5}, {"blocking", true}};
  h.loop.postDelayed(2s, [&h] { h.clientMessenger.statusOverlay = ValueMap{{"statusRaw", 1}, {"blocking", true}}; });
  h.clientMessenger.beforeTunnelCall = [&h](const std::string& method) {
    if (method == "start") h.clientMessenger.statusOverlay = ValueMap{};
  };
  HomeController& home = startHome(h);
  EXPECT_EQ(h.provisionBodies().size(), 1u);
  EXPECT_TRUE(home.state().connected);
  EXPECT_EQ(home.connectionDisplay(), ConnectionDisplay::protectedConnection);
}

TEST(HomeAutoConnect, TheSelectedRegionIsRememberedFromTheWindowAndTheMenuBar) {
  HomeHarness h;
  h.signIn();
  HomeController& home = startHome(h);
  home.selectRegion("us-east1");
  h.loop.runUntilIdle();
  EXPECT_EQ(h.clientStore->getString(keys::kSelectedRegionId), "us-east1");
  home.selectRegion("");
  h.loop.runUntilIdle();
  EXPECT_EQ(h.clientStore->getString(keys::kSelectedRegionId), "Auto");

  Value reply = h.callClient("menuBarSelectRegion", map({{"regionId", "us-central1"}}));
  EXPECT_EQ(reply, map({{"accepted", true}}));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.clientStore->getString(keys::kSelectedRegionId), "us-central1");

  // The next start shows it again.
  h.home.reset();
  EXPECT_EQ(startHome(h).state().selectedRegionId, "us-central1");
}

}  // namespace
}  // namespace brem::testing
