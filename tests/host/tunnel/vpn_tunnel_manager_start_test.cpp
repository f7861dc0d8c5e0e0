#include <gtest/gtest.h>

#include <fstream>

#include "host/tunnel/system_extension_errors.h"
#include "tests/host/support/tunnel_harness.h"

namespace brem::testing {
namespace {

std::string endsOf(const std::string& text, std::size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

TEST(VpnTunnelManagerStart, AppExtensionModeSucceedsOnceTheRequestIsAccepted) {
  TunnelHarness harness;
  TimePoint before = harness.loop.now();
  ASSERT_FALSE(harness.start());
  // Done before the session even reads connecting: the client watches the status itself.
  EXPECT_LT(harness.loop.now() - before, std::chrono::milliseconds(200));
  EXPECT_TRUE(harness.extensions.submittedRequests().empty());
}

TEST(VpnTunnelManagerStart, SystemExtensionModeActivatesAndWaitsForTheTunnel) {
  TunnelHarness harness(BuildKind::systemExtension);
  ASSERT_FALSE(harness.start());
  ASSERT_EQ(harness.extensions.submittedRequests().size(), 1u);
  auto saved = harness.store.savedProfiles();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(*saved[0].providerProtocol->providerConfiguration->find("BREMModeSignature"),
            Value(kSystemExtensionSignature));
  EXPECT_TRUE(isStartedStatus(saved[0].status()));
}

TEST(VpnTunnelManagerStart, SystemExtensionStartTimesOutAfterTwentySeconds) {
  struct Case {
    std::optional<std::string> lastErrorFile;
    std::string expectedEnding;
  };
  const Case cases[] = {
      {std::nullopt, "reinstall and try again."},
      {std::string("attempt-7\nHandshake did not complete\n"),
       "reinstall and try again. Provider last error: Handshake did not complete"},
  };
  for (const auto& c : cases) {
    TunnelHarness harness(BuildKind::systemExtension);
    harness.store.behaviour().startSequence.clear();  // a provider that never leaves "disconnected"
    if (c.lastErrorFile) {
      ASSERT_TRUE(harness.appGroup.containerPath(provider_contract::kAppGroupIdentifier));
      std::ofstream(harness.lastErrorFile()) << *c.lastErrorFile;
    }
    TimePoint before = harness.loop.now();
    auto error = harness.start();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is("zoriver", 3));
    EXPECT_EQ(endsOf(error->localizedDescription(), c.expectedEnding.size()), c.expectedEnding);
    EXPECT_EQ(*error->userInfo().find("packagingMode"), Value("systemextension"));
    EXPECT_EQ(*error->userInfo().find("entitlementMode"), Value("packet-tunnel-provider-systemextension"));
    EXPECT_GE(harness.loop.now() - before, std::chrono::seconds(20));
    EXPECT_LT(harness.loop.now() - before, std::chrono::milliseconds(20300));
  }
}

TEST(VpnTunnelManagerStart, InstallLocationErrorDoesNotStopTheStart) {
  TunnelHarness harness(BuildKind::systemExtension, "/Volumes/BREM VPN/BREM VPN.app");
  ASSERT_FALSE(harness.start());
  EXPECT_TRUE(harness.extensions.submittedRequests().empty());
  EXPECT_EQ(harness.store.savedProfiles().size(), 1u);
}

// Starts a connect that stops at the system extension's activation, which the test answers;
// `outcome` is set when the start ends.
void startWaitingForActivation(TunnelHarness& harness, std::optional<std::optional<HostError>>& outcome) {
  harness.extensions.setScript(SimulatedSystemExtensionManager::Script::manual);
  auto capture = [](Task<void> task, std::optional<std::optional<HostError>>& out) -> Task<void> {
    out = co_await captureHostError(std::move(task));
  };
  spawn(harness.loop, capture(harness.manager.start("[Interface]\n", std::nullopt), outcome));
  harness.loop.runUntilIdle();
}

TEST(VpnTunnelManagerStart, OtherActivationFailuresEndTheStartClassified) {
  TunnelHarness harness(BuildKind::systemExtension);
  std::optional<std::optional<HostError>> outcome;
  startWaitingForActivation(harness, outcome);
  harness.extensions.answerFailed(HostError("OSSystemExtensionErrorDomain", 8, "Invalid NEMachServiceName in Info"));
  ASSERT_TRUE(harness.loop.runUntil([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome);
  EXPECT_TRUE((*outcome)->is(kSystemExtensionErrorDomain, kInvalidMachServiceNameCode));
  EXPECT_TRUE(harness.store.savedProfiles().empty());
}

// Quit and sign-out stop while a connect is still being set up: the start must not reach the
// tunnel after the stop that was meant to end it.
TEST(VpnTunnelManagerStart, AStopDuringAStartEndsTheStartBeforeTheTunnel) {
  TunnelHarness harness(BuildKind::systemExtension);
  std::optional<std::optional<HostError>> outcome;
  startWaitingForActivation(harness, outcome);
  harness.manager.stop();
  harness.extensions.answerFinished();
  ASSERT_TRUE(harness.loop.runUntil([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome);
  EXPECT_TRUE((*outcome)->is(kHostErrorDomain, kStartCancelledCode)) << (*outcome)->localizedDescription();
  harness.loop.fastForwardBy(std::chrono::seconds(5));
  for (const auto& profile : harness.store.savedProfiles()) {
    EXPECT_EQ(harness.store.connection(profile.identifier)->startCount(), 0);
  }
  // Nothing of ours was up, and still the stop went to the machine: a block may outlive profiles.
  EXPECT_GE(harness.store.machineStops(), 1);
}

TEST(VpnTunnelManagerStart, PreflightMessageStopsTheStartBeforeAnyProfileWork) {
  TunnelHarness harness;
  harness.entitlements = SimulatedEntitlements(std::nullopt);
  auto error = harness.start();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is("zoriver.preflight", 4));
  EXPECT_EQ(error->localizedDescription(), kPreflightUnknownEntitlement);
  EXPECT_EQ(*error->userInfo().find("entitlementMode"), Value("unknown"));
  EXPECT_EQ(harness.store.count(SimulatedTunnelProfileStore::Operation::loadAll), 0);
}

TEST(VpnTunnelManagerStart, RefusedStartRequestIsReported) {
  TunnelHarness harness;
  HostError refused("NEVPNErrorDomain", 1, "The VPN configuration is disabled");
  harness.store.behaviour().startError = refused;
  auto error = harness.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, refused);
}

}  // namespace
}  // namespace brem::testing
