// The relay of brem-tunneld over real loopback sockets (no root: no firewall mark): a UDP
// socket stands in for the engine, a TCP listener for the relay peer.
#include "provider/tcp_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "engine/relay_frames.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_sockets.h"
#include "tests/support/relay_stream.h"
#include "tests/support/wireguard_datagrams.h"

namespace brem::tunneld {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using testing::boundLoopbackSocket;
using testing::eventually;
using testing::localPort;
using testing::loopbackAddress;
using testing::readable;
using testing::transportDatagram;

class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = boundLoopbackSocket(SOCK_STREAM);
    ASSERT_EQ(listen(listener_, 4), 0);
    engine_ = boundLoopbackSocket(SOCK_DGRAM);
    // The port the relay will take: free a moment ago, as the host's allocation works.
    int probe = boundLoopbackSocket(SOCK_DGRAM);
    relayPort_ = localPort(probe);
    close(probe);
  }
  void TearDown() override {
    relay_.reset();
    for (int fd : {listener_, engine_, peer_}) {
      if (fd >= 0) close(fd);
    }
  }

  void startRelay(std::uint16_t endpointPort, std::optional<std::uint16_t> enginePort = std::nullopt) {
    TcpRelaySettings settings;
    settings.endpoint = *relay::parseRelayEndpoint("127.0.0.1:" + std::to_string(endpointPort));
    settings.localUdpPort = relayPort_;
    settings.firstRetry = 10ms;
    settings.longestRetry = 40ms;
    relay_ = std::make_unique<TcpRelay>(settings);
    relay_->start(enginePort.value_or(localPort(engine_)));
  }

  void acceptPeer() {
    ASSERT_TRUE(readable(listener_, 5000ms));
    if (peer_ >= 0) close(peer_);
    peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer_, 0);
  }

  void engineSends(int from, const Bytes& datagram) {
    sockaddr_in to = loopbackAddress(relayPort_);
    ASSERT_EQ(sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  // Reads frames from the peer's end until `count` datagrams arrived or nothing more comes.
  std::vector<Bytes> peerReceives(std::size_t count) { return testing::framesFrom(peer_, count); }

  int listener_ = -1;
  int engine_ = -1;
  int peer_ = -1;
  std::uint16_t relayPort_ = 0;
  std::unique_ptr<TcpRelay> relay_;
};

TEST_F(TcpRelayTest, CarriesDatagramsBothWaysAndOnlyTheEnginesOwn) {
  startRelay(localPort(listener_));
  acceptPeer();
  ASSERT_TRUE(eventually([&] { return relay_->state() == RelayState::connected; }));

  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < 200; ++i) {
    sent.push_back(transportDatagram(32 + (i * 37) % 1400, static_cast<std::uint8_t>(i)));
  }
  // Another local program cannot slip datagrams into the tunnel's stream: not from another
  // port, nor from another loopback address on the engine's own port.
  int stranger = boundLoopbackSocket(SOCK_DGRAM);
  engineSends(stranger, transportDatagram(64, 0xee));
  close(stranger);
  int twin = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in twinAddress = loopbackAddress(localPort(engine_));
  twinAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  ASSERT_EQ(bind(twin, reinterpret_cast<sockaddr*>(&twinAddress), sizeof twinAddress), 0);
  engineSends(twin, transportDatagram(64, 0xef));
  close(twin);
  for (const auto& datagram : sent) engineSends(engine_, datagram);
  EXPECT_EQ(peerReceives(sent.size()), sent);

  // Answers, written as one burst, arrive at the engine's port one datagram each.
  relay::FrameQueue answers;
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(answers.append(transportDatagram(100 + i, 0x55)));
  auto bytes = answers.front();
  ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  for (std::size_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(readable(engine_, 2000ms)) << i;
    Bytes buffer(2000);
    ssize_t n = recv(engine_, buffer.data(), buffer.size(), 0);
    buffer.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(buffer, transportDatagram(100 + i, 0x55));
  }
}

// Until the engine's port is known no local program may use the relay, whatever it sends.
TEST_F(TcpRelayTest, NothingPassesWhileTheEnginesPortIsUnknown) {
  startRelay(localPort(listener_), 0);
  acceptPeer();
  ASSERT_TRUE(eventually([&] { return relay_->state() == RelayState::connected; }));
  engineSends(engine_, transportDatagram(64, 0x11));
  EXPECT_TRUE(peerReceives(1).empty());
}

TEST_F(TcpRelayTest, ADroppedConnectionReconnectsAndBadFramesEndItWithAReason) {
  startRelay(localPort(listener_));
  acceptPeer();
  ASSERT_TRUE(eventually([&] { return relay_->state() == RelayState::connected; }));

  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(eventually([&] { return relay_->state() == RelayState::reconnecting; }));
  EXPECT_NE(relay_->lastProblem().find("closed the connection"), std::string::npos) << relay_->lastProblem();
  // A datagram sent while the connection is down waits for the next one rather than being lost.
  engineSends(engine_, transportDatagram(48, 1));
  acceptPeer();
  ASSERT_TRUE(eventually([&] { return relay_->state() == RelayState::connected; }));
  EXPECT_EQ(peerReceives(1), std::vector<Bytes>{transportDatagram(48, 1)});

  const Bytes huge = {0xff, 0xff, 4, 0, 0, 0};
  ASSERT_EQ(send(peer_, huge.data(), huge.size(), 0), 6);
  ASSERT_TRUE(eventually([&] { return relay_->state() == RelayState::reconnecting; }));
  EXPECT_NE(relay_->lastProblem().find("65535, above the largest datagram"), std::string::npos) << relay_->lastProblem();
  acceptPeer();
  EXPECT_TRUE(eventually([&] { return relay_->state() == RelayState::connected; }));
}

TEST_F(TcpRelayTest, AnUnreachableRelayStaysConnectingWithTheReasonAndATakenPortIsRefused) {
  std::uint16_t closedPort = localPort(listener_);
  close(listener_);
  listener_ = -1;
  startRelay(closedPort);
  ASSERT_TRUE(eventually([&] { return !relay_->lastProblem().empty(); }));
  EXPECT_EQ(relay_->state(), RelayState::connecting);
  EXPECT_FALSE(relay_->everConnected());
  EXPECT_NE(relay_->lastProblem().find("Connection refused"), std::string::npos) << relay_->lastProblem();

  TcpRelaySettings settings;
  settings.endpoint = *relay::parseRelayEndpoint("127.0.0.1:1");
  settings.localUdpPort = relayPort_;  // held by the relay above
  EXPECT_THROW(TcpRelay{settings}, std::runtime_error);
}

}  // namespace
}  // namespace brem::tunneld
