/*
 * Checks the parser that turns WireGuard configuration text into a WgConfig: what it accepts, what
 * it refuses and how its errors read. Most tests start from one valid text built by clientText()
 * and change a single thing, so that a refusal can be put down to that change. Accepted texts are
 * compared field by field, while refused ones must throw WgConfigError, whose message is searched
 * for expected wording and for key material that must not be there. The last test calls the key
 * functions directly, without a configuration around them.
 */
#include "provider/wg_config.h"

#include <gtest/gtest.h>

namespace brem::tunneld {
namespace {

// Keys made for these tests only.
constexpr const char* kPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* kPublic = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr const char* kPreshared = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// extraInterface lands at the end of [Interface], just before the [Peer] header, and extraPeer
// ends the whole text. Each extra must bring its own newline, or it runs into what follows it.
std::string clientText(const std::string& extraInterface = "", const std::string& extraPeer = "") {
  return std::string("[Interface]\nPrivateKey = ") + kPrivate +
         "\nAddress = 10.64.0.7/32\nDNS = 10.64.0.1\nMTU = 1280\n" + extraInterface + "\n[Peer]\nPublicKey = " +
         kPublic + "\nPresharedKey = " + kPreshared +
         "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n" + extraPeer;
}

TEST(WgConfigTest, ReadsTheTextTheClientWrites) {
  WgConfig config = parseWgConfig(clientText());
  EXPECT_EQ(wireGuardKeyBase64(config.privateKey), kPrivate);
  EXPECT_EQ(wireGuardKeyBase64(config.peerPublicKey), kPublic);
  ASSERT_TRUE(config.presharedKey);
  EXPECT_EQ(wireGuardKeyBase64(*config.presharedKey), kPreshared);
  ASSERT_EQ(config.addresses.size(), 1u);
  EXPECT_EQ(config.addresses[0].text(), "10.64.0.7/32");
  ASSERT_EQ(config.dns.size(), 1u);
  EXPECT_EQ(config.dns[0].text(), "10.64.0.1");
  EXPECT_EQ(config.mtu, 1280);
  EXPECT_EQ(config.endpoint.text(), "203.0.113.5:51820");
  ASSERT_EQ(config.allowedIps.size(), 1u);
  EXPECT_TRUE(config.allowedIps[0].isDefaultRoute());
  EXPECT_EQ(config.persistentKeepalive, 25);
}

TEST(WgConfigTest, AcceptsTheVariationsWgQuickAccepts) {
  std::string text = std::string("# comment\r\n[interface]\r\nprivatekey=") + kPrivate +
                     "\r\nAddress = 10.0.0.2/32, fd00::2/128\nAddress = 10.0.0.3\n\n[Peer]\nPublicKey = " + kPublic +
                     "  # trailing comment\nEndpoint = [2001:db8::1]:443\nAllowedIPs = 10.0.0.0/8,::/0\n"
                     "PersistentKeepalive = off";
  WgConfig config = parseWgConfig(text);
  ASSERT_EQ(config.addresses.size(), 3u);
  EXPECT_EQ(config.addresses[2].text(), "10.0.0.3/32");
  EXPECT_EQ(config.endpoint.text(), "[2001:db8::1]:443");
  EXPECT_EQ(config.allowedIps.size(), 2u);
  EXPECT_EQ(config.persistentKeepalive, 0);
  EXPECT_FALSE(config.presharedKey);
  EXPECT_FALSE(config.mtu);

  // The host is held without its port, and a name is kept as written instead of being turned into
  // an address.
  EXPECT_EQ(parseWgConfig(clientText()).endpoint.host, "203.0.113.5");
  std::string named = clientText();
  named.replace(named.find("203.0.113.5"), 11, "vpn.example.net");
  EXPECT_EQ(parseWgConfig(named).endpoint.text(), "vpn.example.net:51820");
}

// One line to add to the valid text, on either the interface or the peer side, and a piece of the
// error it must cause; the other side stays empty.
struct Refused {
  std::string extraInterface;
  std::string extraPeer;
  std::string expectedInError;
};

// The base text already sets MTU and PersistentKeepalive, so "MTU = 100" and "PersistentKeepalive
// = 70000" are repeats as well, yet the bad value is what must be reported. The repeated Endpoint
// has a valid value, which leaves the repetition itself as the error.
TEST(WgConfigTest, RefusesWhatTheClientNeverWritesQuotingTheLine) {
  const std::vector<Refused> cases = {
      {"PostUp = touch /tmp/owned\n", "", "\"PostUp = touch /tmp/owned\": this key is not accepted"},
      {"PreUp = id\n", "", "\"PreUp = id\""},
      {"PostDown = id\n", "", "\"PostDown = id\""},
      {"PreDown = id\n", "", "\"PreDown = id\""},
      {"Table = off\n", "", "\"Table = off\""},
      {"SaveConfig = true\n", "", "\"SaveConfig = true\""},
      {"FwMark = 0x1234\n", "", "\"FwMark = 0x1234\""},
      {"ListenPort = 51820\n", "", "\"ListenPort = 51820\""},
      {"Colour = blue\n", "", "\"Colour = blue\": unknown key"},
      {"", "[Peer]\n", "\"[Peer]\": only one [Peer] section"},
      {"", "[Unknown]\n", "\"[Unknown]\": unknown section"},
      {"MTU = 100\n", "", "\"MTU = 100\": MTU is not a number"},
      {"MTU = 1280x\n", "", "\"MTU = 1280x\""},
      {"DNS = resolver.example\n", "", "not an IP address: \"resolver.example\""},
      {"Address = 10.0.0.1/33\n", "", "not an address with prefix length: \"10.0.0.1/33\""},
      {"Address = 10.0.0.1/\n", "", "\"10.0.0.1/\""},
      {"", "AllowedIPs = 0.0.0.0/0; rm -rf /\n", "\"AllowedIPs = 0.0.0.0/0; rm -rf /\""},
      {"", "PersistentKeepalive = 70000\n", "neither 0/off nor 1-65535"},
      {"", "Endpoint = 192.0.2.1:1\n", "the key appears twice"},
      {"just words\n", "", "\"just words\": expected \"Key = Value\""},
      // A key pasted into the wrong place is not repeated into the journal and the last error.
      {std::string("Address = 10.0.0.2/32, ") + kPrivate + "\n", "", "not an address with prefix length"},
      {std::string("DNS = ") + kPrivate + "\n", "", "not an IP address"},
      {"", std::string("AllowedIPs = ") + kPrivate + "\n", "not an address with prefix length"},
  };
  for (const auto& testCase : cases) {
    // The extra peer lines go after the client's own, so a repeated key is the second one.
    try {
      (void)parseWgConfig(clientText(testCase.extraInterface, testCase.extraPeer));
      ADD_FAILURE() << "accepted: " << testCase.extraInterface << testCase.extraPeer;
    } catch (const WgConfigError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find(testCase.expectedInError), std::string::npos) << message;
      EXPECT_NE(message.find("Line "), std::string::npos) << message;
      // Checked for every case, since the base text holds this key too: an error quoting more than
      // the offending line would fail here.
      EXPECT_EQ(message.find(kPrivate), std::string::npos);
    }
  }
}

TEST(WgConfigTest, BadEndpointsAreRefused) {
  for (const char* endpoint : {"203.0.113.5", "203.0.113.5:0", "203.0.113.5:65536", "[2001:db8::1]", "2001:db8::1:443",
                               "[10.0.0.1]:443", "host_name:443", "-x:1 ", ":443", "a..b:443"}) {
    std::string text = clientText();
    text.replace(text.find("203.0.113.5:51820"), 17, endpoint);
    EXPECT_THROW((void)parseWgConfig(text), WgConfigError) << endpoint;
  }
}

TEST(WgConfigTest, KeysNeverAppearInErrors) {
  // A malformed key line, a misspelt key name and a key-shaped value of an unknown key.
  std::string almostKey = std::string(kPrivate).substr(0, 43) + "A";
  // Each line goes into [Interface], so the first is a well-formed key in the wrong section. The
  // second member is the text that must stay out of the error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("PresharedKey = ") + kPreshared + "\n", kPreshared},
      {std::string("PrivateKeyy = ") + kPrivate + "\n", kPrivate},
      {std::string("Secret = ") + kPrivate + "\n", kPrivate},
      {"PrivateKey = " + almostKey + "\n", almostKey},
  };
  for (const auto& [line, secret] : cases) {
    try {
      (void)parseWgConfig(clientText(line));
      ADD_FAILURE() << "accepted";
    } catch (const WgConfigError& error) {
      std::string message = error.what();
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
      // The absence of the secret alone would also hold for an error that says nothing about the
      // value; the marker shows that it was deliberately masked.
      EXPECT_NE(message.find("(hidden)"), std::string::npos) << message;
    }
  }
}

