// Reading and waiting against a scripted host: each tunnel-channel method answers from a queue
// (the last answer repeats), so a test states the exact readings the client sees.
#include "client/app/tunnel_status_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "contract/native_channels.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"

using namespace std::chrono_literals;

namespace brem {
namespace {

using testing::failureOf;
using testing::runTask;

// An answer: a value, or an error reply when `code` is set, or not-implemented when `missing`.
struct Answer {
  Value value;
  std::string code;
  bool missing = false;
};

class ScriptedTunnelHost {
 public:
  explicit ScriptedTunnelHost(BinaryMessenger& host) : channel_(host, channels::kTunnel) {
    channel_.setMethodCallHandler([this](MethodCall call) { return answer(std::move(call)); });
  }
  void script(const std::string& method, std::vector<Answer> answers) {
    answers_[method] = std::deque<Answer>(answers.begin(), answers.end());
  }
  void statuses(std::vector<ValueMap> readings) {
    std::vector<Answer> answers;
    for (auto& reading : readings) answers.push_back({Value(std::move(reading))});
    script("statusDetailed", std::move(answers));
  }
  int calls(const std::string& method) const { return calls_.count(method) ? calls_.at(method) : 0; }

 private:
  Task<Value> answer(MethodCall call) {
    ++calls_[call.method];
    auto it = answers_.find(call.method);
    if (it == answers_.end() || it->second.empty()) throw NotImplementedError(call.method, channels::kTunnel);
    Answer next = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    if (next.missing) throw NotImplementedError(call.method, channels::kTunnel);
    if (!next.code.empty()) throw ChannelError(next.code, "failed");
    co_return next.value;
  }

