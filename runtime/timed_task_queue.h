#pragma once
// TimedTaskQueue: the queue under every EventLoop — tasks ordered by due time, and tasks of the
// same due time by posting order (event_loop.h's ordering contract lives here, once), plus the
// closing drain every loop's destructor needs. A loop keeps only how it waits and wakes up.
//
// Threading: not synchronized by itself. Its owner guards it with the one mutex that also
// guards whatever the owner's waiting depends on (a condition variable's predicate, a clock it
// moves), and holds that mutex for every call except `close`, which takes it itself.

#include <cstdint>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "runtime/event_loop.h"

namespace brem {

class TimedTaskQueue {
 public:
  enum class Pushed {
    dropped,      // the queue is closed; the task was left with the caller
    queued,       // behind an earlier task, which already wakes the loop
    queuedFirst,  // now the earliest task: the loop must be woken for it
  };

  // Queues `task` due at `now + delay` (a negative delay counts as none). Moves from `task` only
  // when it is queued: a dropped task is destroyed by the caller once the mutex is released,
  // since its destructor may post (a completer posts its waiters).
  Pushed push(TimePoint now, Duration delay, OnceClosure&& task);

  // The earliest task when it is due at `now` and, if `postedBefore` is given, was posted
  // before that mark (see `postingMark`); else nothing, and the task stays queued.
  [[nodiscard]] std::optional<OnceClosure> takeDue(TimePoint now,
                                                   std::optional<std::uint64_t> postedBefore = std::nullopt);

  [[nodiscard]] bool isDue(TimePoint now) const { return !heap_.empty() && heap_.top().due <= now; }
  [[nodiscard]] std::optional<TimePoint> nextDue() const;
  [[nodiscard]] bool empty() const { return heap_.empty(); }
  [[nodiscard]] std::size_t size() const { return heap_.size(); }
  // Tasks pushed after this call are "posted after" the returned mark.
  [[nodiscard]] std::uint64_t postingMark() const { return nextSequence_; }

  // Marks the queue closed, so later pushes are dropped, and drops every queued task. Takes
  // `mutex` (the owner's, not held by the caller) only to take the tasks out: they are
  // destroyed outside it, and whatever their destructors post is dropped in turn.
  void close(std::mutex& mutex);

 private:
  struct Item {
    TimePoint due;
    std::uint64_t sequence;
    mutable OnceClosure task;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };
  using Heap = std::priority_queue<Item, std::vector<Item>, Later>;

  Heap heap_;
  std::uint64_t nextSequence_ = 0;
  bool closed_ = false;
};

}  // namespace brem
