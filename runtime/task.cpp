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

namespace {

// The loop's thread runs one chain's code at a time; a resumption nested in another (a spawn
// from inside a chain) puts the outer one back when it returns.
thread_local ChainRef runningChain;

class RunningChainScope {
 public:
  explicit RunningChainScope(ChainRef chain) : previous_(std::exchange(runningChain, std::move(chain))) {}
  RunningChainScope(const RunningChainScope&) = delete;
  RunningChainScope& operator=(const RunningChainScope&) = delete;
  ~RunningChainScope() { runningChain = std::move(previous_); }

 private:
  ChainRef previous_;
};

}  // namespace

void resumeOrEnd(std::coroutine_handle<> handle, const ChainRef& chain) {
  if (endIfOwnerGone(chain)) return;
  RunningChainScope running(chain);
  handle.resume();
}

ChainRef chainOfCurrentOwner() {
  if (!runningChain) return nullptr;
  auto chain = std::make_shared<TaskChain>();
  chain->owner = runningChain->owner;
  return chain;
}

void spawnInChain(EventLoop& loop, Task<void> task, ErrorHandler onError, ChainRef chain) {
  // Started from code that has just destroyed the owner: nothing of it may run.
  if (chain && chain->ended()) return;
  if (chain) task.bindChain(chain);
  DetachedRoot root = runDetached(std::move(task), std::move(onError));
  root.handle.promise().loop = &loop;
  loop.registerDetached(root.handle);
  if (chain) {
    chain->root = root.handle;
    root.handle.promise().chain = chain;
  }
  RunningChainScope running(std::move(chain));
  root.handle.resume();
}

}  // namespace detail

}  // namespace brem
