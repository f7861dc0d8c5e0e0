#include "runtime/mock_time_event_loop.h"

#include "runtime/diagnostics.h"

namespace brem {

WallTimePoint MockTimeEventLoop::defaultWallStart() {
  return WallTimePoint(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
}

MockTimeEventLoop::MockTimeEventLoop(WallTimePoint wallStart)
    : monotonicStart_(TimePoint(std::chrono::hours(1))), wallStart_(wallStart) {}

MockTimeEventLoop::~MockTimeEventLoop() {
  // Dropping a queued task may destroy a completer, which posts its waiters; while closing,
  // posts are dropped too, and nothing is destroyed under the lock.
  for (;;) {
    decltype(queue_) dropped;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      if (queue_.empty()) break;
      std::swap(dropped, queue_);
    }
  }
  destroyDetached();
}

bool MockTimeEventLoop::runsTasksOnCurrentThread() const { return std::this_thread::get_id() == thread_; }

void MockTimeEventLoop::pendingWorkReleased() {
  // Taking the lock orders this wake-up after a waiter's check of the count, so it is not lost.
  { std::lock_guard lock(mutex_); }
  posted_.notify_all();
}

bool MockTimeEventLoop::waitForRealWork(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                                        bool needQueued) {
  return posted_.wait_for(lock, limit, [&] {
    return dueNowLocked() || (pendingWorkCount() == 0 && (!needQueued || !queue_.empty()));
  });
}

void MockTimeEventLoop::post(OnceClosure task) { postDelayed(Duration::zero(), std::move(task)); }

void MockTimeEventLoop::postDelayed(Duration delay, OnceClosure task) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      if (delay < Duration::zero()) delay = Duration::zero();
      queue_.push(Item{elapsed_ + delay, nextSequence_++, std::move(task)});
    }
  }
  // A task posted while closing is dropped here, outside the lock.
  posted_.notify_all();
}

TimePoint MockTimeEventLoop::now() const {
  std::lock_guard lock(mutex_);
  return monotonicStart_ + elapsed_;
}

WallTimePoint MockTimeEventLoop::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<WallTimePoint::duration>(elapsed_);
}

bool MockTimeEventLoop::runOneDue() {
  OnceClosure task;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || queue_.top().due > elapsed_) return false;
    task = std::move(queue_.top().task);
    queue_.pop();
  }
  std::move(task).run();
  return true;
}

std::size_t MockTimeEventLoop::runUntilIdle() {
  std::size_t count = 0;
  while (runOneDue()) ++count;
  return count;
}

void MockTimeEventLoop::fastForwardBy(Duration delta) {
  Duration end;
  {
    std::lock_guard lock(mutex_);
    end = elapsed_ + delta;
  }
  bool waitForWork = true;
  for (;;) {
    runUntilIdle();
    std::unique_lock lock(mutex_);
    if (dueNowLocked()) continue;
    if (waitForWork && pendingWorkCount() > 0) {
      if (waitForRealWork(lock, kRealTimeLimit, false)) continue;
      waitForWork = false;
      lock.unlock();
      diagnostic("mock time moves on although work on another thread has not posted its result");
      continue;
    }
    if (queue_.empty() || queue_.top().due > end) {
      elapsed_ = end;
      break;
    }
    elapsed_ = queue_.top().due;
  }
  runUntilIdle();
}

bool MockTimeEventLoop::runUntil(const std::function<bool()>& done, Duration virtualLimit,
                                 std::chrono::milliseconds realTimeLimit) {
  Duration limit;
  {
    std::lock_guard lock(mutex_);
    limit = elapsed_ + virtualLimit;
  }
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (dueNowLocked()) continue;
    if (queue_.empty() || pendingWorkCount() > 0) {
      if (!waitForRealWork(lock, realTimeLimit, true)) return false;
      continue;
    }
    if (queue_.top().due > limit) return false;
    elapsed_ = queue_.top().due;
  }
}

std::optional<Duration> MockTimeEventLoop::nextDelay() const {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  return queue_.top().due - elapsed_;
}

std::size_t MockTimeEventLoop::pendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace brem
