/*
 * Checks a text protocol of `key=value` lines in which an empty line ends a message. Received
 * bytes go through a MessageReader into Messages, which parseRequest or parseAnswer turns into
 * typed values; encodeRequest or encodeAnswer followed by encode goes the other way. The refusal
 * tests look at the errno in the ProtocolError: EPROTO or EMSGSIZE for a broken or oversized
 * stream, EINVAL for a well-framed request with bad content, EPROTONOSUPPORT for a peer of another
 * version.
 */
#include "contract/protocol.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brem::tunneld::protocol {
namespace {

// Feeds everything at once, then drains the reader. An unfinished message at the end would stay
// behind unnoticed, so callers check the number of messages or use at(0), which throws when there
// is none.
std::vector<Message> readAll(std::string_view bytes) {
  MessageReader reader;
  reader.feed(bytes);
  std::vector<Message> messages;
  while (auto message = reader.next()) messages.push_back(std::move(*message));
  return messages;
}

TEST(ProtocolTest, MessagesArriveWholeWhateverTheChunking) {
  // Three line feeds follow wait_ms=100: the first ends the line, the second ends the message, and
  // the third is a stray empty line that must not count as an empty message. Hence two messages,
  // not three.
  std::string bytes = "status=1\nwait_ms=100\n\n\nversion=1\n\n";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, bytes.size()}) {
    MessageReader reader;
    std::vector<Message> messages;
    // The text has 34 bytes, so in chunks of 3 the last piece is a single byte; substr shortens it
    // by itself.
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
      reader.feed(std::string_view(bytes).substr(i, chunk));
      while (auto message = reader.next()) messages.push_back(std::move(*message));
    }
    ASSERT_EQ(messages.size(), 2u) << chunk;
    EXPECT_EQ(*messages[0].find("wait_ms"), "100");
    EXPECT_TRUE(messages[1].has("version"));
    EXPECT_FALSE(reader.hasPartialMessage());
  }
}

TEST(ProtocolTest, MalformedOrOversizedStreamsAreRefused) {
  struct Case {
    std::string bytes;
    int errnoValue;
  };
  // The first case has no line feed at all: the reader must give up at the limit and not go on
  // buffering. The bytes 0xff and 0xfe never occur in UTF-8. The explicit length 6 keeps the zero
  // byte, at which a plain C string would end.
  const std::vector<Case> cases = {
      {std::string(kMaximumLineLength, 'a'), EMSGSIZE},
      {"a=" + std::string(kMaximumLineLength, 'b') + "\n", EMSGSIZE},
      {"no equals sign\n", EPROTO},
      {"bad key=1\n", EPROTO},
      {"=value\n", EPROTO},
      {"k=\xff\xfe\n", EPROTO},
      {std::string("k=a\0b\n", 6), EPROTO},
  };
  for (const auto& testCase : cases) {
    MessageReader reader;
    try {
      reader.feed(testCase.bytes);
      ADD_FAILURE() << "accepted " << testCase.bytes.substr(0, 40);
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.errnoValue(), testCase.errnoValue) << testCase.bytes.substr(0, 40);
    }
  }
  // Many lines, each short, still end at the message limit.
  MessageReader reader;
  // One line is 1015 bytes and no empty line follows, so the message never completes; feed itself
  // has to throw within the 101,500 bytes.
  std::string line = "WgQuickConfig=" + std::string(1000, 'x') + "\n";
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) reader.feed(line);
      },
      ProtocolError);
}

TEST(ProtocolTest, StartRequestKeepsTheConfigurationTextExactly) {
  StartRequest start;
  // The text holds line feeds, an empty line and equals signs, the same characters that separate
  // lines, messages and keys in the protocol.
  start.wgQuickConfig = "[Interface]\nAddress = 10.0.0.2/32\n\n[Peer]\nEndpoint = 127.0.0.1:51821\n";
  start.uid = 1000;
  start.modeSignature = "appex|packet-tunnel-provider";
  start.transportTcpEndpoint = "203.0.113.5:443";
  start.transportTcpLocalUdpPort = 51821;
  std::vector<Message> messages = readAll(encode(encodeRequest(start)));
  ASSERT_EQ(messages.size(), 1u);
  Request parsed = parseRequest(messages[0]);
  auto* back = std::get_if<StartRequest>(&parsed);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->wgQuickConfig, start.wgQuickConfig);
  EXPECT_EQ(back->uid, 1000u);
  EXPECT_EQ(back->modeSignature, start.modeSignature);
  EXPECT_EQ(back->transportTcpEndpoint, start.transportTcpEndpoint);
  EXPECT_EQ(back->transportTcpLocalUdpPort, start.transportTcpLocalUdpPort);
}

