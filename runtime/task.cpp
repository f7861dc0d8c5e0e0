#include "runtime/task.h"

#include <cstdio>

#include "runtime/errors.h"

namespace brem {

namespace {

// The root of a detached task. It starts at once, deregisters itself from the loop when it
// finishes, and owns the awaited Task (and with it the whole chain below it).
struct DetachedRoot {
  struct promise_type {
    EventLoop* loop = nullptr;
    detail::ChainRef chain;
    DetachedRoot get_return_object() noexcept {
      return DetachedRoot{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
    ~promise_type() {
      if (chain) chain->root = {};
      if (loop) loop->unregisterDetached(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };
  std::coroutine_handle<promise_type> handle;
};

DetachedRoot runDetached(Task<void> task, ErrorHandler onError) {
  try {
    co_await std::move(task);
  } catch (...) {
    if (onError) {
      onError(std::current_exception());
    } else {
      reportDetachedError(std::current_exception());
    }
  }
}

}  // namespace

void reportDetachedError(std::exception_ptr error) {
  std::fprintf(stderr, "[ZORIVER] unhandled error in a detached task: %s\n", displayFormOf(error).c_str());
  std::fflush(stderr);
}

void spawn(EventLoop& loop, Task<void> task, ErrorHandler onError) {
  detail::spawnInChain(loop, std::move(task), std::move(onError), nullptr);
}

namespace detail {

void spawnInChain(EventLoop& loop, Task<void> task, ErrorHandler onError, ChainRef chain) {
  if (chain) task.bindChain(chain);
  DetachedRoot root = runDetached(std::move(task), std::move(onError));
  root.handle.promise().loop = &loop;
  loop.registerDetached(root.handle);
  if (chain) {
    chain->root = root.handle;
    root.handle.promise().chain = std::move(chain);
  }
  root.handle.resume();
}

}  // namespace detail

}  // namespace brem
