// A wake from sleep, driven through the service with a scripted engine and a clock the test
// moves: the engine is configured again and gets a datagram, and the state follows the answer.
#include <gtest/gtest.h>

#include "provider/network_setup.h"
#include "provider/tunnel_service.h"
#include "tests/provider/service_fixture.h"

namespace brem::tunneld {
namespace {

using fixtures::kT0;
const std::string kConfig = fixtures::serviceTestConfig();

class TunnelWakeTest : public fixtures::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceSettings settings = baseSettings();
    settings.wakeHandshakeDeadline = 8;
    service_ = makeService(settings);
  }

  void connect(bool killSwitch) {
    ASSERT_TRUE(start(kConfig, killSwitch).ok());
    peer_->peer = PeerState{kT0 + 1, 500, 700};
    at(1);
    ASSERT_EQ(field("state"), "connected");
  }
  // Sleeps from `from` to `to` (seconds after kT0) and wakes; the engine, configured anew,
  // starts from nothing as a real one does.
  void sleepAndWake(std::int64_t from, std::int64_t to) {
    *now_ = kT0 + from;
    service_->preparingForSleep();
    *now_ = kT0 + to;
    int before = peer_->configured;
    service_->woke();
    if (peer_->configured > before) peer_->peer = PeerState{};
  }
};

TEST_F(TunnelWakeTest, AFreshHandshakeAfterTheWakeKeepsTheTunnelConnected) {
  connect(true);
  sleepAndWake(30, 3000);
  // Asked at once: the engine forgot its session keys and got a datagram for the peer.
  EXPECT_EQ(peer_->configured, 2);
  EXPECT_EQ(*sent_, std::vector<std::string>{"brem0 10.64.0.1"});
  EXPECT_TRUE(service_->isChanging());  // the loop looks often until the answer is in
  at(3001);
  EXPECT_EQ(field("state"), "connected");
  // The counters go on from where they were, not from the new peer's zero.
  EXPECT_EQ(field("rx_bytes"), "500");
  peer_->peer = PeerState{kT0 + 3002, 92, 148};
  at(3002);
  EXPECT_EQ(field("state"), "connected");
  EXPECT_EQ(field("last_handshake_time_sec"), std::to_string(kT0 + 3002));
  EXPECT_EQ(field("rx_bytes"), "592");
  EXPECT_FALSE(service_->isChanging());
  // Long after, with traffic and a handshake the normal rules still apply as before.
  at(3100);
  EXPECT_EQ(field("state"), "connected");
  EXPECT_EQ(firewall_->calls, std::vector<std::string>{"block"});
}

TEST_F(TunnelWakeTest, NoHandshakeWithinTheBoundIsReconnectingWithTheBlockHeldThenAnError) {
  connect(true);
  sleepAndWake(30, 3000);
  at(3007);
  EXPECT_EQ(field("state"), "connected");
  at(3008);
  EXPECT_EQ(field("state"), "reconnecting");
  EXPECT_EQ(field("kill_switch"), "1");
  at(3067);
  EXPECT_EQ(field("state"), "reconnecting");
  at(3068);
  EXPECT_EQ(field("state"), "error");
  EXPECT_EQ(field("blocking"), "1");
  // The kill switch's rules, put in place at the start, were never lifted on the way.
  EXPECT_EQ(firewall_->calls, std::vector<std::string>{"block"});
  ASSERT_TRUE(firewall_->current);
  EXPECT_TRUE(firewall_->current->killSwitch);
}

TEST_F(TunnelWakeTest, ALateHandshakeBringsAWokenTunnelBack) {
  connect(false);
  sleepAndWake(30, 40);  // a short sleep: the old handshake is 39 s old, well within the limit
  at(48);
  ASSERT_EQ(field("state"), "reconnecting");
  // The handshake from before the sleep is younger than the stale limit, yet not fresh.
  at(49);
  EXPECT_EQ(field("state"), "reconnecting");
  peer_->peer = PeerState{kT0 + 50, 92, 148};
  at(50);
  EXPECT_EQ(field("state"), "connected");
}