TEST(ProtocolTest, EveryOperationRoundTrips) {
  // StopRequest{true} is listed because the variant index alone would not show a lost flag. The
  // provider message is a zero byte, which the reader refuses in its raw form.
  const std::vector<Request> requests = {VersionRequest{}, StopRequest{}, StopRequest{true}, LastErrorRequest{},
                                         StatusRequest{}, WatchRequest{}, ProviderMessageRequest{{0x00}}};
  for (const auto& request : requests) {
    std::vector<Message> messages = readAll(encode(encodeRequest(request)));
    ASSERT_EQ(messages.size(), 1u);
    Request back = parseRequest(messages[0]);
    EXPECT_EQ(back.index(), request.index());
    if (auto* stop = std::get_if<StopRequest>(&back)) {
      // std::get throws if `request` holds another type, which can happen only when the index
      // check above has already failed.
      EXPECT_EQ(stop->keepBlock, std::get<StopRequest>(request).keepBlock);
    }
    if (auto* message = std::get_if<ProviderMessageRequest>(&back)) {
      EXPECT_EQ(message->bytes, std::vector<std::uint8_t>{0x00});
    }
  }
}

TEST(ProtocolTest, BadRequestsAreRefusedWithEinval) {
  // The framing of each text is correct, so the reader passes it on and the refusal must come from
  // parseRequest. Some numbers lie just outside their range: 4294967296 is 2^32, one more than 32
  // bits can hold, and 65536 is one past the highest port.
  for (const char* bytes : {"launch=1\n\n", "stop=1\nUID=0\n\n", "start=1\nUID=1000\n\n",
                            "start=1\nWgQuickConfig=x\nUID=-1\n\n", "start=1\nWgQuickConfig=x\nUID=4294967296\n\n",
                            "status=1\nfrom=1\n\n", "stop=1\nkeep_block=2\n\n", "watch=x\n\n",
                            "provider_message=0\n\n", "provider_message=\n\n", "provider_message=zz\n\n",
                            "start=1\nWgQuickConfig=x\nUID=1\nTransportTcpLocalUdpPort=65536\n\n"}) {
    std::vector<Message> messages = readAll(bytes);
    ASSERT_EQ(messages.size(), 1u) << bytes;
    try {
      (void)parseRequest(messages[0]);
      ADD_FAILURE() << "accepted " << bytes;
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.errnoValue(), EINVAL) << bytes;
    }
  }
}

TEST(ProtocolTest, AnswersEndWithErrnoAndMessage) {
  Answer answer;
  answer.errnoValue = EBUSY;
  answer.message = "Another user's tunnel is running\nsecond line";
  answer.fields.add("status", "3");
  std::string bytes = encode(encodeAnswer(answer));
  // 16 is EBUSY on Linux. The line feed inside the message has become a space, since a raw one
  // would end the line early.
  EXPECT_EQ(bytes, "status=3\nerrno=16\nmessage=Another user's tunnel is running second line\n\n");
  Answer back = parseAnswer(readAll(bytes).at(0));
  EXPECT_EQ(back.errnoValue, EBUSY);
  EXPECT_EQ(*back.fields.find("status"), "3");
  // parseAnswer moves errno out of the fields into errnoValue, so it is not found twice. An answer
  // without errno is refused below, not taken for a success.
  EXPECT_FALSE(back.fields.has("errno"));
  EXPECT_THROW((void)parseAnswer(readAll("status=3\n\n").at(0)), ProtocolError);
  EXPECT_THROW((void)parseAnswer(readAll("errno=x\n\n").at(0)), ProtocolError);
}

TEST(ProtocolTest, EncodingRefusesWhatCannotTravel) {
  Message message;
  // Unlike an answer's message, an ordinary field value is not rewritten: its line feed is an
  // error. The key with a space is refused here just as the reader refuses `bad key=1`.
  message.add("key", "a\nb");
  EXPECT_THROW((void)encode(message), ProtocolError);
  Message badKey;
  badKey.add("a b", "c");
  EXPECT_THROW((void)encode(badKey), ProtocolError);
}

}  // namespace
}  // namespace brem::tunneld::protocol

namespace brem::tunneld::protocol {
namespace {

// A program of the first protocol follows the tunnel with status waits and would misread what
// this service says; it and a watch of another version get a refusal that says why.
TEST(ProtocolTest, PeersOfAnotherVersionAreRefusedClearly) {
  // The first text is framed like a normal status request, but its wait_change_from gives the old
  // protocol away. The number after watch is the version, tried on either side of 2; `watch=x`
  // above is no version at all and gets EINVAL.
  for (const char* bytes : {"status=1\nwait_change_from=1\nwait_ms=1000\n\n", "watch=1\n\n", "watch=3\n\n"}) {
    std::vector<Message> messages = readAll(bytes);
    ASSERT_EQ(messages.size(), 1u) << bytes;
    try {
      (void)parseRequest(messages[0]);
      ADD_FAILURE() << "accepted: " << bytes;
    } catch (const ProtocolError& error) {
      EXPECT_EQ(error.errnoValue(), EPROTONOSUPPORT) << bytes;
      EXPECT_NE(std::string(error.what()).find("brem-tunneld speaks version 2"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace brem::tunneld::protocol
