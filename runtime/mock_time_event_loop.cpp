#include "runtime/mock_time_event_loop.h"

#include "runtime/diagnostics.h"

namespace brem {

WallTimePoint MockTimeEventLoop::defaultWallStart() {
  return WallTimePoint(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
}

MockTimeEventLoop::MockTimeEventLoop(WallTimePoint wallStart)
    : monotonicStart_(TimePoint(std::chrono::hours(1))), wallStart_(wallStart) {}

MockTimeEventLoop::~MockTimeEventLoop() {
  queue_.close(mutex_);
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
    (void)queue_.push(nowLocked(), delay, std::move(task));
  }
  // A task posted while closing is dropped here, outside the lock.
  posted_.notify_all();
}

TimePoint MockTimeEventLoop::now() const {
  std::lock_guard lock(mutex_);
  return nowLocked();
}

WallTimePoint MockTimeEventLoop::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<WallTimePoint::duration>(elapsed_);
}

bool MockTimeEventLoop::runOneDue() {
  std::optional<OnceClosure> task;
  {
    std::lock_guard lock(mutex_);
    task = queue_.takeDue(nowLocked());
  }
  if (!task) return false;
  std::move(*task).run();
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
    std::optional<TimePoint> next = queue_.nextDue();
    if (!next || *next - monotonicStart_ > end) {
      elapsed_ = end;
      break;
    }
    elapsed_ = *next - monotonicStart_;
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
    Duration next = *queue_.nextDue() - monotonicStart_;
    if (next > limit) return false;
    elapsed_ = next;
  }
}

std::optional<Duration> MockTimeEventLoop::nextDelay() const {
  std::lock_guard lock(mutex_);
  std::optional<TimePoint> next = queue_.nextDue();
  if (!next) return std::nullopt;
  return *next - nowLocked();
}

std::size_t MockTimeEventLoop::pendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace brem
