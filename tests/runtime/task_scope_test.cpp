#include "runtime/task_scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// Every way a chain reaches more work must end it once its owner is gone. Each case's coroutine
// runs in the owner's scope; the owner goes either from inside the chain, between two
// suspensions (as a listener that replaces a screen does), or from outside after a second.
// The coroutines touch only the log, so a chain that wrongly goes on shows in the log.
TEST(TaskScopeTest, NoWayOfAwaitingLetsAChainContinueAfterItsOwner) {
  using Log = std::vector<std::string>;
  using Body = Task<void> (*)(std::unique_ptr<Owner>&, EventLoop&, Log&);
  static constexpr auto noteAfter = [](EventLoop& loop, Duration delay, Log& log, std::string note) -> Task<int> {
    co_await sleepFor(loop, delay);
    log.push_back(std::move(note));
    co_return 1;
  };
  static constexpr auto noteNow = [](Log& log, std::string note) -> Task<void> {
    log.push_back(std::move(note));
    co_return;
  };
  struct Case {
    const char* name;
    Body body;
  };
  const Case cases[] = {
      {"a task awaited after the owner went",
       [](std::unique_ptr<Owner>& self, EventLoop& loop, Log& log) -> Task<void> {
         co_await sleepFor(loop, 500ms);
         self.reset();
         co_await noteNow(log, "child task started");
         log.push_back("continued after the child task");
       }},
      {"a completed future awaited after the owner went",
       [](std::unique_ptr<Owner>& self, EventLoop& loop, Log& log) -> Task<void> {
         Completer<int> done(loop);
         done.complete(1);
         Future<int> ready = done.future();
         co_await sleepFor(loop, 500ms);
         self.reset();
         co_await ready;
         log.push_back("continued after a completed future");
       }},
      {"work shared from the chain",
       [](std::unique_ptr<Owner>&, EventLoop& loop, Log& log) -> Task<void> {
         Future<int> shared = share(loop, noteAfter(loop, 5s, log, "shared work resumed"));
         co_await shared;
         log.push_back("continued after shared work");
       }},
      {"work under a time limit",
       [](std::unique_ptr<Owner>&, EventLoop& loop, Log& log) -> Task<void> {
         co_await withTimeout(loop, noteAfter(loop, 5s, log, "timed work resumed"), 10s, "work");
         log.push_back("continued after timed work");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockTimeEventLoop loop;
    Log log;
    auto owner = std::make_unique<Owner>(loop, log);
    owner->scope().spawn(c.body(owner, loop, log));
    loop.fastForwardBy(1s);
    owner.reset();
    loop.fastForwardBy(20s);
    EXPECT_EQ(log, Log{"destroyed"});
    EXPECT_EQ(loop.pendingCount(), 0u);
  }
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

TEST(TaskScopeTest, APosterReachesTheOwnerFromAnotherThreadOnlyWhileItLivesAndUntilCancelled) {
  MockTimeEventLoop loop;
  std::vector<std::string> log;
  auto owner = std::make_unique<Owner>(loop, log);
  auto postFromAThread = [&](TaskScope::Poster poster, std::string note) {
    std::thread([poster, &log, note] { poster.post([&log, note] { log.push_back(note); }); }).join();
  };
  postFromAThread(owner->scope().poster(), "while it lives");
  loop.runUntilIdle();
  TaskScope::Poster beforeCancel = owner->scope().poster();
  postFromAThread(beforeCancel, "posted before a cancel");
  owner->scope().cancelAll();
  postFromAThread(beforeCancel, "through a poster from before a cancel");
  postFromAThread(owner->scope().poster(), "after the cancel");
  TaskScope::Poster last = owner->scope().poster();
  loop.runUntilIdle();
  owner.reset();
  postFromAThread(last, "after the owner");
  loop.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"while it lives", "after the cancel", "destroyed"}));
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
