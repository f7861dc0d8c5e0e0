#include "provider/tunnel_status_rules.h"

#include <gtest/gtest.h>

namespace brem::tunneld {
namespace {

TEST(TunnelStatusRulesTest, ConnectedOnlyAfterAHandshakeOfThisStart) {
  constexpr std::int64_t kStart = 1'000'000;
  struct Case {
    std::int64_t lastHandshake;
    std::int64_t now;
    Phase expected;
  };
  const std::vector<Case> cases = {
      {0, kStart, Phase::connecting},
      {0, kStart + 19, Phase::connecting},
      {0, kStart + 20, Phase::failed},
      {kStart - 600, kStart + 5, Phase::connecting},  // left from an earlier session
      {kStart + 1, kStart + 1, Phase::connected},
      {kStart + 1, kStart + 1 + 180, Phase::connected},
      {kStart + 1, kStart + 1 + 181, Phase::reasserting},
      {kStart + 300, kStart + 301, Phase::connected},  // handshakes resumed
  };
  for (const auto& testCase : cases) {
    PeerState peer{testCase.lastHandshake, 0, 0};
    EXPECT_EQ(tunnelPhase(peer, kStart, testCase.now, 20), testCase.expected)
        << testCase.lastHandshake << " " << testCase.now;
  }
}

TEST(TunnelStatusRulesTest, ADroppedRelayTurnsConnectedIntoReasserting) {
  EXPECT_EQ(relayedPhase(Phase::connected, true), Phase::reasserting);
  EXPECT_EQ(relayedPhase(Phase::connected, false), Phase::connected);
  // Before the first handshake the deadline still decides; a failure stays a failure.
  EXPECT_EQ(relayedPhase(Phase::connecting, true), Phase::connecting);
  EXPECT_EQ(relayedPhase(Phase::failed, true), Phase::failed);
}

TEST(TunnelStatusRulesTest, FailureReasonSaysHowFarTheHandshakeGot) {
  EXPECT_NE(handshakeFailureReason({0, 0, 0}, "192.0.2.1:51820", 20).find("endpoint unreachable"), std::string::npos);
  EXPECT_NE(handshakeFailureReason({0, 0, 148}, "192.0.2.1:51820", 20).find("not answered"), std::string::npos);
  std::string mismatch = handshakeFailureReason({0, 92, 148}, "192.0.2.1:51820", 20);
  EXPECT_NE(mismatch.find("pre-shared key"), std::string::npos);
  EXPECT_NE(mismatch.find("192.0.2.1:51820 within 20 s"), std::string::npos);
}

TEST(TunnelStatusRulesTest, RuntimeConfigurationNeverCarriesKeys) {
  std::string uapi =
      "private_key=e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a\nlisten_port=40000\n"
      "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
      "preshared_key=188515093e952f5f22e865cef3012e72f8b5f0b598ac0309d5dacce3b70fcf52\n"
      "endpoint=192.0.2.1:51820\nlast_handshake_time_sec=1700000000\nrx_bytes=92\ntx_bytes=148\nerrno=0\n";
  std::string redacted = redactedRuntimeConfiguration(uapi);
  EXPECT_EQ(redacted.find("private_key"), std::string::npos);
  EXPECT_EQ(redacted.find("preshared_key"), std::string::npos);
  EXPECT_EQ(redacted.find("errno"), std::string::npos);
  EXPECT_NE(redacted.find("public_key=b859"), std::string::npos);
  PeerState peer = peerStateFromUapi(uapi);
  EXPECT_EQ(peer.lastHandshakeSeconds, 1700000000);
  EXPECT_EQ(peer.rxBytes, 92u);
  EXPECT_EQ(peer.txBytes, 148u);
}

}  // namespace
}  // namespace brem::tunneld
