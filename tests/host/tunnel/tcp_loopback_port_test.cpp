#include "host/tunnel/tcp_loopback_port.h"

#include <gtest/gtest.h>

#include "tests/host/support/tunnel_harness.h"

namespace brem::testing {
namespace {

TEST(TcpLoopbackPort, RewritesOnlyTheLoopbackEndpointLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"indented, spaces around =", "[Peer]\n   Endpoint  =  127.0.0.1:51821\nAllowedIPs = 0.0.0.0/0\n",
       "[Peer]\nEndpoint = 127.0.0.1:40000\nAllowedIPs = 0.0.0.0/0\n"},
      {"blank line before absorbed", "PublicKey = k\n\nEndpoint = 127.0.0.1:1\nAllowedIPs = ::/0",
       "PublicKey = k\nEndpoint = 127.0.0.1:40000\nAllowedIPs = ::/0"},
      {"blank line after absorbed", "Endpoint = 127.0.0.1:1\n\n[Peer]\n", "Endpoint = 127.0.0.1:40000\n[Peer]\n"},
      {"last line with final line break", "[Peer]\nEndpoint=127.0.0.1:9\n", "[Peer]\nEndpoint = 127.0.0.1:40000"},
      {"public address untouched", "Endpoint = 203.0.113.5:51820\n", "Endpoint = 203.0.113.5:51820\n"},
      {"trailing text keeps the line", "Endpoint = 127.0.0.1:1 # relay\n", "Endpoint = 127.0.0.1:1 # relay\n"},
      {"no port", "Endpoint = 127.0.0.1:\n", "Endpoint = 127.0.0.1:\n"},
      {"two peers", "Endpoint = 127.0.0.1:1\n[Peer]\nEndpoint = 127.0.0.1:2", 
       "Endpoint = 127.0.0.1:40000\n[Peer]\nEndpoint = 127.0.0.1:40000"},
      {"carriage returns", "[Peer]\r\nEndpoint = 127.0.0.1:5\r\nAllowedIPs = ::/0\r\n",
       "[Peer]\r\nEndpoint = 127.0.0.1:40000\nAllowedIPs = ::/0\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteWgQuickLoopbackEndpointPort(c.text, 40000), c.expected) << c.name;
}

TEST(TcpLoopbackPort, StoredPortValues) {
  struct Case {
    Value stored;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {Value(51820), 51820},  {Value(0), std::nullopt},      {Value(70000), std::nullopt},
      {Value(-1), std::nullopt}, {Value(51820.0), 51820},     {Value(1.5), std::nullopt},
      {Value("51820"), 51820}, {Value(""), std::nullopt},     {Value("0"), std::nullopt},
      {Value("12a"), std::nullopt}, {Value(" 5"), std::nullopt}, {Value(true), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portFromConfigurationValue(c.stored), c.port) << c.stored.toDebugString();
}

TEST(TcpLoopbackPort, AllocatesARealLoopbackPort) {
  auto port = SystemLoopbackPorts().allocateUdpPort();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
}

const char* const kTcpConfig = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = 127.0.0.1:51821\n";

std::optional<std::int64_t> storedPort(const TunnelProfile& profile) {
  const Value* port = profile.providerProtocol->providerConfiguration->find("TransportTcpLocalUdpPort");
  return port && port->isInt() ? std::optional<std::int64_t>(*port->asInt()) : std::nullopt;
}

TEST(TcpLoopbackPort, PortIsKeptForTheSameRelayAndRenewedForAnother) {
  TunnelHarness harness;
  // Port 1 is outside the range the system hands out, so seeing it again means it was reused.
  harness.addOwnProfile(TunnelStatus::disconnected,
                        ValueMap{{"WgQuickConfig", "Endpoint = 127.0.0.1:1"}, {"UID", 0},
                                 {"BREMModeSignature", kAppExtensionSignature},
                                 {"TransportTcpEndpoint", "relay-a.example:443"},
                                 {"TransportTcpLocalUdpPort", 1}});
  ASSERT_FALSE(harness.start(kTcpConfig, std::string("relay-a.example:443")));
  auto saved = harness.store.savedProfiles();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(storedPort(saved[0]), 1);
  EXPECT_EQ(*saved[0].providerProtocol->providerConfiguration->find("WgQuickConfig"),
            Value("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = 127.0.0.1:1"));
  int saves = harness.store.count(SimulatedTunnelProfileStore::Operation::save);

  ASSERT_FALSE(harness.start(kTcpConfig, std::string("relay-a.example:443")));
  EXPECT_EQ(harness.store.count(SimulatedTunnelProfileStore::Operation::save), saves);

  ASSERT_FALSE(harness.start(kTcpConfig, std::string("relay-b.example:443")));
  saved = harness.store.savedProfiles();
  auto renewed = storedPort(saved[0]);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, 1);
  EXPECT_EQ(*saved[0].providerProtocol->providerConfiguration->find("TransportTcpEndpoint"),
            Value("relay-b.example:443"));
}

TEST(TcpLoopbackPort, UdpModeStoresTheTextUnchangedWithoutTransportKeys) {
  TunnelHarness harness;
  ASSERT_FALSE(harness.start(kTcpConfig, std::string("")));
  const ValueMap configuration = *harness.store.savedProfiles()[0].providerProtocol->providerConfiguration;
  EXPECT_EQ(*configuration.find("WgQuickConfig"), Value(kTcpConfig));
  EXPECT_FALSE(configuration.contains("TransportTcpEndpoint"));
  EXPECT_FALSE(configuration.contains("TransportTcpLocalUdpPort"));
}

}  // namespace
}  // namespace brem::testing
