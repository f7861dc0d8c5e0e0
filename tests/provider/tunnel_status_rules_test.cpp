/*
 * Checks the rules that turn one observation of a session into at most one event, together with
 * the failure texts and the parsing of the engine's status. look() builds an observation with a
 * fixed start and fixed counters, a test changes the fields it cares about, and kindOf() passes it
 * to sessionEvent(). Time is just a number in the observation, so each limit can be hit to the
 * second without waiting.
 */
#include "provider/tunnel_status_rules.h"

#include <gtest/gtest.h>

namespace brem::tunneld {
namespace {

// Far enough above zero that kStart - 600 is still a real handshake time, distinct from the 0 of a
// peer that has had none.
constexpr std::int64_t kStart = 1'000'000;

SessionObservation look(TunnelState state, std::int64_t lastHandshake, std::int64_t now) {
  SessionObservation observation;
  observation.state = state;
  // The members are last handshake, received bytes and sent bytes; the 148 sent is what the stale
  // test uses as its baseline.
  observation.peer = PeerState{lastHandshake, 92, 148};
  observation.startedAt = kStart;
  observation.now = now;
  observation.endpoint = "192.0.2.1:51820";
  return observation;
}

// The limits are 20 s to connect, 180 s until a handshake is stale and 60 s of reconnecting. The
// explicit std::optional gives both branches of the conditional a common type.
std::optional<EventKind> kindOf(const SessionObservation& observation) {
  auto event = sessionEvent(observation, SessionLimits{20, 180, 60});
  return event ? std::optional(event->kind) : std::nullopt;
}

TEST(TunnelStatusRulesTest, ConnectingEndsWithAHandshakeOfThisStartOrTheDeadline) {
  struct Case {
    std::int64_t lastHandshake;
    std::int64_t now;
    std::optional<EventKind> expected;
  };
  // The deadline counts from startedAt and is inclusive: 19 s yields nothing, 20 s yields
  // startDeadline.
  const std::vector<Case> cases = {
      {0, kStart, std::nullopt},
      {0, kStart + 19, std::nullopt},
      {0, kStart + 20, EventKind::startDeadline},
      {kStart - 600, kStart + 5, std::nullopt},  // left from an earlier session
      {kStart + 1, kStart + 1, EventKind::firstHandshake},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(kindOf(look(TunnelState::connecting, testCase.lastHandshake, testCase.now)), testCase.expected)
        << testCase.lastHandshake << " " << testCase.now;
  }
}

TEST(TunnelStatusRulesTest, StaleOnlyWhilePacketsGoUnanswered) {
  // The handshake is 181 s old, one second past the limit, so from here the sent counter alone
  // decides.
  auto connected = look(TunnelState::connected, kStart, kStart + 181);
  // Past the reject time but idle: nothing was sent since, so nothing is wrong.
  connected.txWhenStale = 148;
  EXPECT_EQ(kindOf(connected), std::nullopt);
  // Packets (keepalives, handshake initiations) went out with no handshake back.
  connected.peer.txBytes = 148 + 32;
  EXPECT_EQ(kindOf(connected), EventKind::handshakeStale);
  // Within the reject time the counter means nothing.
  auto fresh = look(TunnelState::connected, kStart, kStart + 180);
  // At exactly 180 s the limit is not yet passed. With a baseline of 0 the 148 sent bytes would
  // count as unanswered, so only the age holds the event back.
  fresh.txWhenStale = 0;
  EXPECT_EQ(kindOf(fresh), std::nullopt);
  // A relay that reconnects is the other way to lose the path.
  fresh.relayReconnecting = true;
  fresh.relayEndpoint = "198.51.100.7:443";
  EXPECT_EQ(kindOf(fresh), EventKind::relayLost);
}

TEST(TunnelStatusRulesTest, ReconnectingComesBackOrFailsAfterItsDeadline) {
  auto back = look(TunnelState::reconnecting, kStart + 300, kStart + 301);
  back.reconnectingSince = kStart + 250;
  EXPECT_EQ(kindOf(back), EventKind::handshakeBack);

  auto waiting = look(TunnelState::reconnecting, kStart, kStart + 200);
  waiting.reconnectingSince = kStart + 190;
  EXPECT_EQ(kindOf(waiting), std::nullopt);
  // Reconnecting began at +190, so +250 is exactly its 60 s limit. The message says 250 s because
  // it counts from the last handshake at kStart.
  waiting.now = kStart + 250;
  auto event = sessionEvent(waiting, SessionLimits{20, 180, 60});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, EventKind::reconnectDeadline);
  EXPECT_EQ(event->cause, "The server stopped answering: no handshake with 192.0.2.1:51820 for 250 s.");

  // Handshakes back but the relay still down: not yet connected.
  auto relay = look(TunnelState::reconnecting, kStart + 300, kStart + 301);
  relay.relayEndpoint = "198.51.100.7:443";
  relay.relayReconnecting = true;
  relay.relayProblem = "connection refused";
  // 101 s of reconnecting is over the limit, even though the handshake is only 1 s old.
  relay.reconnectingSince = kStart + 200;
  event = sessionEvent(relay, SessionLimits{20, 180, 60});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, EventKind::reconnectDeadline);
  EXPECT_NE(event->cause.find("198.51.100.7:443 could not be reached again (connection refused)"), std::string::npos);
  // Only the relay flag changes; the recovery wins although the deadline has passed.
  relay.relayReconnecting = false;
  EXPECT_EQ(kindOf(relay), EventKind::relayBack);
}

TEST(TunnelStatusRulesTest, FailureReasonSaysHowFarTheHandshakeGot) {
  // The numbers are last handshake, received and sent. Nothing sent means unreachable, 148 sent
  // with nothing received means unanswered, and 92 received without a handshake points at the
  // keys.
  EXPECT_NE(handshakeFailureReason({0, 0, 0}, "192.0.2.1:51820", 20).find("endpoint unreachable"), std::string::npos);
  EXPECT_NE(handshakeFailureReason({0, 0, 148}, "192.0.2.1:51820", 20).find("not answered"), std::string::npos);
  std::string mismatch = handshakeFailureReason({0, 92, 148}, "192.0.2.1:51820", 20);
  EXPECT_NE(mismatch.find("pre-shared key"), std::string::npos);
  EXPECT_NE(mismatch.find("192.0.2.1:51820 within 20 s"), std::string::npos);
}

TEST(TunnelStatusRulesTest, RuntimeConfigurationNeverCarriesKeys) {
  std::string uapi =
      "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\nlisten_port=40000\n"
      "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
      "preshared_key=188515093e952f5f22e865cef3012e72f8b5f0b598ac0309d5dacce3b70fcf52\n"
      "endpoint=192.0.2.1:51820\nlast_handshake_time_sec=1700000000\nrx_bytes=92\ntx_bytes=148\nerrno=0\n";
  std::string redacted = redactedRuntimeConfiguration(uapi);
  EXPECT_EQ(redacted.find("private_key"), std::string::npos);
  EXPECT_EQ(redacted.find("preshared_key"), std::string::npos);
  EXPECT_EQ(redacted.find("errno"), std::string::npos);
  // The public key must survive, so redaction cannot simply drop every line that has "key" in its
  // name.
  EXPECT_NE(redacted.find("public_key=b859"), std::string::npos);
  PeerState peer = peerStateFromUapi(uapi);
  EXPECT_EQ(peer.lastHandshakeSeconds, 1700000000);
  EXPECT_EQ(peer.rxBytes, 92u);
  EXPECT_EQ(peer.txBytes, 148u);
}

}  // namespace
}  // namespace brem::tunneld
