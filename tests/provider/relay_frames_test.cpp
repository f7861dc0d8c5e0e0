/*
 * Checks the relay's length-prefixed framing and its endpoint parser purely in memory. Datagrams
 * go through FrameQueue to become one byte stream, and FrameDecoder turns that stream back into
 * datagrams however it is cut up. Other tests build frames by hand, so the decoder meets input
 * that the queue would not produce. Decoder tests follow one order: feed, drain with next(), then
 * look at error() and reason(), because frames ahead of a bad one must still come out.
 */
#include "engine/relay_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/relay_endpoint.h"

namespace brem::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A WireGuard transport-data message of `size` bytes whose payload bytes are `fill`.
Bytes transport(std::size_t size, std::uint8_t fill = 0xab) {
  // The size must be at least 4, since the type byte and the three zero bytes after it are written
  // unchecked. Those four bytes are the header of a transport message, and the fill starts behind
  // them.
  Bytes bytes(size, fill);
  bytes[0] = 4;
  bytes[1] = bytes[2] = bytes[3] = 0;
  return bytes;
}

Bytes framed(const Bytes& datagram) {
  // The length goes first, high byte before low, and does not count its own two bytes: 1452
  // becomes 5, 172. It is built separately from FrameQueue, so a datagram the queue might refuse
  // can still be framed.
  Bytes bytes = {static_cast<std::uint8_t>(datagram.size() >> 8), static_cast<std::uint8_t>(datagram.size() & 0xff)};
  bytes.insert(bytes.end(), datagram.begin(), datagram.end());
  return bytes;
}

std::vector<Bytes> drain(FrameDecoder& decoder) {
  // Each datagram is copied into its own vector, so the result stays valid when the decoder is fed
  // again or reset.
  std::vector<Bytes> out;
  while (auto datagram = decoder.next()) out.emplace_back(datagram->begin(), datagram->end());
  return out;
}

TEST(RelayFramesTest, QueueAndDecoderRoundTripWhateverTheReadSizes) {
  const std::vector<Bytes> datagrams = {transport(32), Bytes(148, 0), transport(1452, 7), Bytes(92, 0), Bytes(64, 0),
                                        transport(kMaximumDatagramSize, 9)};
  std::vector<Bytes> handshakes = datagrams;
  // The zero-filled entries become types 1, 2 and 3 at the sizes WireGuard fixes for them: 148, 92
  // and 64 bytes. The decoder checks size against type, so the index and the size must stay
  // paired.
  handshakes[1][0] = 1;
  handshakes[3][0] = 2;
  handshakes[4][0] = 3;
  FrameQueue queue;
  for (const auto& datagram : handshakes) ASSERT_TRUE(queue.append(datagram));
  Bytes stream(queue.front().begin(), queue.front().end());
  EXPECT_EQ(stream.size(), [&] {
    std::size_t total = 0;
    for (const auto& datagram : handshakes) total += 2 + datagram.size();
    return total;
  }());
  EXPECT_EQ(stream[0], 0);
  EXPECT_EQ(stream[1], 32);

  // One byte at a time splits every header and body; everything at once coalesces them.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, stream.size()}) {
    FrameDecoder decoder;
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      std::size_t count = std::min(chunk, stream.size() - at);
      // The decoder must take each chunk whole. In the last pass that is all 67307 bytes in one
      // call, so the default capacity has to hold more than one largest frame.
      ASSERT_EQ(decoder.feed(std::span<const std::uint8_t>(stream).subspan(at, count)), count);
      for (auto& datagram : drain(decoder)) got.push_back(std::move(datagram));
    }
    EXPECT_EQ(got, handshakes) << "chunk " << chunk;
    EXPECT_EQ(decoder.pending(), 0u);
    EXPECT_EQ(decoder.error(), FrameError::none);
  }
}

TEST(RelayFramesTest, RefusesWhatNoWireGuardPeerSendsWithAReason) {
  struct Case {
    const char* name;
    Bytes stream;
    FrameError expected;
    const char* reasonHas;
  };
  Bytes shortInitiation(100, 0);
  shortInitiation[0] = 1;
  // Read as a frame, "GE" is the length 0x4745, or 18245, which is within the limit. The refusal
  // therefore comes from the type byte 'T', and with only ten bytes fed it cannot wait for the
  // body to arrive.
  Bytes text = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
  const std::vector<Case> cases = {
      {"length 0", {0, 0}, FrameError::emptyFrame, "length 0"},
      {"length 65535", {0xff, 0xff}, FrameError::oversizedFrame, "65535, above the largest datagram (65507)"},
      {"one above the limit", {0xff, 0xe4}, FrameError::oversizedFrame, "65508"},
      {"unknown type", framed(Bytes(40, 9)), FrameError::notWireGuard, "type byte 9"},
      {"initiation of the wrong size", framed(shortInitiation), FrameError::notWireGuard, "100 bytes"},
      {"transport shorter than its tag", framed(transport(31)), FrameError::notWireGuard, "31 bytes"},
      {"an HTTP request", text, FrameError::notWireGuard, "no WireGuard message"},
  };
  for (const auto& testCase : cases) {
    FrameDecoder decoder;
    // A good frame first: what came before the garbage is still handed out.
    Bytes stream = framed(transport(48));
    stream.insert(stream.end(), testCase.stream.begin(), testCase.stream.end());
    decoder.feed(stream);
    EXPECT_EQ(drain(decoder).size(), 1u) << testCase.name;
    EXPECT_EQ(decoder.error(), testCase.expected) << testCase.name;
    EXPECT_NE(decoder.reason().find(testCase.reasonHas), std::string::npos) << testCase.name << ": " << decoder.reason();
    // Refused for good: no more room, no more datagrams, even for good bytes.
    EXPECT_TRUE(decoder.space().empty()) << testCase.name;
    EXPECT_EQ(decoder.feed(framed(transport(48))), 0u);
    EXPECT_FALSE(decoder.next());
    // An error lasts until reset(), after which the same decoder accepts frames again.
    decoder.reset();
    decoder.feed(framed(transport(48)));
    EXPECT_EQ(drain(decoder).size(), 1u) << testCase.name;
  }
}

