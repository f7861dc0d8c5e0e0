#include "runtime/method_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "runtime/future.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"

namespace brem {
namespace {

using testing::failureOf;
using testing::runTask;

class MethodChannelTest : public ::testing::Test {
 protected:
  MockTimeEventLoop loop_;
  MessengerPair pair_{loop_, loop_};
  MethodChannel clientSide_{pair_.client(), "com.zoriver.vpn/app"};
  MethodChannel hostSide_{pair_.host(), "com.zoriver.vpn/app"};
};

MethodChannel::Handler answering(std::string text) {
  return [text](MethodCall call) -> Task<Value> {
    if (call.method == "fail") throw ChannelError("bad_args", "Missing show");
    if (call.method == "unknown") throw NotImplementedError(call.method, "x");
    co_return Value(text + ":" + call.method);
  };
}

TEST_F(MethodChannelTest, RepliesErrorsAndNotImplemented) {
  EXPECT_EQ(failureOf(loop_, hostSide_.invokeMethod("menuBarGetState")),
            "MissingPluginException(No implementation found for method menuBarGetState on channel com.zoriver.vpn/app)");

  clientSide_.setMethodCallHandler(answering("home"));
  EXPECT_EQ(runTask(loop_, hostSide_.invokeMethod("menuBarGetState")), Value("home:menuBarGetState"));
  try {
    runTask(loop_, hostSide_.invokeMethod("fail"));
    FAIL();
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.code(), "bad_args");
    EXPECT_EQ(e.message(), "Missing show");
  }
  EXPECT_THROW(runTask(loop_, hostSide_.invokeMethod("unknown")), NotImplementedError);
}

TEST_F(MethodChannelTest, DeliveryIsAlwaysAsynchronous) {
  bool handled = false;
  clientSide_.setMethodCallHandler([&](MethodCall) -> Task<Value> {
    handled = true;
    co_return Value();
  });
  hostSide_.invokeMethodWithoutReply("authCallback", Value(ValueMap{{"url", "zoriver://auth"}}));
  EXPECT_FALSE(handled);
  loop_.runUntilIdle();
  EXPECT_TRUE(handled);
}

TEST_F(MethodChannelTest, HandlerHandOverWorksInEitherOrder) {
  // Login screen installs, home screen installs, then the login screen's late removal must not
  // take the home screen's handler away.
  HandlerRegistration login = clientSide_.setMethodCallHandler(answering("login"));
  HandlerRegistration home = clientSide_.setMethodCallHandler(answering("home"));
  clientSide_.removeMethodCallHandler(login);
  EXPECT_EQ(runTask(loop_, hostSide_.invokeMethod("menuBarGetState")), Value("home:menuBarGetState"));

  // The other order: the old screen goes away first, then the new one arrives.
  clientSide_.removeMethodCallHandler(home);
  EXPECT_THROW(runTask(loop_, hostSide_.invokeMethod("menuBarGetState")), NotImplementedError);
  clientSide_.setMethodCallHandler(answering("login"));
  EXPECT_EQ(runTask(loop_, hostSide_.invokeMethod("menuBarGetState")), Value("login:menuBarGetState"));
}

TEST_F(MethodChannelTest, AMessageToAClosedSideGetsTheNotImplementedReply) {
  clientSide_.setMethodCallHandler(answering("home"));
  // One call already on its way when the client side closes, one sent after.
  Task<Value> inFlight = hostSide_.invokeMethod("menuBarGetState");
  Future<Value> early = share(loop_, std::move(inFlight));
  pair_.closeClient();
  EXPECT_THROW(runTask(loop_, [](Future<Value> f) -> Task<Value> { co_return co_await f; }(early)),
               NotImplementedError);
  EXPECT_THROW(runTask(loop_, hostSide_.invokeMethod("menuBarGetState")), NotImplementedError);
  // A handler installed after closing is not reachable either.
  clientSide_.setMethodCallHandler(answering("late"));
  EXPECT_THROW(runTask(loop_, hostSide_.invokeMethod("menuBarGetState")), NotImplementedError);
}

TEST(BinaryMessengerTest, AMessageTheOtherLoopDropsUndeliveredGetsTheNotImplementedReply) {
  MockTimeEventLoop clientLoop;
  auto hostLoop = std::make_unique<MockTimeEventLoop>();
  MessengerPair pair(clientLoop, *hostLoop);
  pair.host().setHandler("c", [](Bytes, BinaryReply answer) { answer(codec::encodeReply(Value("handled"))); });
  std::optional<MethodReply> reply;
  pair.client().send("c", codec::encodeMethodCall(MethodCall{"m", Value()}),
                     [&](Bytes bytes) { reply = codec::decodeReply(bytes); });
  hostLoop.reset();  // the host side shuts down before its loop ever ran the delivery
  clientLoop.runUntilIdle();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(std::holds_alternative<NotImplementedReply>(*reply));
}

}  // namespace
}  // namespace brem
