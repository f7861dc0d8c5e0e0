#include "runtime/event_loop.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace brem {

EventLoop::~EventLoop() { destroyDetached(); }

void EventLoop::destroyDetached() {
  // Destroying a root destroys the whole chain of tasks it awaits, because each task owns the
  // coroutine it awaits. A root's frame unregisters itself as it goes, so work on a copy.
  while (!detached_.empty()) {
    std::vector<void*> roots(detached_.begin(), detached_.end());
    detached_.clear();
    for (void* address : roots) std::coroutine_handle<>::from_address(address).destroy();
  }
}

EventLoop::PendingWork::PendingWork(EventLoop& loop) : loop_(&loop) {
  loop.pendingWork_.fetch_add(1, std::memory_order_acq_rel);
}

EventLoop::PendingWork& EventLoop::PendingWork::operator=(PendingWork&& other) noexcept {
  if (this != &other) {
    release();
    loop_ = std::exchange(other.loop_, nullptr);
  }
  return *this;
}

void EventLoop::PendingWork::release() {
  EventLoop* loop = std::exchange(loop_, nullptr);
  if (loop == nullptr) return;
  loop->pendingWork_.fetch_sub(1, std::memory_order_acq_rel);
  loop->pendingWorkReleased();
}

namespace detail {

void wrongThread(const char* file, int line) {
  std::fprintf(stderr, "[ZORIVER] %s:%d: a loop-thread-only object was used on another thread\n", file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace brem