TEST_F(TunnelWakeTest, AWakeWhileReconnectingCountsTheDeadlineFromTheWake) {
  connect(false);
  at(185);
  peer_->peer.txBytes += 148;
  at(186);
  ASSERT_EQ(field("state"), "reconnecting");
  // Asleep far longer than the reconnect deadline: that time is not the server's silence.
  sleepAndWake(190, 5000);
  EXPECT_EQ(peer_->configured, 2);
  at(5001);
  EXPECT_EQ(field("state"), "reconnecting");
  at(5060);
  EXPECT_EQ(field("state"), "error");
}

// Another network under a running tunnel (Wi-Fi to Ethernet, a new address): the engine is set
// up again, which makes it drop the source address it kept sending from, and asked for a
// handshake; a network that is gone for a moment, or the same one, changes nothing.
TEST_F(TunnelWakeTest, AnotherNetworkSetsTheEngineUpAgainAtOnce) {
  connect(true);
  ASSERT_EQ(peer_->configured, 1);
  at(5);
  EXPECT_EQ(peer_->configured, 1);
  *source_ = "";  // between networks: no route to the server
  at(6);
  EXPECT_EQ(peer_->configured, 1);
  *source_ = "10.1.2.3";
  at(7);
  EXPECT_EQ(peer_->configured, 2);
  EXPECT_EQ(*sent_, std::vector<std::string>{"brem0 10.64.0.1"});
  at(8);
  EXPECT_EQ(peer_->configured, 2);
  *source_ = "192.168.1.20";
  at(9);
  EXPECT_EQ(peer_->configured, 3);
  // Still the same tunnel: connected, the block never lifted.
  EXPECT_EQ(field("state"), "connected");
  EXPECT_EQ(firewall_->calls, std::vector<std::string>{"block"});
}

TEST_F(TunnelWakeTest, AWakeWithoutARunningSessionChangesNothing) {
  service_->woke();
  EXPECT_EQ(field("state"), "disconnected");
  ASSERT_TRUE(start(kConfig, false).ok());
  service_->woke();  // connecting: the start's own deadline rules
  EXPECT_EQ(peer_->configured, 1);
  EXPECT_TRUE(sent_->empty());
}

WgConfig configWith(const std::string& address, const std::string& dns, const std::string& allowed) {
  std::string text = "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = " + address +
                     "\n" + (dns.empty() ? "" : "DNS = " + dns + "\n") +
                     "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 203.0.113.5:51820\n"
                     "AllowedIPs = " +
                     allowed + "\n";
  return parseWgConfig(text);
}

TEST(TunnelProbeDestinationTest, AlwaysAnAddressThePeerTakes) {
  struct Row {
    const char* address;
    const char* dns;
    const char* allowed;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"10.64.0.7/32", "10.64.0.1", "0.0.0.0/0", "10.64.0.1"},
      // A DNS server outside the tunnel would not make WireGuard send anything.
      {"10.64.0.7/32", "1.1.1.1", "10.64.0.0/16", "10.64.0.1"},
      {"10.64.0.7/32", "", "10.64.0.0/16, 192.168.5.0/24", "10.64.0.1"},
      {"10.64.0.1/32", "", "10.64.0.0/16, 192.168.5.0/24", "192.168.5.1"},
      {"10.64.0.7/32", "", "172.16.9.4/32", "172.16.9.4"},
      // A full tunnel without DNS: a neighbour of ours inside it, never ourselves.
      {"10.98.0.2/32", "", "0.0.0.0/0", "10.98.0.1"},
      {"10.98.0.1/24", "", "0.0.0.0/0", "10.98.0.2"},
      {"fd00:64::7/128", "", "::/0", "fd00:64::1"},
      {"10.64.0.7/32", "", "::/0", "(none)"},
  };
  for (const auto& row : rows) {
    std::optional<IpAddress> destination = tunnelProbeDestination(configWith(row.address, row.dns, row.allowed));
    EXPECT_EQ(destination ? destination->text() : "(none)", row.expected) << row.address << " " << row.allowed;
  }
}

}  // namespace
}  // namespace brem::tunneld
