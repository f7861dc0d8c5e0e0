#include <gtest/gtest.h>

#include "tests/host/support/tunnel_harness.h"

namespace brem::testing {
namespace {

TEST(VpnTunnelManagerStatus, DetailedStatusWithoutProfile) {
  TunnelHarness harness;
  auto record = harness.run(harness.manager.statusDetailed());
  ASSERT_TRUE(record.ok());
  ValueMap expected{{"statusRaw", 0},
                    {"runtimeConfigPresent", false},
                    {"packagingMode", "appex"},
                    {"entitlementMode", "packet-tunnel-provider"},
                    {"preflightError", Value()},
                    {"blocking", false},
                    {"cause", Value()}};
  EXPECT_EQ(record.value->toValue(), expected);
}

// Whether the firewall blocks and why come from the profile's session, or from the machine
// when no profile of ours is left (a block outlives a reset).
TEST(VpnTunnelManagerStatus, BlockingAndItsCauseComeFromTheSessionOrTheMachine) {
  const std::string cause = "The server stopped answering: no handshake with 192.0.2.1:51820 for 60 s.";
  {
    TunnelHarness harness;
    harness.store.setMachineCondition({true, cause});
    auto record = harness.run(harness.manager.statusDetailed());
    ASSERT_TRUE(record.ok());
    EXPECT_TRUE(record.value->blocking);
    EXPECT_EQ(record.value->cause, cause);
    harness.manager.stop();
    harness.loop.fastForwardBy(std::chrono::seconds(1));
    EXPECT_EQ(harness.store.machineStops(), 1);
    EXPECT_FALSE(harness.run(harness.manager.statusDetailed()).value->blocking);
  }
  {
    TunnelHarness harness;
    std::string id = harness.addOwnProfile(TunnelStatus::disconnected);
    harness.store.connection(id)->setCondition({true, cause});
    auto record = harness.run(harness.manager.statusDetailed());
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record.value->statusRaw, 1);
    EXPECT_TRUE(record.value->blocking);
    EXPECT_EQ(record.value->cause, cause);
    EXPECT_EQ(*record.value->toValue().find("cause")->asString(), cause);
  }
}

TEST(VpnTunnelManagerStatus, DetailedStatusAsksTheProviderOnlyWhileUp) {
  struct Case {
    TunnelStatus status;
    std::optional<std::string> reply;
    bool asked;
    bool present;
  };
  const Case cases[] = {
      {TunnelStatus::disconnected, std::string("listen_port=1\n"), false, false},
      {TunnelStatus::connected, std::string("listen_port=1\n"), true, true},
      {TunnelStatus::reasserting, std::string(" \n\t"), true, false},
      {TunnelStatus::connected, std::string("\xC3\x28"), true, false},
      {TunnelStatus::connecting, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.status));
    TunnelHarness harness;
    std::string id = harness.addOwnProfile(c.status);
    harness.store.connection(id)->behaviour().providerReply = c.reply;
    auto record = harness.run(harness.manager.statusDetailed());
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record.value->statusRaw, rawValue(c.status));
    EXPECT_EQ(record.value->runtimeConfigPresent, c.present);
    const auto& sent = harness.store.connection(id)->providerMessages();
    EXPECT_EQ(sent.size(), c.asked ? 1u : 0u);
    if (!sent.empty()) {
      EXPECT_EQ(sent.front(), ByteBuffer{0x00});
    }
  }
}

TEST(VpnTunnelManagerStatus, StatusAndRuntimeConfigurationFollowTheStartedTunnel) {
  TunnelHarness harness;
  ASSERT_FALSE(harness.start());
  harness.loop.fastForwardBy(std::chrono::seconds(1));
  EXPECT_EQ(*harness.run(harness.manager.status()).value, rawValue(TunnelStatus::connected));
  auto text = harness.run(harness.manager.runtimeConfiguration());
  ASSERT_TRUE(text.value && *text.value);
  EXPECT_EQ(**text.value, "protocol_version=1\nlisten_port=51820\n");

  harness.manager.stop();
  harness.loop.fastForwardBy(std::chrono::seconds(1));
  EXPECT_EQ(*harness.run(harness.manager.status()).value, rawValue(TunnelStatus::disconnected));
}

TEST(VpnTunnelManagerStatus, ResetProfileWithNoneRemovesNothing) {
  TunnelHarness harness;
  EXPECT_FALSE(harness.runVoid(harness.manager.resetProfile()));
  EXPECT_EQ(harness.store.count(SimulatedTunnelProfileStore::Operation::remove), 0);
}

TEST(VpnTunnelManagerStatus, ResetProfileStopsAndRemovesOwnProfilesOnly) {
  TunnelHarness harness;
  std::string own = harness.addOwnProfile(TunnelStatus::connected);
  TunnelProfile foreign;
  foreign.localizedDescription = "Office VPN";
  harness.store.addSavedProfile(foreign);
  auto ownConnection = harness.store.connection(own);
  EXPECT_FALSE(harness.runVoid(harness.manager.resetProfile()));
  EXPECT_EQ(ownConnection->stopCount(), 1);
  auto saved = harness.store.savedProfiles();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].localizedDescription, "Office VPN");
}

TEST(VpnTunnelManagerStatus, StopAndWait) {
  {
    TunnelHarness harness;
    TimePoint before = harness.loop.now();
    EXPECT_FALSE(harness.runVoid(harness.manager.stopAndWait(std::chrono::seconds(3))));
    EXPECT_LT(harness.loop.now() - before, std::chrono::milliseconds(150));
  }
  {
    TunnelHarness harness;
    std::string id = harness.addOwnProfile(TunnelStatus::connected);
    harness.store.connection(id)->behaviour().stopSequence.clear();  // a tunnel that never stops
    TimePoint before = harness.loop.now();
    EXPECT_FALSE(harness.runVoid(harness.manager.stopAndWait(std::chrono::seconds(2))));
    EXPECT_GE(harness.loop.now() - before, std::chrono::seconds(2));
    EXPECT_LT(harness.loop.now() - before, std::chrono::milliseconds(2200));
  }
  {
    TunnelHarness harness;
    harness.addOwnProfile(TunnelStatus::connected);
    TimePoint before = harness.loop.now();
    EXPECT_FALSE(harness.runVoid(harness.manager.stopAndWait(std::chrono::seconds(3))));
    EXPECT_LT(harness.loop.now() - before, std::chrono::milliseconds(500));
  }
}

}  // namespace
}  // namespace brem::testing
