#include "runtime/real_event_loop.h"

namespace brem {

RealEventLoop::~RealEventLoop() {
  queue_.close(mutex_);
  destroyDetached();
}

void RealEventLoop::post(OnceClosure task) { postDelayed(Duration::zero(), std::move(task)); }

void RealEventLoop::postDelayed(Duration delay, OnceClosure task) {
  {
    std::lock_guard lock(mutex_);
    (void)queue_.push(now(), delay, std::move(task));
  }
  // A task posted while closing is dropped here, outside the lock.
  wake_.notify_all();
}

bool RealEventLoop::runsTasksOnCurrentThread() const { return thread_.load() == std::this_thread::get_id(); }

void RealEventLoop::run() {
  thread_.store(std::this_thread::get_id());
  std::unique_lock lock(mutex_);
  quit_ = false;
  while (!quit_) {
    std::optional<TimePoint> due = queue_.nextDue();
    if (!due) {
      wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      continue;
    }
    std::optional<OnceClosure> task = queue_.takeDue(now());
    if (!task) {
      wake_.wait_until(lock, *due);
      continue;
    }
    lock.unlock();
    std::move(*task).run();
    task.reset();
    lock.lock();
  }
}

void RealEventLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

}  // namespace brem
