#include "runtime/task_scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/future.h"
#include "runtime/mock_time_event_loop.h"
#include "runtime/task.h"

using namespace std::chrono_literals;

namespace brem {
namespace {

// Counts destructions, so a test sees that an ended chain released its locals.
struct Tracked {
  explicit Tracked(int& destroyed) : destroyed_(destroyed) {}
  Tracked(const Tracked&) = delete;
  ~Tracked() { ++destroyed_; }
  int& destroyed_;
};

// An owner the way screens are written: members touched after every suspension, the scope
// declared last.
class Owner {
 public:
  Owner(EventLoop& loop, std::vector<std::string>& log) : loop_(loop), log_(log) {}
  ~Owner() { log_.push_back("destroyed"); }

  Task<void> sleepThenLog(int& localsDestroyed) {
    Tracked local(localsDestroyed);
    co_await sleepFor(loop_, 1s);
    log_.push_back("after sleep " + name_);
  }
  Task<int> nested(Future<int> input) {
    int value = co_await input;
    log_.push_back("nested resumed " + name_);
    co_return value;
  }
  Task<void> awaitNested(Future<int> input) {
    int value = co_await nested(std::move(input));
    log_.push_back("outer resumed " + name_ + std::to_string(value));
  }
  Task<void> destroyMeThenContinue(std::unique_ptr<Owner>& self) {
    co_await sleepFor(loop_, 1s);
    co_await destroyOwner(self);
    log_.push_back("continued after own destruction " + name_);
  }
  Task<std::string> answerLater() {
    co_await sleepFor(loop_, 5s);
    co_return name_;
  }

  TaskScope& scope() { return scope_; }

 private:
  static Task<void> destroyOwner(std::unique_ptr<Owner>& self) {
    self.reset();
    co_return;
  }

  EventLoop& loop_;
  std::vector<std::string>& log_;
  std::string name_ = "owner";
  TaskScope scope_{loop_};
};

TEST(TaskScopeTest, ChainsEndAtTheirNextResumptionOnceTheOwnerIsGone) {
  MockTimeEventLoop loop;
  std::vector<std::string> log;
  int localsDestroyed = 0;
  Completer<int> input(loop);

  auto owner = std::make_unique<Owner>(loop, log);
  owner->scope().spawn(owner->sleepThenLog(localsDestroyed));
  owner->scope().spawn(owner->awaitNested(input.future()));
  loop.runUntilIdle();
  owner.reset();

  input.complete(7);
  loop.fastForwardBy(10s);
  EXPECT_EQ(log, std::vector<std::string>{"destroyed"});
  EXPECT_EQ(localsDestroyed, 1);
  EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(TaskScopeTest, ChainsOfALiveOwnerRunNormally) {
  MockTimeEventLoop loop;
  std::vector<std::string> log;
  int localsDestroyed = 0;
  Completer<int> input(loop);
  Owner owner(loop, log);
  owner.scope().spawn(owner.sleepThenLog(localsDestroyed));
  owner.scope().spawn(owner.awaitNested(input.future()));
  input.complete(7);
  loop.fastForwardBy(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"nested resumed owner", "outer resumed owner7", "after sleep owner"}));
}

TEST(TaskScopeTest, AnAwaiterDoesNotContinueWhenTheTaskItAwaitedDestroyedTheOwner) {
  MockTimeEventLoop loop;
  std::vector<std::string> log;
  auto owner = std::make_unique<Owner>(loop, log);
  owner->scope().spawn(owner->destroyMeThenContinue(owner));
  loop.fastForwardBy(2s);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"destroyed"});
}

TEST(TaskScopeTest, RunFailsTheOutsideCallerWithABrokenPromiseWhenTheOwnerGoesFirst) {
  MockTimeEventLoop loop;
  std::vector<std::string> log;
  auto owner = std::make_unique<Owner>(loop, log);
  std::optional<std::string> answer;
  std::string failure;
  auto caller = [&](Task<std::string> task) -> Task<void> {
    try {
      answer = co_await std::move(task);
    } catch (const BrokenPromiseError& error) {
      failure = error.displayForm();
    }
  };
  spawn(loop, caller(owner->scope().run(owner->answerLater())));
  loop.fastForwardBy(1s);
  owner.reset();
  loop.fastForwardBy(10s);
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(failure, "Bad state: the operation ended before it produced a result");

  Owner live(loop, log);
  spawn(loop, caller(live.scope().run(live.answerLater())));
  loop.fastForwardBy(5s);
  EXPECT_EQ(answer, "owner");
}

TEST(TaskScopeTest, CancelAllEndsEarlierChainsButNotLaterOnes) {
  MockTimeEventLoop loop;
  std::vector<std::string> log;
  int localsDestroyed = 0;
  Owner owner(loop, log);
  owner.scope().spawn(owner.sleepThenLog(localsDestroyed));
  owner.scope().cancelAll();
  owner.scope().spawn(owner.sleepThenLog(localsDestroyed));
  loop.fastForwardBy(1s);
  EXPECT_EQ(log, std::vector<std::string>{"after sleep owner"});
  EXPECT_EQ(localsDestroyed, 2);
}

TEST(CompleterTest, ADroppedCompleterFailsEveryWaiterWithABrokenPromise) {
  MockTimeEventLoop loop;
  std::vector<std::string> results;
  auto waiter = [&](Future<int> future) -> Task<void> {
    try {
      results.push_back(std::to_string(co_await future));
    } catch (const BrokenPromiseError&) {
      results.push_back("broken");
    }
  };
  std::optional<Completer<int>> completer(std::in_place, loop);
  Completer<int> copy = *completer;
  spawn(loop, waiter(completer->future()));
  spawn(loop, waiter(completer->future()));
  completer.reset();
  loop.runUntilIdle();
  EXPECT_TRUE(results.empty()) << "a surviving copy can still complete";
  copy = Completer<int>(loop);
  loop.runUntilIdle();
  EXPECT_EQ(results, (std::vector<std::string>{"broken", "broken"}));
}

TEST(CompleterTest, DestroyingALoopWithQueuedCompletersAndSuspendedWaitersIsClean) {
  auto loop = std::make_unique<MockTimeEventLoop>();
  Completer<int> completer(*loop);
  auto waiter = [](Future<int> future) -> Task<void> { co_await future; };
  spawn(*loop, waiter(completer.future()));
  loop->postDelayed(1h, [held = Completer<int>(*loop)] {});
  loop->postDelayed(1h, [held = std::move(completer)] {});
  loop.reset();  // ASan reports a leak or a use after free if this is wrong
}

}  // namespace
}  // namespace brem