  MethodChannel channel_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::map<std::string, int> calls_;
};

ValueMap reading(std::int64_t status, bool runtime = false, std::optional<std::string> lastError = std::nullopt) {
  ValueMap map{{"statusRaw", Value(status)}, {"runtimeConfigPresent", Value(runtime)}, {"packagingMode", Value("appex")},
               {"entitlementMode", Value("")}, {"preflightError", Value()}};
  if (lastError) map.set("lastError", Value(*lastError));
  return map;
}

class TunnelStatusReaderTest : public ::testing::Test {
 protected:
  MockTimeEventLoop loop_;
  MessengerPair pair_{loop_, loop_};
  ScriptedTunnelHost host_{pair_.host()};
  MethodChannel tunnel_{pair_.client(), channels::kTunnel};
};

TEST_F(TunnelStatusReaderTest, ReadsDetailedStatusOrFallsBack) {
  struct Case {
    const char* name;
    std::vector<Answer> detailed;
    std::vector<Answer> status;
    std::vector<Answer> runtime;
    NativeTunnelStatus expected;
  };
  NativeTunnelStatus detailed{3, true, "handshake failed", std::nullopt, "appex", std::nullopt};
  NativeTunnelStatus blocked{1, false};
  blocked.blocking = true;
  blocked.cause = "brem-tunneld is not running";
  NativeTunnelStatus blankCause{1, false};
  const Case cases[] = {
      {"detailed, texts trimmed and blanks absent",
       {{Value(ValueMap{{"statusRaw", 3}, {"runtimeConfigPresent", true}, {"lastError", " handshake failed "},
                        {"packagingMode", "appex"}, {"entitlementMode", "  "}, {"preflightError", Value()}})}},
       {},
       {},
       detailed},
      {"no statusDetailed on the host: status 3", {{Value(), "", true}}, {{Value(3)}}, {}, {3, false}},
      {"connecting with a blank runtime configuration", {{Value()}}, {{Value(2)}}, {{Value("   ")}}, {2, false}},
      {"connecting with a runtime configuration", {{Value("wrong type")}}, {{Value(2)}}, {{Value("x=1")}}, {2, true}},
      {"a wrongly typed field falls back", {{Value(ValueMap{{"statusRaw", "3"}})}}, {{Value(1)}}, {}, {1, false}},
      {"blocking with a cause, trimmed",
       {{Value(ValueMap{{"statusRaw", 1}, {"blocking", true}, {"cause", "  brem-tunneld is not running\n"}})}},
       {},
       {},
       blocked},
      {"a blank or null cause is none",
       {{Value(ValueMap{{"statusRaw", 1}, {"blocking", Value()}, {"cause", "   "}})}},
       {},
       {},
       blankCause},
      {"a wrongly typed block falls back", {{Value(ValueMap{{"statusRaw", 1}, {"blocking", "yes"}})}}, {{Value(3)}}, {},
       {3, false}},
      {"a wrongly typed cause falls back", {{Value(ValueMap{{"statusRaw", 1}, {"cause", 7}})}}, {{Value(3)}}, {},
       {3, false}},
      {"everything fails: the empty reading", {{Value(), "boom"}}, {{Value(), "boom"}}, {}, {}},
  };
  for (const Case& c : cases) {
    host_.script("statusDetailed", c.detailed);
    host_.script("status", c.status);
    host_.script("runtimeConfig", c.runtime);
    EXPECT_EQ(runTask(loop_, readNativeTunnelStatus(tunnel_)), c.expected) << c.name;
  }
}

TEST_F(TunnelStatusReaderTest, ConnectedWaitOutcomes) {
  struct Case {
    const char* name;
    std::vector<ValueMap> readings;
    std::string failure;  // "" for success
    Duration elapsed;
  };
  ValueMap preflight = reading(3);
  preflight.set("preflightError", Value("Provider missing"));
  preflight.set("packagingMode", Value("appex"));
  const Case cases[] = {
      {"down before activity is not a failure", {reading(1), reading(1), reading(2), reading(2), reading(3)}, "", 4 * kTunnelWaitPollInterval},
      {"reasserting counts as up", {reading(4)}, "", 0s},
      {"down after activity fails with the provider's error", {reading(2), reading(1, false, "Handshake timed out")},
       "Bad state: Handshake timed out", kTunnelWaitPollInterval},
      {"down after disconnecting, no provider error", {reading(5), reading(0)}, "Bad state: VPN failed to connect.", kTunnelWaitPollInterval},
      {"a preflight error fails at once with its suffix", {preflight}, "Bad state: Provider missing (packaging=appex)", 0s},
      {"stuck connecting until the deadline", {reading(2, true)}, "Bad state: VPN connect timed out (status=2, runtime=true).", 12s},
      {"the time-out names the provider's error", {reading(1, false, "no route")},
       "Bad state: VPN connect timed out (status=1, runtime=false). no route", 12s},
  };
  for (const Case& c : cases) {
    host_.statuses(c.readings);
    TimePoint before = loop_.now();
    EXPECT_EQ(failureOf(loop_, waitForTunnelConnected(loop_, tunnel_)), c.failure) << c.name;
    EXPECT_EQ(loop_.now() - before, c.elapsed) << c.name;
  }
}

TEST_F(TunnelStatusReaderTest, DisconnectedWaitGivesUpQuietlyAfterEightSeconds) {
  host_.statuses({reading(3)});
  TimePoint before = loop_.now();
  EXPECT_FALSE(runTask(loop_, verifyNativeTunnelDisconnected(loop_, tunnel_)));
  EXPECT_EQ(loop_.now() - before, 8s);

  host_.statuses({reading(5), reading(1)});
  EXPECT_TRUE(runTask(loop_, verifyNativeTunnelDisconnected(loop_, tunnel_)));

  // Down is not enough while the kill switch still blocks: the wait is for the internet back.
  ValueMap blocked = reading(1);
  blocked.set("blocking", Value(true));
  host_.statuses({blocked, blocked, reading(1)});
  before = loop_.now();
  EXPECT_TRUE(runTask(loop_, verifyNativeTunnelDisconnected(loop_, tunnel_)));
  EXPECT_EQ(loop_.now() - before, 2 * kTunnelWaitPollInterval);
  host_.statuses({blocked});
  EXPECT_FALSE(runTask(loop_, verifyNativeTunnelDisconnected(loop_, tunnel_)));

  host_.statuses({reading(2), reading(3)});
  EXPECT_TRUE(runTask(loop_, verifyNativeTunnelConnected(loop_, tunnel_)));
}

}  // namespace
}  // namespace brem
