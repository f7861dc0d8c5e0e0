#include "host/qt/qt_event_loop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <climits>

namespace brem {

QtEventLoop::QtEventLoop()
    : thread_(QThread::currentThread()), context_(std::make_unique<QObject>()), timer_(std::make_unique<QTimer>()) {
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_.get(), &QTimer::timeout, context_.get(), [this] { runDue(); });
}

QtEventLoop::~QtEventLoop() {
  queue_.close(mutex_);
  timer_.reset();
  // Queued wake-ups addressed to the context go with it.
  context_.reset();
  destroyDetached();
}

bool QtEventLoop::runsTasksOnCurrentThread() const { return QThread::currentThread() == thread_; }

void QtEventLoop::post(OnceClosure task) { postDelayed(Duration::zero(), std::move(task)); }

void QtEventLoop::postDelayed(Duration delay, OnceClosure task) {
  {
    std::lock_guard lock(mutex_);
    // An earlier task already wakes the loop unless this one is now the first.
    if (queue_.push(now(), delay, std::move(task)) == TimedTaskQueue::Pushed::queuedFirst) {
      // Under the lock, so that the destructor cannot remove the context in between.
      QMetaObject::invokeMethod(context_.get(), [this] { runDue(); }, Qt::QueuedConnection);
    }
  }
  // A task posted while closing is dropped here, outside the lock (its destructor may post).
}

void QtEventLoop::arm() {
  std::optional<TimePoint> next;
  {
    std::lock_guard lock(mutex_);
    next = queue_.nextDue();
  }
  if (!next) {
    timer_->stop();
    return;
  }
  // Rounded up and clamped: the timer may wake the loop late, never early, and a due time
  // beyond the int range is reached in several waits.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now()).count();
  if (wait < 0) wait = 0;
  if (wait > INT_MAX) wait = INT_MAX;
  timer_->start(static_cast<int>(wait));
}

void QtEventLoop::runDue() {
  // Only what is due now and was posted before this turn runs here, so a task that keeps
  // posting cannot starve Qt's own events.
  std::uint64_t end;
  {
    std::lock_guard lock(mutex_);
    end = queue_.postingMark();
  }
  for (;;) {
    std::optional<OnceClosure> task;
    {
      std::lock_guard lock(mutex_);
      task = queue_.takeDue(now(), end);
    }
    if (!task) break;
    std::move(*task).run();
  }
  arm();
}

}  // namespace brem
