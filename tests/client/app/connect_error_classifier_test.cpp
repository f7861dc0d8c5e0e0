/*
 * Checks how a failed connect is turned into the sentence a user reads. Exceptions are sorted by
 * type and status code first and by the words of their message second, while a separate text check
 * recognises an expired sign-in. A refused tunnel start goes another way: the host is asked over a
 * method channel for its recorded error, which is cleared once used, and the refusal's own text
 * serves when there is none.
 */
#include "client/app/connect_error_classifier.h"

#include <gtest/gtest.h>

#include "contract/native_channels.h"
#include "runtime/binary_messenger.h"
#include "runtime/errors.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"

namespace brem {
namespace {

TEST(ConnectErrorClassifier, ClassifiesByKindThenByWords) {
  // The same prefix gives two answers by status code: 409 blames the region, 500 the provisioning.
  // State errors differ only in their words, unknown text is passed on trimmed, and an empty
  // message gets the general sentence.
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(TimeoutError("provision")), "Provision request timed out. Please retry."},
      {std::make_exception_ptr(HttpStatusError("Provision failed: ", 409, "{}")),
       "Selected region is unavailable right now. Please choose another region or use Auto."},
      {std::make_exception_ptr(HttpStatusError("Provision failed: ", 500, "oops")),
       "Server provisioning failed. Please retry in a few seconds."},
      {std::make_exception_ptr(StateError("Selected region unavailable. Requested a but backend resolved b.")),
       "Selected region is unavailable right now. Please choose another region or use Auto."},
      {std::make_exception_ptr(StateError("VPN connect timed out (status=2, runtime=true).")),
       "VPN tunnel timed out while connecting. Try again or enable TCP mode."},
      {std::make_exception_ptr(StateError("VPN failed to connect.")), kTunnelFailedToConnect},
      {std::make_exception_ptr(NetworkError("Connection refused")),
       "Network error while contacting BREM VPN services. Check your internet and retry."},
      {std::make_exception_ptr(StateError("  something else  ")), "something else"},
      {std::make_exception_ptr(Error("")), "VPN connection failed."},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(classifyConnectError(error), expected) << displayFormOf(error);
}

TEST(ConnectErrorClassifier, AuthExpiryWords) {
  EXPECT_TRUE(isAuthExpiredErrorText("Bad state: Provision failed: 401 {}"));
  EXPECT_TRUE(isAuthExpiredErrorText("UNAUTHORIZED"));
  EXPECT_TRUE(isAuthExpiredErrorText("ID token has expired"));
  // The code must stand as a whole number: 4010 contains 401 but is not an expired sign-in.
  EXPECT_FALSE(isAuthExpiredErrorText("Bad state: Provision failed: 4010 {}"));
}

// A host whose detailed status carries no error: the record comes from "lastError", is shown
// once and cleared, so the next failure falls back to the refusal's own words.
TEST(ConnectErrorClassifier, TheLastErrorRecordIsShownOnceThenCleared) {
  MockTimeEventLoop loop;
  MessengerPair pair(loop, loop);
  // The blanks around the record check that it is trimmed before it is shown.
  std::optional<std::string> record = " Interface creation failed ";
  int clears = 0;
  MethodChannel host(pair.host(), channels::kTunnel);
  auto answer = [&](const std::string& method) -> Value {
    // A status without an error field forces the lookup to go on to "lastError".
    if (method == "statusDetailed") return Value(ValueMap{{"status", Value(std::int64_t{1})}});
    if (method == "clearLastError") {
      ++clears;
      record.reset();
    }
    if (method == "lastError" && record) return Value(ValueMap{{"message", Value(*record)}});
    return Value();
  };
  host.setMethodCallHandler([&answer](MethodCall call) -> Task<Value> { co_return answer(call.method); });
  MethodChannel tunnel(pair.client(), channels::kTunnel);
  EXPECT_EQ(testing::runTask(loop, friendlyTunnelStartError(tunnel, "Bad state: Denied")), "Interface creation failed");
  EXPECT_EQ(clears, 1);
  // With the record gone, the refusal is shown without its "Bad state: " prefix.
  EXPECT_EQ(testing::runTask(loop, friendlyTunnelStartError(tunnel, "Bad state: Denied")), "Denied");
  // No record was found the second time, so no second clear is sent.
  EXPECT_EQ(clears, 1);
}

}  // namespace
}  // namespace brem
