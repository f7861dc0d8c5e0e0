/*
 * Runs the simulated host platform through preflight, start, status reading and stop, then builds
 * a second host on a new loop and checks what it finds. The first loop, platform and services live
 * in an inner block, so they are destroyed before the second set is made, and the saved profile is
 * what links the two halves. Tasks are finished by running the mock loop, while the simulated
 * delays pass when the test moves the clock by hand.
 */
#include "host/platform/host_platform.h"

#include <gtest/gtest.h>

#include "host/tunnel/tunnel_services.h"
#include "runtime/mock_time_event_loop.h"
#include "runtime/xdg_paths.h"

namespace brem {
namespace {

// Runs `task` to its end on `loop` and returns its value.
template <typename T>
T runToEnd(MockTimeEventLoop& loop, Task<T> task) {
  // The wrapper writes here through a reference, so the loop must finish the task before this
  // frame returns.
  std::optional<HostResult<T>> outcome;
  // The task and the result slot are parameters, not captures: a coroutine frame keeps its
  // parameters but reaches captures through the lambda object.
  auto wrapper = [](Task<T> inner, std::optional<HostResult<T>>& out) -> Task<void> {
    out = co_await captureHostResult(std::move(inner));
  };
  spawn(loop, wrapper(std::move(task), outcome));
  EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
  EXPECT_FALSE(outcome->error) << outcome->error->localizedDescription();
  return std::move(*outcome->value);
}

TEST(HostPlatform, SimulatedPlatformBehavesLikeAHealthySystem) {
  // Start without any saved profile, since the second half expects to find exactly one.
  std::filesystem::remove_all(xdg::appDataDir());
  const std::string config = "[Interface]\nPrivateKey = c2MmpvB9JNoreA6rNQFrqsipfO==\n";
  {
    MockTimeEventLoop loop;
    HostPlatform platform = makeHostPlatform(loop, PlatformKind::simulated);
    TunnelServices services(loop, platform);
    EXPECT_FALSE(services.manager.preflightSnapshot().preflightError);

    // `runToEnd` hands back a value, so the start is wrapped in a task that returns true once it
    // has ended without an error.
    auto started = [](VpnTunnelManager& manager, std::string text) -> Task<bool> {
      co_await manager.start(std::move(text), std::nullopt);
      co_return true;
    };
    EXPECT_TRUE(runToEnd(loop, started(services.manager, config)));
    loop.fastForwardBy(std::chrono::seconds(1));
    // 3 is the number for connected and 1 the number for disconnected.
    EXPECT_EQ(runToEnd(loop, services.manager.status()), 3);
    auto runtime = runToEnd(loop, services.manager.runtimeConfiguration());
    ASSERT_TRUE(runtime);
    EXPECT_FALSE(runtime->empty());
    EXPECT_EQ(runtime->find("c2VjcmV0"), std::string::npos);

    services.manager.stop();
    loop.fastForwardBy(std::chrono::seconds(1));
    EXPECT_EQ(runToEnd(loop, services.manager.status()), 1);
  }
  // A restart of the host finds the profile again, without its keys (they are not in the
  // file), and starts with them again.
  MockTimeEventLoop loop;
  HostPlatform platform = makeHostPlatform(loop, PlatformKind::simulated);
  TunnelServices services(loop, platform);
  auto own = runToEnd(loop, services.manager.loadAllOurManagers());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].providerProtocol->providerConfiguration->find("WgQuickConfig"), nullptr);
  auto started = [](VpnTunnelManager& manager, std::string text) -> Task<bool> {
    co_await manager.start(std::move(text), std::nullopt);
    co_return true;
  };
  EXPECT_TRUE(runToEnd(loop, started(services.manager, config)));
  loop.fastForwardBy(std::chrono::seconds(1));
  EXPECT_EQ(runToEnd(loop, services.manager.status()), 3);
  services.manager.stop();
  loop.fastForwardBy(std::chrono::seconds(1));
}

}  // namespace
}  // namespace brem