TEST(WgConfigTest, MissingPiecesAndWrongTextAreNamed) {
  EXPECT_THROW((void)parseWgConfig(""), WgConfigError);
  try {
    (void)parseWgConfig(std::string("[Interface]\nPrivateKey = ") + kPrivate + "\n[Peer]\nPublicKey = " + kPublic + "\n");
    ADD_FAILURE();
  } catch (const WgConfigError& error) {
    // The whole message is compared, so the order of the names counts. DNS, MTU, PresharedKey and
    // PersistentKeepalive are absent too but not listed, being optional.
    EXPECT_STREQ(error.what(), "The configuration lacks Address, Endpoint, AllowedIPs");
  }
  // The padding is one long comment line, so only the size can be at fault: the text exceeds the
  // limit by the length of clientText().
  EXPECT_THROW((void)parseWgConfig(clientText() + std::string(WgConfig::kMaximumTextSize, '#')), WgConfigError);
  // The byte 0xff cannot occur in UTF-8, and it is refused even inside a comment.
  EXPECT_THROW((void)parseWgConfig(clientText() + "# \xff\n"), WgConfigError);
  // Here a valid Address line stands before any section header.
  EXPECT_THROW((void)parseWgConfig(std::string("Address = 10.0.0.1/32\n") + clientText()), WgConfigError);
}

TEST(WgConfigTest, KeyTextMustBeCanonicalBase64OfThirtyTwoBytes) {
  EXPECT_TRUE(parseWireGuardKey(kPrivate));
  // Same bytes, but the unused low bits of the last digit set: a second spelling of the key.
  std::string nonCanonical = kPrivate;
  // 43 base64 digits carry 258 bits, two more than the 256 of a key. "k" is 36 (100100) and "n" is
  // 39 (100111), so only those two spare bits change.
  nonCanonical[42] = 'n';
  EXPECT_FALSE(parseWireGuardKey(nonCanonical));
  EXPECT_FALSE(parseWireGuardKey(std::string(kPrivate).substr(0, 43)));
  // With "A" in place of the padding, 44 digits decode to 33 bytes, one too many.
  EXPECT_FALSE(parseWireGuardKey(std::string(kPrivate).substr(0, 43) + "A"));
  EXPECT_FALSE(parseWireGuardKey("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBm!="));
  auto key = parseWireGuardKey(kPublic);
  ASSERT_TRUE(key);
  EXPECT_EQ(wireGuardKeyBase64(*key), kPublic);
  EXPECT_EQ(wireGuardKeyHex(*key).size(), 64u);
}

}  // namespace
}  // namespace brem::tunneld
