// The service's state machine driven end to end without root: a scripted engine, a recording
// firewall and network, and a clock the test moves.
#include "provider/tunnel_service.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/provider/service_fakes.h"
#include "tests/support/temp_dir.h"

namespace brem::tunneld {
namespace {

constexpr const char* kConfig =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.64.0.7/32\n"
    "DNS = 10.64.0.1\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";
constexpr std::int64_t kT0 = 1'700'000'000;

class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = makeService(); }

  std::unique_ptr<TunnelService> makeService() {
    ServiceSettings settings;
    settings.stateFile = dir_.path() / "tunneld.state";
    settings.limits = SessionLimits{20, 180, 60};
    return std::make_unique<TunnelService>(settings, std::make_unique<fakes::ScriptedEngine>(peer_),
                                           [now = now_] { return *now; },
                                           std::make_unique<fakes::RecordingFirewall>(firewall_),
                                           std::make_unique<fakes::RecordingNetwork>());
  }

  protocol::Answer start(bool killSwitch, uid_t uid = 1000) {
    protocol::StartRequest request;
    request.wgQuickConfig = kConfig;
    request.uid = uid;
    request.killSwitch = killSwitch;
    return service_->handle(request, uid);
  }
  // Moves the clock and lets the service look at the engine.
  void at(std::int64_t seconds) {
    *now_ = kT0 + seconds;
    service_->tick();
  }
  std::string field(const char* key, uid_t uid = 1000) {
    protocol::Answer status = service_->statusAnswer(uid);
    const std::string* value = status.fields.find(key);
    return value ? *value : "(none)";
  }

  ::brem::testing::TempDir dir_;
  std::shared_ptr<std::int64_t> now_ = std::make_shared<std::int64_t>(kT0);
  std::shared_ptr<fakes::ScriptedPeer> peer_ = std::make_shared<fakes::ScriptedPeer>();
  std::shared_ptr<fakes::RecordingFirewall::Log> firewall_ = std::make_shared<fakes::RecordingFirewall::Log>();
  std::unique_ptr<TunnelService> service_;
};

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
