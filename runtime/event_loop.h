#pragma once
// EventLoop: where all of a side's logic runs.
//
// Contract, for every implementation:
// - `post` and `postDelayed` may be called from any thread; the task always runs later on the
//   loop's own thread, never inside the call that posted it.
// - Tasks posted with no delay run in the order they were posted. Delayed tasks run when their
//   due time (now() + delay at the time of posting) has come, in due-time order, and tasks with
//   the same due time in posting order. A delayed task never overtakes an earlier-posted task
//   that is already due.
// - `now()` is monotonic and only moves forward; `wallNow()` is the wall clock. Mock-time loops
//   move both together.
// - Destroying a loop drops the tasks still queued without running them, then destroys the
//   coroutines that are still suspended in detached spawns (see task.h). Objects those
//   coroutines reference must therefore not rely on a suspended coroutine ever finishing.
// - Work handed to another thread (a worker, a transfer) holds a PendingWork from
//   `expectPost()` until it has posted its result. A loop on virtual time does not move its
//   clock while any is held, so a virtual time-out cannot overtake a real answer that is
//   already on its way. Real-time loops only count them.
// - `runsTasksOnCurrentThread()` tells whether the caller is on the thread that runs this
//   loop's tasks; loop-thread-only objects check it with BREM_ASSERT_ON_LOOP_THREAD.
//
// Implementations: MockTimeEventLoop (tests, virtual time), RealEventLoop (command-line
// processes, real time), and a Qt-driven loop in the host program.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include <utility>

#include "runtime/once_closure.h"

namespace brem {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTimePoint = std::chrono::system_clock::time_point;

class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  virtual ~EventLoop();

  // Held by work running on another thread until it has posted its result to the loop. The
  // loop must outlive every PendingWork it handed out.
  class PendingWork {
   public:
    PendingWork() = default;
    explicit PendingWork(EventLoop& loop);
    PendingWork(PendingWork&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
    PendingWork& operator=(PendingWork&& other) noexcept;
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;
    ~PendingWork() { release(); }

    // Call right after posting the result; later calls do nothing.
    void release();

   private:
    EventLoop* loop_ = nullptr;
  };

  [[nodiscard]] PendingWork expectPost() { return PendingWork(*this); }
  [[nodiscard]] std::size_t pendingWorkCount() const { return pendingWork_.load(std::memory_order_acquire); }

  [[nodiscard]] virtual bool runsTasksOnCurrentThread() const = 0;

  virtual void post(OnceClosure task) = 0;
  virtual void postDelayed(Duration delay, OnceClosure task) = 0;
  [[nodiscard]] virtual TimePoint now() const = 0;
  [[nodiscard]] virtual WallTimePoint wallNow() const = 0;

  // Whole seconds since the Unix epoch, truncated.
  [[nodiscard]] std::int64_t wallNowEpochSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count();
  }

  // Bookkeeping of detached coroutines (task.h); not for general use.
  void registerDetached(std::coroutine_handle<> root) { detached_.insert(root.address()); }
  void unregisterDetached(std::coroutine_handle<> root) { detached_.erase(root.address()); }

 protected:
  // Implementations call this first in their destructor, after clearing their queues.
  void destroyDetached();

  // Called on the releasing thread after the count of pending work dropped.
  virtual void pendingWorkReleased() {}

 private:
  std::unordered_set<void*> detached_;
  std::atomic<std::size_t> pendingWork_{0};
};

// Loop-thread-only objects call this at their entry points. Active where assertions are (no
// NDEBUG); a violation writes one line naming the place and aborts.
#ifdef NDEBUG
#define BREM_ASSERT_ON_LOOP_THREAD(loop) ((void)0)
#else
#define BREM_ASSERT_ON_LOOP_THREAD(loop) \
  ((loop).runsTasksOnCurrentThread() ? (void)0 : ::brem::detail::wrongThread(__FILE__, __LINE__))
#endif

namespace detail {
[[noreturn]] void wrongThread(const char* file, int line);
}  // namespace detail

}  // namespace brem
