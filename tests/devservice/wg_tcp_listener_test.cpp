// The service's end of WireGuard over TCP over real loopback sockets: a UDP socket stands in
// for the service's WireGuard engine.
#include "devservice/wg_tcp_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/relay_frames.h"
#include "tests/support/raw_sockets.h"
#include "tests/support/wireguard_datagrams.h"

namespace brem::devservice {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::loopbackAddress;
using testing::transportDatagram;

// How long the service gets to answer or pass a datagram on.
constexpr std::chrono::milliseconds kServed{3000};

class WireGuardTcpListenerTest : public ::testing::Test {
 protected:
  // Binds the engine socket first because the listener's settings need its port. Port 0 lets the
  // system pick a free one, which connectClient reads back. Each test starts the listener itself,
  // so it can change the settings before that.
  void SetUp() override {
    engine_ = testing::boundLoopbackSocket(SOCK_DGRAM);
    ASSERT_GE(engine_, 0);
    settings_.listenAddress = "127.0.0.1";
    settings_.port = 0;
    settings_.wireGuardPort = testing::localPort(engine_);
  }
  void TearDown() override {
    listener_.reset();
    for (int fd : clients_) close(fd);
    close(engine_);
  }

  // Needs a started listener, since it asks it for the port. The descriptor belongs to clients_
  // and is closed in TearDown, so tests must not close it.
  int connectClient() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(listener_->port());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients_.push_back(fd);
    return fd;
  }

  // Puts all the frames into a single send, so the listener has to find the datagram boundaries in
  // the stream itself.
  static void sendFrames(int fd, const std::vector<Bytes>& datagrams) {
    relay::FrameQueue queue;
    for (const auto& datagram : datagrams) ASSERT_TRUE(queue.append(datagram));
    ASSERT_EQ(send(fd, queue.front().data(), queue.size(), MSG_NOSIGNAL), static_cast<ssize_t>(queue.size()));
  }

  // True when the service closed `fd` (end of stream or reset) within a few seconds.
  static bool closedByService(int fd) {
    // End of stream also makes a socket readable, so recv decides: 0 or an error means closed,
    // while a received byte gives false, as does a time-out.
    char byte = 0;
    return testing::readable(fd, kServed) && recv(fd, &byte, 1, 0) <= 0;
  }

  WireGuardTcpSettings settings_;
  int engine_ = -1;
  std::vector<int> clients_;
  std::unique_ptr<WireGuardTcpListener> listener_;
};

TEST_F(WireGuardTcpListenerTest, UnframesToTheEngineAndFramesItsAnswersBack) {
  listener_ = WireGuardTcpListener::start(settings_);
  int client = connectClient();
  std::vector<Bytes> sent = {transportDatagram(32, 1), transportDatagram(1452, 2), transportDatagram(500, 3)};
  sendFrames(client, sent);

  sockaddr_in from{};
  for (const auto& expected : sent) {
    ASSERT_TRUE(testing::readable(engine_, kServed));
    // Larger than the longest datagram sent (1452), so an overlong one would show up as a mismatch
    // instead of being cut to fit.
    Bytes buffer(2000);
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(engine_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // A failed receive returns -1; clamping it to 0 gives an empty buffer that fails the
    // comparison, where the raw cast would ask for an enormous size.
    buffer.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(buffer, expected);
  }
  // The engine answers the address the datagrams came from: the connection's own socket.
  Bytes answer = transportDatagram(92, 7);
  answer[0] = 2;
  ASSERT_EQ(sendto(engine_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 92);
  relay::FrameDecoder decoder;
  std::optional<Bytes> got;
  // TCP may deliver a frame in pieces, so reading goes on until the decoder yields a datagram. A
  // time-out or a closed connection leaves `got` empty, and the comparison below fails.
  while (!got && testing::readable(client, kServed)) {
    auto room = decoder.space();
    ssize_t n = recv(client, room.data(), room.size(), 0);
    if (n <= 0) break;
    decoder.commit(static_cast<std::size_t>(n));
    if (auto datagram = decoder.next()) got = Bytes(datagram->begin(), datagram->end());
  }
  EXPECT_EQ(got, answer);
  EXPECT_EQ(listener_->connectionCount(), 1u);
}

TEST_F(WireGuardTcpListenerTest, ClosesAConnectionThatIsNoWireGuardAndMakesRoomForNewOnes) {
  settings_.maximumConnections = 2;
  listener_ = WireGuardTcpListener::start(settings_);
  int garbage = connectClient();
  const char request[] = "GET / HTTP/1.1\r\n\r\n";
  // Leaves out the string's terminating NUL.
  ASSERT_GT(send(garbage, request, sizeof request - 1, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(closedByService(garbage));

  int oldest = connectClient();
  sendFrames(oldest, {transportDatagram(40, 1)});
  // Waiting here ensures the first connection is being served before the others arrive. The
  // datagram is deliberately left unread, so it is still queued for the loop below.
  ASSERT_TRUE(testing::readable(engine_, kServed));  // served
  int second = connectClient();
  // With a maximum of 2, this third connection goes over the limit, and the one closed for it must
  // be the oldest.
  int third = connectClient();
  EXPECT_TRUE(closedByService(oldest));
  sendFrames(third, {transportDatagram(40, 3)});
  Bytes buffer(100);
  // The datagram of the first connection, then the third's: the newest is served.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testing::readable(engine_, kServed));
    ASSERT_GT(recv(engine_, buffer.data(), buffer.size(), 0), 0);
  }
  // Each receive overwrites the buffer, so it now holds the second datagram; byte 4 carries the 3
  // given to transportDatagram, which tells it from the first connection's 1.
  EXPECT_EQ(buffer[4], 3);
  (void)second;
}

}  // namespace
}  // namespace brem::devservice
