#include "runtime/timed_task_queue.h"

#include <utility>

namespace brem {

TimedTaskQueue::Pushed TimedTaskQueue::push(TimePoint now, Duration delay, OnceClosure&& task) {
  if (closed_) return Pushed::dropped;
  if (delay < Duration::zero()) delay = Duration::zero();
  const std::uint64_t sequence = nextSequence_++;
  heap_.push(Item{now + delay, sequence, std::move(task)});
  return heap_.top().sequence == sequence ? Pushed::queuedFirst : Pushed::queued;
}

std::optional<OnceClosure> TimedTaskQueue::takeDue(TimePoint now, std::optional<std::uint64_t> postedBefore) {
  if (!isDue(now)) return std::nullopt;
  if (postedBefore && heap_.top().sequence >= *postedBefore) return std::nullopt;
  OnceClosure task = std::move(heap_.top().task);
  heap_.pop();
  return task;
}

std::optional<TimePoint> TimedTaskQueue::nextDue() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().due;
}

void TimedTaskQueue::close(std::mutex& mutex) {
  for (;;) {
    Heap dropped;
    {
      std::lock_guard lock(mutex);
      closed_ = true;
      if (heap_.empty()) return;
      std::swap(dropped, heap_);
    }
  }
}

}  // namespace brem
