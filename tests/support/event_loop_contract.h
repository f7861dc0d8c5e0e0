#pragma once
// The EventLoop contract (runtime/event_loop.h) as a typed test, run against every loop.
//
// A test file instantiates it with drivers, one per loop:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, EventLoopContract, ::testing::Types<MyDriver>);
// A driver has:
//   `loop`                          the loop under test, created on the test's thread;
//   `kVirtualTime`                  true when the loop runs on virtual time;
//   `runUntil(done, limit)`         runs the loop on this thread until `done()` holds or
//                                   `limit` of the loop's time passed; returns whether it held;
//   `expectNextWakeAfter(delay)`    for real loops, checks how the loop will wait for a task due
//                                   `delay` from now (the only task left), without waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/event_loop.h"

namespace brem::testing {

template <typename Driver>
class EventLoopContract : public ::testing::Test {
 protected:
  Driver driver_;
};

TYPED_TEST_SUITE_P(EventLoopContract);

TYPED_TEST_P(EventLoopContract, TasksRunLaterInPostingOrderAndEqualDeadlinesStayFirstInFirstOut) {
  using namespace std::chrono_literals;
  EventLoop& loop = this->driver_.loop;
  std::vector<std::string> order;
  // Delayed tasks of one delay posted together, with immediate ones between them: every
  // immediate task first, then the delayed ones in posting order.
  for (int i = 0; i < 4; ++i) {
    loop.postDelayed(30ms, [&order, i] { order.push_back("d" + std::to_string(i)); });
    loop.post([&order, &loop, i] {
      order.push_back("p" + std::to_string(i));
      if (i == 0) loop.post([&order] { order.push_back("nested"); });
    });
  }
  EXPECT_TRUE(order.empty()) << "nothing runs inside post";
  ASSERT_TRUE(this->driver_.runUntil([&] { return order.size() == 9; }, 5s));
  EXPECT_EQ(order, (std::vector<std::string>{"p0", "p1", "p2", "p3", "nested", "d0", "d1", "d2", "d3"}));
}

TYPED_TEST_P(EventLoopContract, DelayedTasksNeverRunBeforeTheirDueTime) {
  using namespace std::chrono_literals;
  EventLoop& loop = this->driver_.loop;
  std::map<int, Duration> late;  // how long after its due time each task ran
  const std::vector<Duration> delays = {1ms, 15ms, 40ms, 40ms + 500us, 80ms};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    TimePoint due = loop.now() + delays[i];
    loop.postDelayed(delays[i], [&late, &loop, due, i] { late[static_cast<int>(i)] = loop.now() - due; });
  }
  ASSERT_TRUE(this->driver_.runUntil([&] { return late.size() == delays.size(); }, 5s));
  for (const auto& [index, lateness] : late) EXPECT_GE(lateness, Duration::zero()) << "task " << index << " ran early";
}

TYPED_TEST_P(EventLoopContract, SecondsLongDelaysAreNeverEarly) {
  using namespace std::chrono_literals;
  EventLoop& loop = this->driver_.loop;
  bool marker = false;
  bool twoSeconds = false;
  TimePoint due = loop.now() + 2s;
  TimePoint ranAt{};
  loop.postDelayed(2s, [&] {
    twoSeconds = true;
    ranAt = loop.now();
  });
  loop.postDelayed(10ms, [&] { marker = true; });
  ASSERT_TRUE(this->driver_.runUntil([&] { return marker; }, 1s));
  EXPECT_FALSE(twoSeconds);
  if constexpr (TypeParam::kVirtualTime) {
    ASSERT_TRUE(this->driver_.runUntil([&] { return twoSeconds; }, 3s));
    EXPECT_EQ(ranAt, due);
  } else {
    // Waiting two real seconds would prove little more than the 10 ms case; what differs at
    // two seconds is the kind of wait the loop chooses.
    this->driver_.expectNextWakeAfter(due - loop.now());
  }
}

TYPED_TEST_P(EventLoopContract, DelaysBeyondTwentyFourDaysAreClampedNotOverflowed) {
  using namespace std::chrono_literals;
  EventLoop& loop = this->driver_.loop;
  const Duration delay = std::chrono::hours(24 * 25);  // past the millisecond range of an int
  bool marker = false;
  bool far = false;
  TimePoint due = loop.now() + delay;
  TimePoint ranAt{};
  loop.postDelayed(delay, [&] {
    far = true;
    ranAt = loop.now();
  });
  loop.postDelayed(20ms, [&] { marker = true; });
  ASSERT_TRUE(this->driver_.runUntil([&] { return marker; }, 1s));
  // A wrapped-around interval would be negative or tiny and fire at once.
  ASSERT_FALSE(this->driver_.runUntil([&] { return far; }, 50ms));
  if constexpr (TypeParam::kVirtualTime) {
    ASSERT_TRUE(this->driver_.runUntil([&] { return far; }, delay));
    EXPECT_EQ(ranAt, due);
  } else {
    this->driver_.expectNextWakeAfter(due - loop.now());
  }
}

TYPED_TEST_P(EventLoopContract, PostsFromOtherThreadsRunOnTheLoopThreadInTheirOrder) {
  using namespace std::chrono_literals;
  EventLoop& loop = this->driver_.loop;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  int offThread = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto task = [&, t, i] {
          seen[t].push_back(i);
          ++total;
          if (!loop.runsTasksOnCurrentThread()) ++offThread;
        };
        if (i % 50 == 49) {
          loop.postDelayed(1ms, std::move(task));
        } else {
          loop.post(std::move(task));
        }
      }
    });
  }
  EXPECT_TRUE(this->driver_.runUntil([&] { return total == kThreads * kPerThread; }, 10s));
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(offThread, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    // The immediate posts of one thread keep their order.
    std::vector<int> immediate;
    for (int i : seen[t]) {
      if (i % 50 != 49) immediate.push_back(i);
    }
    EXPECT_TRUE(std::is_sorted(immediate.begin(), immediate.end())) << "thread " << t;
  }
}

TYPED_TEST_P(EventLoopContract, KnowsWhichThreadRunsItsTasks) {
  EventLoop& loop = this->driver_.loop;
  EXPECT_TRUE(loop.runsTasksOnCurrentThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = loop.runsTasksOnCurrentThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

REGISTER_TYPED_TEST_SUITE_P(EventLoopContract, TasksRunLaterInPostingOrderAndEqualDeadlinesStayFirstInFirstOut,
                            DelayedTasksNeverRunBeforeTheirDueTime, SecondsLongDelaysAreNeverEarly,
                            DelaysBeyondTwentyFourDaysAreClampedNotOverflowed,
                            PostsFromOtherThreadsRunOnTheLoopThreadInTheirOrder, KnowsWhichThreadRunsItsTasks);

}  // namespace brem::testing
