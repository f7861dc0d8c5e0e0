// The WireGuard server mode's peer bookkeeping, against a recording stand-in for the engine:
// addresses from the pool, one peer per device, key replacement, expiry, the wrong-key aid.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "devservice/wg_server.h"

namespace brem::devservice {
namespace {

// One engine operation in the order it was made. A "remove" entry leaves presharedKey and
// allowedIp empty, so only op and publicKey mean anything there.
struct Call {
  std::string op;  // "set" or "remove"
  crypto::Bytes publicKey;
  std::optional<crypto::SecretBytes> presharedKey;
  std::string allowedIp;
};

// Appends to a vector it does not own, so the log stays readable in the fixture while the server
// holds the control object itself.
class RecordingControl : public WireGuardControl {
 public:
  explicit RecordingControl(std::vector<Call>& calls) : calls_(calls) {}
  void setPeer(const crypto::Bytes& publicKey, const crypto::SecretBytes* presharedKey,
               const std::string& allowedIp) override {
    // The key is copied out of the pointer, and null becomes nullopt, so a test can tell "no
    // pre-shared key" from any key value.
    calls_.push_back({"set", publicKey, presharedKey ? std::optional(*presharedKey) : std::nullopt, allowedIp});
  }
  void removePeer(const crypto::Bytes& publicKey) override { calls_.push_back({"remove", publicKey, {}, {}}); }

 private:
  std::vector<Call>& calls_;
};

crypto::Bytes key(std::uint8_t fill) { return crypto::Bytes(32, fill); }

class WireGuardServerTest : public ::testing::Test {
 protected:
  // Both callbacks capture the fixture: the first hands the server a control that logs into
  // calls_, the second reads now_ afresh each time it is called. The tests keep the server in a
  // local variable, so it is gone before these members are.
  std::unique_ptr<WireGuardServer> make(const std::string& pool, bool wrongPsk = false) {
    WireGuardServerSettings settings;
    settings.interfaceName = "test0";
    settings.pool = pool;
    settings.peerLifetimeSeconds = 100;
    settings.wrongPresharedKey = wrongPsk;
    return std::make_unique<WireGuardServer>(
        settings,
        [this](const crypto::SecretBytes& privateKey, const AddressPool&) {
          EXPECT_EQ(privateKey.size(), 32u);
          return std::make_unique<RecordingControl>(calls_);
        },
        [this] { return now_; });
  }

  std::vector<Call> calls_;
  // Stands in for the clock. Tests advance it by hand, in the same unit as peerLifetimeSeconds.
  std::int64_t now_ = 1000;
};

// In a /24 the server takes .1 and peers run from .2 to .254, which leaves out .0 and .255.
TEST(AddressPoolTest, AcceptsIpv4NetworksOfUsableSizeOnly) {
  AddressPool pool("10.77.3.9/24");  // host bits are ignored
  EXPECT_EQ(pool.serverAddress(), "10.77.3.1");
  EXPECT_EQ(AddressPool::text(pool.firstPeerHost()), "10.77.3.2");
  EXPECT_EQ(AddressPool::text(pool.lastPeerHost()), "10.77.3.254");
  // Covers a missing, too long, too short or non-numeric prefix, an IPv6 network, an address with
  // three octets and empty text.
  for (const char* bad : {"10.77.3.0", "10.77.3.0/31", "10.77.0.0/15", "fd00::/64", "10.77.3.0/x", "10.77.3/24", ""}) {
    EXPECT_THROW(AddressPool{bad}, std::invalid_argument) << bad;
  }
}

TEST_F(WireGuardServerTest, GivesEachDeviceAnAddressAndTheAgreedKey) {
  auto server = make("10.77.0.0/24");
  crypto::SecretBytes psk(32, 7);
  EXPECT_EQ(server->addPeer("alice", "macos", key(1), &psk), "10.77.0.2");
  EXPECT_EQ(server->addPeer("alice", "macos-smoke", key(2), nullptr), "10.77.0.3");
  EXPECT_EQ(server->addPeer("bob", "macos", key(3), nullptr), "10.77.0.4");
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].op, "set");
  EXPECT_EQ(calls_[0].allowedIp, "10.77.0.2");
  EXPECT_EQ(calls_[0].presharedKey, psk);
  EXPECT_FALSE(calls_[1].presharedKey.has_value());
  EXPECT_EQ(server->serverAddress(), "10.77.0.1");
  EXPECT_EQ(crypto::base64Decode(server->publicKeyBase64()).size(), 32u);
}