TEST(RelayFramesTest, BuffersStayWithinTheirCapacity) {
  // A decoder never holds more than its buffer: a flood is taken in pieces as it is drained.
  FrameDecoder decoder(1);  // raised to two of the largest frames
  Bytes stream;
  for (int i = 0; i < 8; ++i) {
    Bytes more = framed(transport(kMaximumDatagramSize));
    stream.insert(stream.end(), more.begin(), more.end());
  }
  std::size_t taken = 0;
  std::size_t datagrams = 0;
  while (taken < stream.size()) {
    // feed() may take less than it is offered, so the next round resumes at the count it returned.
    // Draining in each round is what frees room; without it the count would reach 0 and the
    // assertion below would stop the loop.
    std::size_t count = decoder.feed(std::span<const std::uint8_t>(stream).subspan(taken));
    ASSERT_GT(count, 0u);
    ASSERT_LE(decoder.pending(), 2 * kMaximumFrameSize);
    taken += count;
    datagrams += drain(decoder).size();
  }
  EXPECT_EQ(datagrams, 8u);

  // A full queue refuses instead of growing; sending makes room again.
  FrameQueue queue(3 * 1000);
  std::size_t appended = 0;
  while (queue.append(transport(1000))) ++appended;
  EXPECT_EQ(queue.size(), appended * 1002);
  // The bound allows for a capacity raised to one largest frame. At 3000 bytes two frames of 1002
  // fit; at 65509 bytes 65 do, making 65130.
  EXPECT_LE(queue.size(), std::max<std::size_t>(3000, kMaximumFrameSize));
  queue.consume(1002);
  EXPECT_TRUE(queue.append(transport(1000)));
  EXPECT_FALSE(queue.append(Bytes{}));
  EXPECT_FALSE(queue.append(Bytes(kMaximumDatagramSize + 1, 4)));
}

TEST(RelayEndpointTest, TakesHostPortAndBracketedIpv6AndRefusesTheRest) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    std::uint16_t port;
    bool literal;
  };
  const std::vector<Case> cases = {
      {"198.18.78.1:443", true, "198.18.78.1", 443, true},
      {"[2001:db8::1]:443", true, "2001:db8::1", 443, true},
      {"vpn-eu.example.com:443", true, "vpn-eu.example.com", 443, false},
      {"localhost:65535", true, "localhost", 65535, false},
      {"2001:db8::1:443", false, "", 0, false},      // IPv6 without brackets
      {"[198.18.78.1]:443", false, "", 0, false},    // brackets hold IPv6 only
      {"[2001:db8::1]443", false, "", 0, false},
      {"host:0", false, "", 0, false},
      {"host:65536", false, "", 0, false},
      {"host:+443", false, "", 0, false},
      {"host:", false, "", 0, false},
      {":443", false, "", 0, false},
      {"1.2.3:443", false, "", 0, false},            // number-shaped, not an address
      {"-bad.example:443", false, "", 0, false},
      {"a..b:443", false, "", 0, false},
      {"evil host:443", false, "", 0, false},
      {"host;rm -rf /:443", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const auto& testCase : cases) {
    std::string problem;
    auto endpoint = parseRelayEndpoint(testCase.text, &problem);
    // This has to be an assertion that ends the test, because the endpoint is dereferenced below
    // whenever it has a value.
    ASSERT_EQ(endpoint.has_value(), testCase.valid) << testCase.text;
    if (!endpoint) {
      // The message quotes the refused text in full, so even the empty input must show up as a
      // pair of quotes.
      EXPECT_NE(problem.find(std::string("'") + testCase.text + "'"), std::string::npos) << problem;
      continue;
    }
    EXPECT_EQ(endpoint->host, testCase.host);
    EXPECT_EQ(endpoint->port, testCase.port);
    EXPECT_EQ(endpoint->literal, testCase.literal) << testCase.text;
    // The text form must give back the input exactly, which means putting the brackets around an
    // IPv6 host again although host is stored without them.
    EXPECT_EQ(endpoint->text(), testCase.text);
  }
  // The host is 252 characters long, but its first label alone has 250, far above the 63 that DNS
  // allows. The call also shows that the problem argument may be left out.
  EXPECT_FALSE(parseRelayEndpoint(std::string(250, 'a') + ".b:443"));
}

}  // namespace
}  // namespace brem::relay
