#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/future.h"
#include "runtime/mock_time_event_loop.h"
#include "runtime/task.h"
#include "runtime/weak_ptr.h"

using namespace std::chrono_literals;

namespace brem {
namespace {

Task<int> answerAfter(EventLoop& loop, Duration delay, int value) {
  co_await sleepFor(loop, delay);
  co_return value;
}

Task<int> failAfter(EventLoop& loop, Duration delay) {
  co_await sleepFor(loop, delay);
  throw StateError("broken");
}

TEST(TaskTest, IsLazyAndReturnsThroughAwait) {
  MockTimeEventLoop loop;
  bool started = false;
  auto body = [&]() -> Task<int> {
    started = true;
    co_return co_await answerAfter(loop, 2s, 40) + 2;
  };
  Task<int> task = body();
  EXPECT_FALSE(started);

  int result = 0;
  spawn(loop, [](Task<int> t, int& out) -> Task<void> { out = co_await std::move(t); }(std::move(task), result));
  EXPECT_TRUE(started);
  loop.fastForwardBy(1s);
  EXPECT_EQ(result, 0);
  loop.fastForwardBy(1s);
  EXPECT_EQ(result, 42);
}

TEST(TaskTest, ExceptionsPropagateThroughNestedAwaits) {
  MockTimeEventLoop loop;
  std::string caught;
  auto outer = [&]() -> Task<void> {
    try {
      auto middle = [&]() -> Task<int> { co_return co_await failAfter(loop, 1s); };
      co_await middle();
    } catch (const StateError& e) {
      caught = e.displayForm();
    }
  };
  spawn(loop, outer());
  loop.fastForwardBy(1s);
  EXPECT_EQ(caught, "Bad state: broken");
}

TEST(TaskTest, DetachedSpawnReportsAnEscapingError) {
  MockTimeEventLoop loop;
  std::string reported;
  spawn(loop, [](EventLoop& l) -> Task<void> { co_await failAfter(l, 1s); }(loop),
        [&](std::exception_ptr error) { reported = displayFormOf(error); });
  loop.fastForwardBy(2s);
  EXPECT_EQ(reported, "Bad state: broken");
}

TEST(TaskTest, CompleterWakesEveryWaiterWithTheSameResultAndError) {
  MockTimeEventLoop loop;
  Completer<std::string> good(loop);
  Completer<std::string> bad(loop);
  std::vector<std::string> seen;
  auto waitFor = [](Future<std::string> f, std::vector<std::string>& out) -> Task<void> {
    try {
      out.push_back(co_await f);
    } catch (const Error& e) {
      out.push_back(e.displayForm());
    }
  };
  for (int i = 0; i < 2; ++i) spawn(loop, waitFor(good.future(), seen));
  spawn(loop, waitFor(bad.future(), seen));

  good.complete("token");
  good.complete("ignored");
  EXPECT_TRUE(seen.empty()) << "waiters resume through the loop, not inside complete()";
  bad.completeError(std::make_exception_ptr(TimeoutError("late")));
  loop.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"token", "token", "TimeoutException: late"}));

  spawn(loop, waitFor(good.future(), seen));  // already completed: answers at once
  EXPECT_EQ(seen.back(), "token");
}

TEST(TaskTest, WithTimeoutFailsWithTheTimeoutKindAndOtherwisePassesTheResult) {
  MockTimeEventLoop loop;
  std::vector<std::string> outcomes;
  auto run = [&](Duration work, Duration limit) -> Task<void> {
    try {
      int value = co_await withTimeout(loop, answerAfter(loop, work, 7), limit, "work");
      outcomes.push_back(std::to_string(value));
    } catch (const TimeoutError&) {
      outcomes.push_back("timeout");
    }
  };
  spawn(loop, run(20s, 25s));
  spawn(loop, run(20s, 15s));
  loop.fastForwardBy(30s);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"timeout", "7"}));
}

// A delegate handed out as a WeakPtr: whoever holds it finds out that its object is gone, or
// that the object withdrew it, and calls nothing. (Coroutines of an object use its TaskScope
// instead; task_scope_test.cpp.)
class Delegate {
 public:
  void answer() { ++answers_; }
  [[nodiscard]] WeakPtr<Delegate> weak() const { return weakFactory_.getWeakPtr(); }
  void withdraw() { weakFactory_.invalidate(); }
  int answers_ = 0;

 private:
  WeakPtrFactory<Delegate> weakFactory_{this};
};

TEST(WeakPtrTest, CallsReachTheDelegateOnlyWhileItExistsAndHasNotWithdrawn) {
  MockTimeEventLoop loop;
  auto callLater = [&loop](WeakPtr<Delegate> delegate) {
    loop.post([delegate] {
      if (Delegate* target = delegate.get()) target->answer();
    });
  };
  Delegate kept;
  callLater(kept.weak());
  auto gone = std::make_unique<Delegate>();
  callLater(gone->weak());
  gone.reset();
  Delegate withdrawn;
  callLater(withdrawn.weak());
  withdrawn.withdraw();
  callLater(withdrawn.weak());
  loop.runUntilIdle();
  EXPECT_EQ(kept.answers_, 1);
  EXPECT_EQ(withdrawn.answers_, 1) << "only the pointer taken after the withdrawal";
}

TEST(TaskTest, DestroyingTheLoopDestroysSuspendedDetachedTasks) {
  auto tracker = std::make_shared<int>(0);
  {
    MockTimeEventLoop loop;
    spawn(loop, [](EventLoop& l, std::shared_ptr<int> held) -> Task<void> {
      co_await sleepFor(l, std::chrono::hours(1));
      ++*held;
    }(loop, tracker));
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(tracker.use_count(), 1) << "the suspended frame was freed with the loop";
}

}  // namespace
}  // namespace brem
