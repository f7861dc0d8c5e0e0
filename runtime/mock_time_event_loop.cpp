#include "runtime/mock_time_event_loop.h"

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
  for (;;) {
    runUntilIdle();
    std::lock_guard lock(mutex_);
    if (queue_.empty() || queue_.top().due > end) break;
    elapsed_ = queue_.top().due;
  }
  {
    std::lock_guard lock(mutex_);
    elapsed_ = end;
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
    if (queue_.empty()) {
      if (!posted_.wait_for(lock, realTimeLimit, [&] { return !queue_.empty(); })) return false;
      continue;
    }
    if (queue_.top().due > limit) return false;
    if (queue_.top().due > elapsed_) elapsed_ = queue_.top().due;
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
