#include "client/api/provision_answer_validation.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"

namespace brem {
namespace {

const std::string kKey = "ERERERERERERERERERERERERERERERERERERERERERE=";  // 32 bytes of 0x11

Json goodAnswer() {
  return {{"assignedIp", "10.7.0.2"}, {"endpoint", "198.51.100.7:51820"}, {"serverPublicKey", kKey},
          {"requestedRegion", "us-east1"}, {"resolvedRegion", "us-east1"}};
}

std::string failureOf(const Json& answer, const std::string& region = "us-east1") {
  try {
    (void)readProvisionAnswer(answer, region);
  } catch (const StateError& e) {
    return e.message();
  }
  return "";
}

TEST(ProvisionAnswer, ReadsFieldsWithDefaults) {
  Json answer = goodAnswer();
  answer.erase("requestedRegion");
  answer.erase("resolvedRegion");
  answer["region"] = "us-east1";
  ProvisionedPeer peer = readProvisionAnswer(answer, "us-east1");
  EXPECT_EQ(peer.resolvedRegion, "us-east1");
  EXPECT_EQ(peer.dns, "1.1.1.1");
  EXPECT_EQ(peer.endpoint, "198.51.100.7:51820");
}

TEST(ProvisionAnswer, RefusesSubstitutionMissingAndUnsafeFields) {
  struct Case {
    const char* key;
    Json value;  // null erases the key
    std::string expected;
  };
  const Case cases[] = {
      {"fallbackUsed", true, "Selected region unavailable. Requested us-east1 but backend resolved us-east1."},
      {"resolvedRegion", "europe-west3", "Selected region unavailable. Requested us-east1 but backend resolved europe-west3."},
      // A blank answer value stands for the request.
      {"resolvedRegion", "  ", ""},
      {"assignedIp", nullptr, "Provision response missing fields"},
      {"serverPublicKey", "", "Provision response missing fields"},
      {"assignedIp", "10.7.0.2/32", "Provision response has an invalid assignedIp: \"10.7.0.2/32\""},
      {"assignedIp", "10.7.0.2\nPostUp = id", "Provision response has an invalid assignedIp: \"10.7.0.2\\x0aPostUp = id\""},
      {"endpoint", "198.51.100.7:51820\n[Peer]", "Provision response has an invalid endpoint: \"198.51.100.7:51820\\x0a[Peer]\""},
      {"endpoint", "198.51.100.7", "Provision response has an invalid endpoint: \"198.51.100.7\""},
      {"serverPublicKey", "short=", "Provision response has an invalid serverPublicKey: \"short=\""},
      {"dns", "1.1.1.1, 8.8.8.8", "Provision response has an invalid dns: \"1.1.1.1, 8.8.8.8\""},
      {"dns", 5, "Provision response has an invalid dns: \"5\""},
  };
  for (const Case& c : cases) {
    Json answer = goodAnswer();
    if (c.value.is_null()) {
      answer.erase(c.key);
    } else {
      answer[c.key] = c.value;
    }
    EXPECT_EQ(failureOf(answer), c.expected) << c.key << " = " << c.value.dump();
  }
}

TEST(ProvisionAnswer, FieldChecks) {
  for (const char* ok : {"10.0.0.1", "255.255.255.255"}) EXPECT_TRUE(isIpv4Address(ok)) << ok;
  for (const char* bad : {"", "10.0.0", "10.0.0.01", "256.1.1.1", " 10.0.0.1", "::1"}) EXPECT_FALSE(isIpv4Address(bad)) << bad;
  EXPECT_TRUE(isIpAddress("2606:4700:4700::1111"));
  for (const char* ok : {"198.51.100.7:51820", "vpn-1.example.com:1", "[2001:db8::1]:65535"}) {
    EXPECT_TRUE(isPeerEndpoint(ok)) << ok;
  }
  for (const char* bad : {"host:0", "host:65536", "host:", ":51820", "-bad.example:1", "a_b:1", "[2001:db8::1]51820",
                          "2001:db8::1:51820", "999.1.1.1:1", "host:51820 ", "host:051820"}) {
    EXPECT_FALSE(isPeerEndpoint(bad)) << bad;
  }
  EXPECT_TRUE(isWireGuardKey(kKey));
  // The same length, but the last character carries bits no 32-byte key has.
  EXPECT_FALSE(isWireGuardKey("ERERERERERERERERERERERERERERERERERERERERERF="));
  EXPECT_FALSE(isWireGuardKey("ERERERERERERERERERERERERERERERERERERERERER-="));
}

}  // namespace
}  // namespace brem
