#pragma once
// MockTimeEventLoop: an EventLoop on virtual time, for tests.
//
// Time stands still until the test moves it. `runUntilIdle` runs everything that is due now
// (including what those tasks post for now); `fastForwardBy` moves time forward step by step
// to each due task in order, running it at its own due time, so a 20-second wait takes
// microseconds and every timer fires in the order it would in real time.
//
// Posting from another thread (a real HTTP transfer in a test) is allowed: such tasks are
// queued like any other. While work on another thread holds a PendingWork (event_loop.h),
// virtual time stands still: `fastForwardBy` and `runUntil` first wait, a bounded amount of
// *real* time, for that work to post its result, so a virtual time-out never fires ahead of a
// real answer that is on its way. `runUntil` also waits for posts when nothing else is left.
//
// The loop's thread is the one that created it; all run methods must be called there.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/event_loop.h"
#include "runtime/timed_task_queue.h"

namespace brem {

class MockTimeEventLoop final : public EventLoop {
 public:
  // Wall-clock time starts at the given instant (default: 2026-01-01T00:00:00Z) so tests that
  // compute expiries get the same numbers on every run.
  explicit MockTimeEventLoop(WallTimePoint wallStart = defaultWallStart());
  ~MockTimeEventLoop() override;

  // How long a run method waits in real time for pending work before it gives up on it.
  static constexpr std::chrono::milliseconds kRealTimeLimit{30000};

  [[nodiscard]] bool runsTasksOnCurrentThread() const override;
  void post(OnceClosure task) override;
  void postDelayed(Duration delay, OnceClosure task) override;
  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] WallTimePoint wallNow() const override;

  // Runs every task due at the current time, including ones they post for now. Returns the
  // number of tasks run.
  std::size_t runUntilIdle();

  // Advances time by `delta`, running each task at its due time. Ends with runUntilIdle at
  // the final time. Before each step of time it waits for pending work (see above); work
  // still pending after kRealTimeLimit is given up on with a diagnostic line.
  void fastForwardBy(Duration delta);

  // Runs tasks and advances time to the next due task until `done()` holds. When work is
  // pending on another thread, or nothing is queued at all, waits up to `realTimeLimit` of
  // real time for a post. Returns false when `done()` still doesn't hold after `virtualLimit`
  // of virtual time or when a real-time wait ran out.
  bool runUntil(const std::function<bool()>& done, Duration virtualLimit = std::chrono::hours(24),
                std::chrono::milliseconds realTimeLimit = kRealTimeLimit);

  // Time until the next queued task is due, or nothing when the queue is empty.
  [[nodiscard]] std::optional<Duration> nextDelay() const;
  [[nodiscard]] std::size_t pendingCount() const;

  static WallTimePoint defaultWallStart();

 private:
  bool runOneDue();
  void pendingWorkReleased() override;
  // With the lock held.
  [[nodiscard]] TimePoint nowLocked() const { return monotonicStart_ + elapsed_; }
  [[nodiscard]] bool dueNowLocked() const { return queue_.isDue(nowLocked()); }
  // With the lock held: waits until a task is due now or no work is pending (and, when
  // `needQueued`, something is queued). False when `limit` of real time ran out first.
  bool waitForRealWork(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, bool needQueued);

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  TimedTaskQueue queue_;  // guarded by mutex_, as is elapsed_
  Duration elapsed_{0};
  TimePoint monotonicStart_;
  WallTimePoint wallStart_;
  std::thread::id thread_ = std::this_thread::get_id();
};

}  // namespace brem
