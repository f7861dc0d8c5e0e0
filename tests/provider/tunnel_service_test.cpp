// The service's state machine driven end to end without root: a scripted engine, a recording
// firewall and network, and a clock the test moves.
#include "provider/tunnel_service.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/provider/service_fixture.h"

namespace brem::tunneld {
namespace {

class TunnelServiceTest : public fixtures::ServiceFixture {
 protected:
  void SetUp() override { service_ = makeService(); }

  std::unique_ptr<TunnelService> makeService() { return ServiceFixture::makeService(baseSettings()); }
  protocol::Answer start(bool killSwitch, uid_t uid = 1000) {
    return ServiceFixture::start(fixtures::serviceTestConfig("PersistentKeepalive = 25\n"), killSwitch, uid);
  }
};

using fixtures::kT0;

TEST_F(TunnelServiceTest, ADeadPeerIsReconnectingThenAnErrorThatKeepsTheBlock) {
  ASSERT_TRUE(start(true).ok());
  EXPECT_EQ(field("state"), "connecting");
  EXPECT_EQ(firewall_->calls, std::vector<std::string>{"block"});  // before the interface, and only once

  peer_->peer = PeerState{kT0 + 1, 92, 148};
  at(1);
  EXPECT_EQ(field("state"), "connected");
  EXPECT_EQ(field("status"), "3");
  EXPECT_EQ(field("blocking"), "0");
  EXPECT_EQ(field("handshake_age_sec"), "0");

  // Past the reject time with keepalives unanswered: reconnecting (status 4), never connected.
  at(182);
  EXPECT_EQ(field("state"), "connected");  // the counter has not moved yet: idle, not dead
  peer_->peer.txBytes += 32;
  at(190);
  EXPECT_EQ(field("state"), "reconnecting");
  EXPECT_EQ(field("status"), "4");
  at(249);
  EXPECT_EQ(field("state"), "reconnecting");
  at(250);
  EXPECT_EQ(field("state"), "error");
  EXPECT_EQ(field("status"), "1");
  EXPECT_EQ(field("blocking"), "1");
  EXPECT_EQ(field("cause"), "The server stopped answering: no handshake with 203.0.113.5:51820 for 249 s.");
  EXPECT_EQ(field("interface"), "(none)");  // the session is gone
  ASSERT_TRUE(firewall_->current);
  EXPECT_TRUE(firewall_->current->killSwitch);
  EXPECT_EQ(firewall_->calls, std::vector<std::string>{"block"});  // the same rules held throughout

  // The user's disconnect is the way out.
  ASSERT_TRUE(service_->handle(protocol::StopRequest{}, 1000).ok());
  EXPECT_EQ(field("state"), "disconnected");
  EXPECT_EQ(field("blocking"), "0");
  EXPECT_FALSE(firewall_->current);
}

TEST_F(TunnelServiceTest, AHandshakeThatComesBackEndsReconnecting) {
  ASSERT_TRUE(start(false).ok());
  peer_->peer = PeerState{kT0 + 1, 92, 148};
  at(1);
  at(185);
  peer_->peer.txBytes += 148;
  at(186);
  ASSERT_EQ(field("state"), "reconnecting");
  peer_->peer.lastHandshakeSeconds = kT0 + 200;
  at(200);
  EXPECT_EQ(field("state"), "connected");
}

TEST_F(TunnelServiceTest, FailuresEndInErrorBlockingOnlyWithTheSwitch) {
  struct Case {
    const char* name;
    bool killSwitch;
    std::function<void(fakes::ScriptedPeer&)> breakIt;
    std::int64_t when;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"engine exits", true, [](fakes::ScriptedPeer& peer) { peer.exited = true; }, 5, "The WireGuard engine stopped"},
      {"engine exits", false, [](fakes::ScriptedPeer& peer) { peer.exited = true; }, 5, "The WireGuard engine stopped"},
      {"no handshake", true, [](fakes::ScriptedPeer&) {}, 20, "No handshake with 203.0.113.5:51820 within 20 s"},
      {"no handshake", false, [](fakes::ScriptedPeer&) {}, 20, "No handshake with 203.0.113.5:51820 within 20 s"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.name) + (testCase.killSwitch ? " with the switch" : ""));
    *peer_ = fakes::ScriptedPeer{};
    *now_ = kT0;
    ASSERT_TRUE(start(testCase.killSwitch).ok());
    testCase.breakIt(*peer_);
    at(testCase.when);
    EXPECT_EQ(field("state"), "error");
    EXPECT_EQ(field("blocking"), testCase.killSwitch ? "1" : "0");
    EXPECT_NE(field("cause").find(testCase.cause), std::string::npos) << field("cause");
    EXPECT_EQ(firewall_->current.has_value(), testCase.killSwitch);
    // The cause is also the owner's last error.
    protocol::Answer last = service_->handle(protocol::LastErrorRequest{}, 1000);
    EXPECT_NE(last.fields.joinedLines("last_error").find(testCase.cause), std::string::npos);
    ASSERT_TRUE(service_->handle(protocol::StopRequest{}, 1000).ok());
  }
}

