#include "runtime/real_event_loop.h"

namespace brem {

RealEventLoop::~RealEventLoop() {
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

void RealEventLoop::post(OnceClosure task) { postDelayed(Duration::zero(), std::move(task)); }

void RealEventLoop::postDelayed(Duration delay, OnceClosure task) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      if (delay < Duration::zero()) delay = Duration::zero();
      queue_.push(Item{now() + delay, nextSequence_++, std::move(task)});
    }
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
    if (queue_.empty()) {
      wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      continue;
    }
    TimePoint due = queue_.top().due;
    if (due > now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    OnceClosure task = std::move(queue_.top().task);
    queue_.pop();
    lock.unlock();
    std::move(task).run();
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