TEST_F(WireGuardServerTest, ANewKeyForTheSameDeviceReplacesTheOldPeerAndKeepsItsAddress) {
  auto server = make("10.77.0.0/24");
  ASSERT_EQ(server->addPeer("alice", "macos", key(1), nullptr), "10.77.0.2");
  // Drops the first peer's entry, so index 0 below is the first operation of the replacement.
  calls_.clear();
  EXPECT_EQ(server->addPeer("alice", "macos", key(2), nullptr), "10.77.0.2");
  // The new peer takes the address before the old one goes, so the address is never unrouted.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].op, "set");
  EXPECT_EQ(calls_[0].publicKey, key(2));
  EXPECT_EQ(calls_[1].op, "remove");
  EXPECT_EQ(calls_[1].publicKey, key(1));
  EXPECT_EQ(server->peerCount(), 1u);

  // The same key under another device name moves there; the engine has one peer per key.
  calls_.clear();
  // One "set" and no "remove": the engine knows peers by key, so removing key(2) after setting it
  // would take away the peer just moved.
  EXPECT_EQ(server->addPeer("alice", "laptop", key(2), nullptr), "10.77.0.2");
  EXPECT_EQ(server->peerCount(), 1u);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].op, "set");
}

TEST_F(WireGuardServerTest, PeersExpireAndTheirAddressesComeBack) {
  // Of the four addresses .0 to .3, the server has .1 and the last is left out, so .2 is the only
  // one to give and bob gets nullopt.
  auto server = make("10.77.0.0/30");  // room for one peer
  ASSERT_EQ(server->addPeer("alice", "macos", key(1), nullptr), "10.77.0.2");
  EXPECT_EQ(server->addPeer("bob", "macos", key(2), nullptr), std::nullopt);

  // The first lease runs from 1000 to 1100. Renewing at 1099 moves its end to 1199, so the peer
  // survives the check at 1198 and goes at exactly 1199: a lifetime that has just run out counts
  // as expired.
  now_ += 99;
  ASSERT_EQ(server->addPeer("alice", "macos", key(1), nullptr), "10.77.0.2");  // provisioning again renews
  now_ += 99;
  server->expirePeers();
  EXPECT_EQ(server->peerCount(), 1u);
  now_ += 1;
  calls_.clear();
  server->expirePeers();
  EXPECT_EQ(server->peerCount(), 0u);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].op, "remove");
  EXPECT_EQ(calls_[0].publicKey, key(1));
  EXPECT_EQ(server->addPeer("bob", "macos", key(2), nullptr), "10.77.0.2");
}

TEST_F(WireGuardServerTest, TheWrongKeyAidNeverProgramsTheAgreedKey) {
  auto server = make("10.77.0.0/24", /*wrongPsk=*/true);
  crypto::SecretBytes psk(32, 7);
  server->addPeer("alice", "macos", key(1), &psk);
  server->addPeer("bob", "macos", key(2), nullptr);
  ASSERT_EQ(calls_.size(), 2u);
  // Bob passed no pre-shared key, yet his entry must carry one too, so the aid applies to both
  // kinds of peer.
  for (const Call& call : calls_) {
    ASSERT_TRUE(call.presharedKey.has_value());
    EXPECT_NE(*call.presharedKey, psk);
    EXPECT_NE(*call.presharedKey, crypto::SecretBytes(32, 0));
  }
}

}  // namespace
}  // namespace brem::devservice
