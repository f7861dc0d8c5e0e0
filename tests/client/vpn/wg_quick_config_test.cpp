/*
 * Checks the text built for a WireGuard quick configuration, and the rewriting of a peer endpoint
 * for TCP. The expected lines are written out in full, so a changed order, key name or fixed value
 * fails the comparison.
 */
#include "client/vpn/wg_quick_config.h"

#include <gtest/gtest.h>

#include "tests/support/text_lines.h"

namespace brem {
namespace {

// A missing last line feed is reported with EXPECT, because gtest's ASSERT macros need a function
// that returns void; the lines are returned even then.
std::vector<std::string> linesOf(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the text must end with a line feed";
  return testing::splitLines(text);
}

TEST(WgQuickConfig, LinesInOrderWithThePresharedKeyOnlyWhenGiven) {
  WgQuickValues values{"PRIV", "10.7.0.2", "1.1.1.1", "PUB", std::nullopt};
  const std::vector<std::string> plain = linesOf(buildWgQuick(values, "198.51.100.7:51820"));
  const std::vector<std::string> expected = {
      "[Interface]",     "PrivateKey = PRIV",   "Address = 10.7.0.2/32",  "DNS = 1.1.1.1",
      "MTU = 1280",      "",                    "[Peer]",                 "PublicKey = PUB",
      "Endpoint = 198.51.100.7:51820",          "AllowedIPs = 0.0.0.0/0", "PersistentKeepalive = 25"};
  EXPECT_EQ(plain, expected);

  // The same values with a key added: eleven lines become twelve. The new one stands at index 8,
  // right after PublicKey, and pushes Endpoint to index 9.
  values.presharedKeyB64 = "PSK";
  const std::vector<std::string> withPsk = linesOf(buildWgQuick(values, kLoopbackPeerEndpoint));
  ASSERT_EQ(withPsk.size(), 12u);
  EXPECT_EQ(withPsk[8], "PresharedKey = PSK");
  EXPECT_EQ(withPsk[9], "Endpoint = 127.0.0.1:51821");
  EXPECT_EQ(buildWgQuick(values, "x").find('\r'), std::string::npos);
}

TEST(WgQuickConfig, TcpEndpointKeepsTheHostAndUsesPort443) {
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.7:51820", "198.51.100.7:443"},
      {"vpn.example.com:51820", "vpn.example.com:443"},
      // The IPv6 host keeps its colons and brackets.
      {"[2001:db8::1]:51820", "[2001:db8::1]:443"},
  };
  for (const auto& [endpoint, expected] : cases) EXPECT_EQ(tcpEndpointFor(endpoint), expected) << endpoint;
}

}  // namespace
}  // namespace brem
