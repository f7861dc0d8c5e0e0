// The loop contract on the two loops of the runtime (the Qt loop has its own file in
// tests/host_qt).
#include "tests/support/event_loop_contract.h"

#include "runtime/mock_time_event_loop.h"
#include "runtime/real_event_loop.h"

namespace brem::testing {
namespace {

struct MockLoopDriver {
  static constexpr bool kVirtualTime = true;
  MockTimeEventLoop loop;
  bool runUntil(const std::function<bool()>& done, Duration limit) {
    return loop.runUntil(done, limit, std::chrono::seconds(10));
  }
  void expectNextWakeAfter(Duration) {}
};

struct RealLoopDriver {
  static constexpr bool kVirtualTime = false;
  RealEventLoop loop;
  bool runUntil(const std::function<bool()>& done, Duration limit) {
    TimePoint deadline = loop.now() + limit;
    bool held = false;
    std::function<void()> check = [&] {
      held = done();
      if (held || loop.now() >= deadline) {
        loop.quit();
      } else {
        loop.postDelayed(std::chrono::milliseconds(1), check);
      }
    };
    loop.post(check);
    loop.run();
    return held;
  }
  // The loop waits on the steady clock until the due time itself (a condition variable's
  // wait_until); there is no timer whose kind or range could differ for long delays.
  void expectNextWakeAfter(Duration) {}
};

using Loops = ::testing::Types<MockLoopDriver, RealLoopDriver>;
INSTANTIATE_TYPED_TEST_SUITE_P(Runtime, EventLoopContract, Loops);

}  // namespace
}  // namespace brem::testing
