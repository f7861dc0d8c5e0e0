// The pump's bulk paths over real loopback sockets: runs of datagrams leave the stream as
// segmented sends and arrive one datagram each; runs the kernel coalesced from the engine are
// split again into one frame each. Order and contents must survive both.
#include "engine/relay_pump.h"

#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/relay_frames.h"
#include "tests/support/raw_sockets.h"
#include "tests/support/relay_stream.h"
#include "tests/support/wireguard_datagrams.h"

namespace brem::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using testing::boundLoopbackSocket;
using testing::localPort;
using testing::loopbackAddress;
using testing::readable;
using testing::transportDatagram;

// A connected pair of loopback TCP sockets, and the two UDP ends: the pump's and the engine's.
class RelayPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int listener = boundLoopbackSocket(SOCK_STREAM);
    ASSERT_EQ(listen(listener, 1), 0);
    stream_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopbackAddress(localPort(listener));
    ASSERT_EQ(connect(stream_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    peer_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(peer_, 0);
    udp_ = boundLoopbackSocket(SOCK_DGRAM);
    engine_ = boundLoopbackSocket(SOCK_DGRAM);
    ASSERT_GE(udp_, 0);
    ASSERT_GE(engine_, 0);
  }
  void TearDown() override {
    for (int fd : {stream_, peer_, udp_, engine_}) {
      if (fd >= 0) close(fd);
    }
  }

  // The datagrams as the peer writes them: frames in one burst.
  void peerWrites(const std::vector<Bytes>& datagrams) {
    Bytes bytes;
    for (const Bytes& datagram : datagrams) {
      bytes.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
      bytes.push_back(static_cast<std::uint8_t>(datagram.size()));
      bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    }
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  std::vector<Bytes> engineReceives(std::size_t count) {
    std::vector<Bytes> got;
    while (got.size() < count && readable(engine_, 2000ms)) {
      Bytes buffer(65536);
      ssize_t n = recv(engine_, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      buffer.resize(static_cast<std::size_t>(n));
      got.push_back(std::move(buffer));
    }
    return got;
  }

  std::vector<Bytes> peerReceives(std::size_t count) { return testing::framesFrom(peer_, count); }

  int stream_ = -1;
  int peer_ = -1;
  int udp_ = -1;
  int engine_ = -1;
};

TEST_F(RelayPumpTest, RunsFromTheStreamLeaveSegmentedAndArriveOneDatagramEach) {
  // A full-sized run longer than one segmented send may carry, ended by a short datagram; a
  // shorter one after it; a run of another size; a larger one after a smaller (a new run).
  // Few enough that the engine's socket holds them all at its default size.
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < 50; ++i) datagrams.push_back(transportDatagram(1452, static_cast<std::uint8_t>(i)));
  datagrams.push_back(transportDatagram(148, 0xa0));
  datagrams.push_back(transportDatagram(32, 0xa1));
  for (std::size_t i = 0; i < 10; ++i) datagrams.push_back(transportDatagram(1200, static_cast<std::uint8_t>(0xb0 + i)));
  datagrams.push_back(transportDatagram(1452, 0xc0));
  peerWrites(datagrams);
  // All of it waiting before the pump reads, so the runs are not cut where the stream was.
  std::size_t expected = 0;
  for (const Bytes& datagram : datagrams) expected += kFrameHeaderSize + datagram.size();
  int waiting = 0;
  for (int i = 0; i < 200 && static_cast<std::size_t>(waiting) < expected; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ioctl(stream_, FIONREAD, &waiting), 0);
  }
  ASSERT_EQ(static_cast<std::size_t>(waiting), expected);

  RelayPump pump;
  sockaddr_in engine = loopbackAddress(localPort(engine_));
  sockaddr_storage destination{};
  std::memcpy(&destination, &engine, sizeof engine);
  std::size_t carried = 0;
  for (int turn = 0; turn < 50 && carried < datagrams.size(); ++turn) {
    PumpOutcome outcome = pump.streamToDatagrams(stream_, udp_, &destination, sizeof engine);
    ASSERT_TRUE(outcome.open()) << outcome.reason;
    carried = pump.counters().datagramsFromStream;
    if (carried < datagrams.size()) readable(stream_, 100ms);
  }
  EXPECT_EQ(engineReceives(datagrams.size()), datagrams);
  EXPECT_EQ(pump.counters().dropped, 0u);
  if (pump.segmentedSends()) {
    // 45 of 1452 bytes fit in one send; the other 5 and the 148 after them in a second; then
    // the 32, the run of 1200 and the last 1452 each start a run of their own.
    EXPECT_EQ(pump.counters().messagesSent, 5u);
  }
}

TEST_F(RelayPumpTest, RunsTheKernelCoalescedFromTheEngineBecomeOneFrameEach) {
  ASSERT_TRUE(RelayPump::enableCoalescedReceive(udp_));
  // The engine sends one segmented run: 20 datagrams of 1000 bytes and a last of 500.
  std::vector<Bytes> datagrams;
  Bytes run;
  for (std::size_t i = 0; i < 21; ++i) {
    datagrams.push_back(transportDatagram(i < 20 ? 1000 : 500, static_cast<std::uint8_t>(i)));
    run.insert(run.end(), datagrams.back().begin(), datagrams.back().end());
  }
  int segment = 1000;
  ASSERT_EQ(setsockopt(engine_, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
  sockaddr_in to = loopbackAddress(localPort(udp_));
  ASSERT_EQ(sendto(engine_, run.data(), run.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(run.size()));
  // And a lone datagram from another sender, which the filter drops whole.
  int stranger = boundLoopbackSocket(SOCK_DGRAM);
  Bytes strange = transportDatagram(64, 0xee);
  ASSERT_EQ(sendto(stranger, strange.data(), strange.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(strange.size()));
  close(stranger);
  ASSERT_TRUE(readable(udp_, 2000ms));

  RelayPump pump;
  sockaddr_in engine = loopbackAddress(localPort(engine_));
  ASSERT_TRUE(pump.datagramsToQueue(udp_, engine));
  ASSERT_TRUE(pump.flush(stream_).open());
  EXPECT_EQ(peerReceives(datagrams.size()), datagrams);
  EXPECT_EQ(pump.counters().datagramsToStream, datagrams.size());
  EXPECT_EQ(pump.counters().dropped, 1u);
}

}  // namespace
}  // namespace brem::relay
