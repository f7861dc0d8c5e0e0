// The command line's requests, carried out against the real client controller through the
// real channels, and against a client that refuses, on mock time.
#include "host/menubar/menu_bar_commands.h"

#include <gtest/gtest.h>

#include "client/app/native_channels.h"
#include "tests/client/app/support/home_harness.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

struct CommandsHarness : HomeHarness {
  CommandReply run(std::vector<std::string> words) { return runTask(loop, commands.run(std::move(words))); }
  std::vector<std::string> opened;
  MenuBarCommands commands{{loop, *hostPreferences, bridge, services.manager,
                            [this](const std::string& url) { opened.push_back(url); }, [] {}}};
};

TEST(MenuBarCommands, UsageErrorsAreRefusedBeforeAnythingIsAsked) {
  CommandsHarness h;
  const std::vector<std::vector<std::string>> wrong{
      {}, {"nope"}, {"status", "now"}, {"connect", "mars-north1"}, {"pq", "maybe"}, {"open"}, {"regions", "all"}};
  for (const auto& words : wrong) EXPECT_EQ(h.run(words).exitCode, 2) << (words.empty() ? "" : words.front());
  EXPECT_TRUE(h.profiles().savedProfiles().empty());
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
  h.loop.fastForwardBy(1s);

  CommandReply connect = h.run({"connect", "europe-west3"});
  EXPECT_EQ(connect.exitCode, 0) << connect.message;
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

TEST(MenuBarCommands, RefusalsCarryTheClientsMessage) {
  CommandsHarness h;
  MethodChannel login(h.pair.client(), channels::kApp);
  login.setMethodCallHandler([](MethodCall call) -> Task<Value> {
    if (call.method == "menuBarConnect") {
      co_return Value(ValueMap{{"accepted", false}, {"reason", "login_required"}, {"message", "Sign in required."}});
    }
    co_return Value(ValueMap{{"accepted", false}, {"reason", "login_required"}});
  });
  CommandReply connect = h.run({"connect"});
  EXPECT_EQ(connect.exitCode, 1);
  EXPECT_EQ(connect.message, "Sign in required.");
  EXPECT_EQ(h.run({"disconnect"}).exitCode, 1);
  EXPECT_TRUE(h.profiles().savedProfiles().empty());
}

}  // namespace
}  // namespace brem::testing
