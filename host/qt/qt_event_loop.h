#pragma once
// QtEventLoop: the EventLoop of the host program, driven by Qt's main event loop.
//
// The loop keeps the queue every loop keeps (runtime/timed_task_queue.h: due time, then
// posting order) and lets Qt wake it: a queued call when a post becomes the earliest task, and
// one precise single-shot timer armed for the earliest due time. Qt's own choices would break
// the contract: a plain single-shot timer of two seconds or more is coarse and may fire up to
// 5 % early, and its interval is an `int` of milliseconds (about 24.8 days). So the timer is
// always Qt::PreciseTimer, a longer wait is clamped and re-armed, and a task runs only once
// `now()` has reached its due time.
//
// `post` and `postDelayed` are safe from any thread. The loop must be created on the thread of
// the QCoreApplication, which is its thread. Tasks still queued when the loop object is
// destroyed are dropped, as are posts made while it is being destroyed.

#include <QTimer>
#include <memory>
#include <mutex>

#include "runtime/event_loop.h"
#include "runtime/timed_task_queue.h"

class QObject;
class QThread;

namespace brem {

class QtEventLoop final : public EventLoop {
 public:
  QtEventLoop();
  ~QtEventLoop() override;

  [[nodiscard]] bool runsTasksOnCurrentThread() const override;
  void post(OnceClosure task) override;
  void postDelayed(Duration delay, OnceClosure task) override;
  [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] WallTimePoint wallNow() const override { return std::chrono::system_clock::now(); }

  // The timer that wakes the loop for its next delayed task, for tests of the timer choice.
  [[nodiscard]] const QTimer& timerForTesting() const { return *timer_; }

 private:
  // On the loop's thread.
  void runDue();
  void arm();

  QThread* thread_;
  std::unique_ptr<QObject> context_;
  std::unique_ptr<QTimer> timer_;
  std::mutex mutex_;
  TimedTaskQueue queue_;  // guarded by mutex_
};

}  // namespace brem
