// A controller destroyed while one of its flows waits: the flow ends at its next resumption,
// so nothing reaches the host, the service or the view afterwards, and whoever awaited the
// flow is released.
#include <gtest/gtest.h>

#include "tests/client/app/support/home_harness.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

struct FlowCase {
  const char* name;
  // Prepares the harness (the controller exists, signed in and refreshed).
  std::function<void(HomeHarness&)> prepare;
  std::function<Task<void>(HomeHarness&)> start;
  // How long the flow runs before the controller goes.
  Duration runFor;
};

Task<void> markWhenDone(Task<void> flow, bool& done) {
  co_await std::move(flow);
  done = true;
}

TEST(HomeLifetime, AFlowOutlivedByNothingOfItsController) {
  const FlowCase cases[] = {
      {"connect, inside the tunnel wait", [](HomeHarness&) {},
       [](HomeHarness& h) { return h.home->connectWireGuard(); }, 300ms},
      {"connect, before provisioning answers", [](HomeHarness&) {},
       [](HomeHarness& h) { return h.home->connectWireGuard(); }, 0ms},
      {"refresh", [](HomeHarness&) {}, [](HomeHarness& h) { return h.home->refresh(); }, 0ms},
      {"status sync",
       [](HomeHarness& h) {
         runTask(h.loop, h.home->connectWireGuard());
         h.connection()->setStatus(TunnelStatus::disconnected);
       },
       [](HomeHarness& h) { return h.home->syncTunnelStatus(); }, 0ms},
      {"resume", [](HomeHarness&) {}, [](HomeHarness& h) { return h.home->handleResumeState(); }, 0ms},
      {"a setting", [](HomeHarness&) {}, [](HomeHarness& h) { return h.home->setPqEnabled(true); }, 0ms},
      // The second host setting must not be sent by a controller that is gone.
      {"Dock hidden with the menu-bar item off",
       [](HomeHarness& h) { runTask(h.loop, h.home->setShowInMenuBar(false)); },
       [](HomeHarness& h) { return h.home->setShowInDock(false); }, 0ms},
      {"subscribe or manage", [](HomeHarness&) {}, [](HomeHarness& h) { return h.home->subscribeOrManage(); }, 0ms},
      {"subscription prompt then check",
       [](HomeHarness& h) { h.dialogs.subscriptionAnswer = SubscriptionPromptAction::check; },
       [](HomeHarness& h) { return h.home->promptSubscribeRequired(); }, 0ms},
      {"a change that disconnects first", [](HomeHarness& h) { runTask(h.loop, h.home->connectWireGuard()); },
       [](HomeHarness& h) { return h.home->onTcpModeChanged(true); }, 100ms},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    HomeHarness h;
    h.signedInHome();
    c.prepare(h);
    int listenerCalls = 0;
    h.home->addListener([&listenerCalls] { ++listenerCalls; });
    bool done = false;
    spawn(h.loop, markWhenDone(c.start(h), done));
    if (c.runFor > 0ms) h.loop.fastForwardBy(c.runFor);
    ASSERT_FALSE(done) << "the flow must still be running when the controller goes";
    const int sent = h.clientMessenger.sent;
    const std::size_t requests = h.http.requests().size();
    const int calls = listenerCalls;
    const bool hostMenuBar = h.hostPreferences->showInMenuBar();

    h.home.reset();
    h.loop.fastForwardBy(60s);

    EXPECT_TRUE(done) << "the caller's wait ends";
    EXPECT_EQ(h.clientMessenger.sent, sent) << "no later host call";
    EXPECT_EQ(h.http.requests().size(), requests) << "no later service call";
    EXPECT_EQ(listenerCalls, calls);
    EXPECT_TRUE(h.urls.opened.empty());
    EXPECT_TRUE(h.dialogs.notices.empty());
    EXPECT_EQ(h.hostPreferences->showInMenuBar(), hostMenuBar);
  }
}

TEST(HomeLifetime, AMenuBarRequestOfAControllerThatGoesIsRefusedAsNotMounted) {
  for (const char* method : {"menuBarConnect", "menuBarSelectRegion", "menuBarDisconnect", "menuBarSetPqEnabled"}) {
    SCOPED_TRACE(method);
    HomeHarness h;
    HomeController& home = h.signedInHome();
    home.start();
    runTask(h.loop, home.connectWireGuard());
    std::optional<Value> reply;
    // Built outside the coroutine: GCC 12 mishandles a braced map inside a co_await expression.
    Value arguments = map({{"regionId", "us-east1"}, {"reconnectIfConnected", true}, {"enabled", true}});
    auto ask = [](HomeHarness& harness, std::string name, Value request, std::optional<Value>& out) -> Task<void> {
      out = co_await harness.bridge.appChannel()->invokeMethod(std::move(name), std::move(request));
    };
    spawn(h.loop, ask(h, method, std::move(arguments), reply));
    h.loop.fastForwardBy(100ms);  // inside the disconnect every one of them starts with
    ASSERT_FALSE(reply);
    const int sent = h.clientMessenger.sent;
    h.home.reset();
    h.loop.fastForwardBy(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, map({{"accepted", false}, {"reason", "not_mounted"}}));
    EXPECT_EQ(h.clientMessenger.sent, sent);
    EXPECT_EQ(h.provisionBodies().size(), 1u);
  }
}

TEST(HomeLifetime, SignOutAndADeletionAlreadySentFinishWithoutTheController) {
  {
    HomeHarness h;
    HomeController& home = h.signedInHome();
    runTask(h.loop, home.connectWireGuard());
    bool done = false;
    spawn(h.loop, markWhenDone(home.performSignOut(), done));
    h.loop.fastForwardBy(100ms);  // inside the disconnect
    h.home.reset();
    h.loop.fastForwardBy(60s);
    EXPECT_TRUE(done);
    EXPECT_EQ(h.auth.state().status, AuthStatus::signedOut);
  }
  HomeHarness h;
  h.http.on("DELETE", std::string(kApiBase) + "/v1/account", HttpResponse{200, "{}"});
  HomeController& home = h.signedInHome();
  bool done = false;
  spawn(h.loop, markWhenDone(home.deleteAccount(DeleteConfirmation::skip), done));
  ASSERT_TRUE(h.loop.runUntil([&h] { return !h.http.requestsTo("/v1/account").empty(); }));
  h.home.reset();
  h.loop.fastForwardBy(60s);
  EXPECT_TRUE(done);
  EXPECT_EQ(h.auth.state().status, AuthStatus::signedOut);
}

TEST(HomeLifetime, SignOutDuringAConnectStopsTheTunnelOnceTheStartSettles) {
  HomeHarness h;
  HomeController& home = h.signedInHome();
  // The host is still setting the start up when the sign-out comes: a stop sent at once would
  // reach it first and the tunnel would come up under the login screen.
  h.clientMessenger.tunnelCallDelays["start"] = 2s;
  spawn(h.loop, home.connectWireGuard());
  ASSERT_TRUE(h.loop.runUntil([&h] { return h.clientMessenger.tunnelCallCount("start") == 1; }));
  bool done = false;
  spawn(h.loop, markWhenDone(home.performSignOut(), done));
  h.loop.fastForwardBy(60s);

  EXPECT_TRUE(done);
  EXPECT_EQ(h.auth.state().status, AuthStatus::signedOut);
  ASSERT_TRUE(h.connection());
  EXPECT_EQ(h.connection()->status(), TunnelStatus::disconnected);
  EXPECT_EQ(h.clientMessenger.tunnelCallCount("start"), 1) << "the connect tries nothing more once signed out";
}

}  // namespace
}  // namespace brem::testing