// A start that fails before the firewall step (here: the interface cannot be made) still ends
// blocking with the switch on: the kill switch fails closed.
TEST_F(TunnelServiceTest, AStartThatFailsEarlyFailsClosed) {
  peer_->refuseInterface = true;
  protocol::Answer refused = start(true);
  EXPECT_EQ(refused.errnoValue, EIO);
  EXPECT_EQ(field("state"), "error");
  EXPECT_EQ(field("blocking"), "1");
  ASSERT_TRUE(firewall_->current);
  EXPECT_TRUE(firewall_->current->killSwitch);
}

TEST_F(TunnelServiceTest, AStopCanKeepTheBlockAndEveryChangeMovesTheSequence) {
  ASSERT_TRUE(start(true).ok());
  peer_->peer = PeerState{kT0 + 1, 92, 148};
  at(1);
  std::uint64_t connected = service_->sequence();
  protocol::Answer stopped = service_->handle(protocol::StopRequest{true}, 1000);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped.fields.find("seq"), std::to_string(service_->sequence()));
  EXPECT_GT(service_->sequence(), connected);
  EXPECT_EQ(field("state"), "disconnecting");
  at(2);
  EXPECT_EQ(field("state"), "disconnected");
  EXPECT_EQ(field("blocking"), "1");
  EXPECT_TRUE(firewall_->current);
  // A quiet tick changes nothing.
  std::uint64_t quiet = service_->sequence();
  at(3);
  EXPECT_EQ(service_->sequence(), quiet);

  // A restarted service finds the wish and says it blocks.
  service_->shutdown();
  service_ = makeService();
  service_->restoreLeftovers();
  EXPECT_EQ(field("state"), "disconnected");
  EXPECT_EQ(field("blocking"), "1");
  EXPECT_EQ(field("status"), "1");
}

TEST_F(TunnelServiceTest, AnotherUserSeesOnlyThatTheMachineIsBusy) {
  ASSERT_TRUE(start(false).ok());
  peer_->peer = PeerState{kT0 + 1, 92, 148};
  at(1);
  EXPECT_EQ(field("busy", 1001), "1");
  EXPECT_EQ(field("endpoint", 1001), "(none)");
  EXPECT_EQ(field("state", 1000), "connected");
  EXPECT_EQ(start(false, 1001).errnoValue, EBUSY);
  EXPECT_EQ(service_->handle(protocol::StopRequest{}, 1001).errnoValue, EPERM);
  EXPECT_EQ(field("state", 1000), "connected");
}

// One user's block cannot be lifted or replaced by another (whose start would otherwise swap
// in its own firewall and, failing, remove it); root may.
TEST_F(TunnelServiceTest, ABlockBelongsToTheUserWhoAskedForIt) {
  peer_->refuseInterface = true;
  ASSERT_FALSE(start(true).ok());
  ASSERT_EQ(field("blocking"), "1");
  peer_->refuseInterface = false;

  EXPECT_EQ(start(false, 1001).errnoValue, EPERM);
  EXPECT_EQ(service_->handle(protocol::StopRequest{}, 1001).errnoValue, EPERM);
  EXPECT_EQ(field("busy", 1001), "1");
  EXPECT_EQ(field("blocking", 1001), "1");
  EXPECT_EQ(field("cause", 1001), "(none)");
  ASSERT_TRUE(firewall_->current);
  EXPECT_TRUE(firewall_->current->killSwitch);

  ASSERT_TRUE(service_->handle(protocol::StopRequest{}, 0).ok());
  at(1);
  EXPECT_EQ(field("blocking"), "0");
  EXPECT_TRUE(start(false, 1001).ok());
}

}  // namespace
}  // namespace brem::tunneld
