// The queue under every event loop: what it tells a loop about waking up, the turn mark that
// keeps a self-posting task from starving a toolkit's own events, and the closing drain.
#include "runtime/timed_task_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brem {
namespace {

using namespace std::chrono_literals;

TEST(TimedTaskQueueTest, TellsWhenAPushBecomesTheEarliestAndHandsOutOnlyDueTasks) {
  TimedTaskQueue queue;
  const TimePoint start{1h};
  std::vector<std::string> ran;
  auto note = [&ran](std::string name) { return OnceClosure([&ran, name] { ran.push_back(name); }); };

  EXPECT_EQ(queue.push(start, 50ms, note("late")), TimedTaskQueue::Pushed::queuedFirst);
  EXPECT_EQ(queue.push(start, 80ms, note("later")), TimedTaskQueue::Pushed::queued);
  EXPECT_EQ(queue.push(start, -5ms, note("now")), TimedTaskQueue::Pushed::queuedFirst) << "a negative delay is none";
  EXPECT_EQ(queue.push(start, 0ms, note("now, second")), TimedTaskQueue::Pushed::queued) << "same due time: behind";
  EXPECT_EQ(queue.nextDue(), start);

  const std::uint64_t mark = queue.postingMark();
  EXPECT_EQ(queue.push(start, 0ms, note("next turn")), TimedTaskQueue::Pushed::queued);
  while (auto task = queue.takeDue(start, mark)) std::move(*task).run();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "now, second"})) << "what came after the mark waits its turn";

  while (auto task = queue.takeDue(start + 50ms - 1ns)) std::move(*task).run();
  EXPECT_EQ(ran.back(), "next turn");
  EXPECT_EQ(queue.nextDue(), start + 50ms) << "nothing runs before its due time";
  while (auto task = queue.takeDue(start + 80ms)) std::move(*task).run();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "now, second", "next turn", "late", "later"}));
  EXPECT_TRUE(queue.empty());
}

// A dropped task may post as it is destroyed (a completer posts its waiters); with the mutex
// held that would deadlock, and a post that got in would outlive the loop.
TEST(TimedTaskQueueTest, ClosingDropsQueuedTasksOutsideTheLockAndEveryPostMadeMeanwhile) {
  std::mutex mutex;
  TimedTaskQueue queue;
  const TimePoint start{1h};
  int destroyed = 0;
  std::vector<TimedTaskQueue::Pushed> postsWhileClosing;
  // Stands for a completer whose last copy goes with the dropped task.
  auto postsWhenDestroyed = [&] {
    return std::shared_ptr<void>(nullptr, [&](void*) {
      ++destroyed;
      std::lock_guard lock(mutex);  // deadlocks if the drain holds it
      postsWhileClosing.push_back(queue.push(start, 0ms, OnceClosure([] {})));
    });
  };
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<void> guard = postsWhenDestroyed();
    std::lock_guard lock(mutex);
    (void)queue.push(start, std::chrono::milliseconds(i), OnceClosure([guard] {}));
  }
  queue.close(mutex);
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(postsWhileClosing, std::vector<TimedTaskQueue::Pushed>(3, TimedTaskQueue::Pushed::dropped));
  EXPECT_TRUE(queue.empty());

  OnceClosure kept([] {});
  EXPECT_EQ(queue.push(start, 0ms, std::move(kept)), TimedTaskQueue::Pushed::dropped);
  EXPECT_TRUE(kept) << "a dropped task stays with the caller, to be destroyed outside the lock";
}

}  // namespace
}  // namespace brem
