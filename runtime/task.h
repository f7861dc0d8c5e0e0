#pragma once
// Task<T>: the coroutine type of all asynchronous logic.
//
// Contract:
// - Lazy: calling a coroutine that returns Task<T> does nothing until the task is awaited
//   (`co_await std::move(task)`) or spawned. A task is awaited at most once.
// - The awaiter resumes directly when the task finishes (no extra trip through the loop), on
//   whatever thread the task finished on, which is always the loop's thread in this codebase.
// - An exception thrown inside the task is rethrown from the `co_await` that awaits it.
// - `spawn(loop, task, onError)` starts a task that nobody awaits. An error escaping it is
//   handed to `onError` (default: one "[ZORIVER] " diagnostic line on standard error) — never
//   lost silently. The spawned coroutine belongs to the loop until it finishes: destroying the
//   loop destroys it where it is suspended.
//
// Lifetime of the object that started a task: a task started with plain `spawn` keeps running
// after the object that spawned it is gone. An object that starts coroutines touching its
// members starts them through its TaskScope (task_scope.h) instead: such a chain of tasks
// ends at its next resumption once the scope is gone, so no code after a `co_await` ever runs
// against a destroyed owner and no hand-written liveness check is needed.
//
// How a chain ends: every suspension point of this file and of future.h looks at the chain the
// suspending coroutine belongs to, both when it suspends and when it would be resumed: sleeps
// and pending futures resume through `detail::resumeOrEnd`; awaiting a task checks before it
// starts the task and again before the awaiter continues; awaiting a completed future checks
// before it returns. When the owner is gone the chain's root is destroyed instead, which
// destroys every frame of the chain, running only destructors of locals. So code that destroys
// its own owner ends at its next `co_await` of any of these, whatever it awaits. Awaiting
// anything else (an awaitable of another library) is not such a point: the client's views get
// their answers through a Completer (future.h) for that reason.
//
// Work started from a chain for others to wait on (`share`, `withTimeout` in future.h) carries
// the chain's owner: it ends with that owner too. `detail::chainOfCurrentOwner()` is how they
// find it, from the chain whose code runs now on this thread (set for each resumption).
//
// Awaitables provided here: `sleepFor(loop, duration)` resumes through the loop after the
// delay; `yieldToLoop(loop)` resumes on the next turn of the loop.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/event_loop.h"

namespace brem {

template <typename T = void>
class Task;

namespace detail {

// The tasks started by one `TaskScope::spawn`, from the detached root down to the task that is
// suspended now. `owner` expires when the scope is destroyed.
struct TaskChain {
  std::weak_ptr<void> owner;
  std::coroutine_handle<> root;
  [[nodiscard]] bool ended() const { return owner.expired(); }
};
using ChainRef = std::shared_ptr<TaskChain>;

// Destroys the chain's root and with it every frame of the chain. Called from inside a frame of
// the chain (an awaiter's `await_suspend`), the caller must touch nothing of that frame after.
inline void endChain(TaskChain& chain) {
  if (std::coroutine_handle<> root = std::exchange(chain.root, {})) root.destroy();
}

// Ends the chain when the owner is gone; true when it did.
inline bool endIfOwnerGone(const ChainRef& chain) {
  if (!chain || !chain->ended()) return false;
  endChain(*chain);
  return true;
}

// Resumes `handle` as code of `chain`, or, when its chain's owner is gone, destroys the whole
// chain instead.
void resumeOrEnd(std::coroutine_handle<> handle, const ChainRef& chain);

// A new chain for a root started from the current one: same owner, so it ends with it. Null
// when no chain runs now.
[[nodiscard]] ChainRef chainOfCurrentOwner();

// The chain of the coroutine behind `handle`, when it is one of our tasks or roots.
template <typename Promise>
ChainRef chainOf(std::coroutine_handle<Promise> handle) {
  if constexpr (requires { ChainRef(handle.promise().chain); }) {
    return handle.promise().chain;
  } else {
    return nullptr;
  }
}

struct TaskFinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) const noexcept {
    std::coroutine_handle<> continuation = handle.promise().continuation;
    const ChainRef& chain = handle.promise().chain;
    // The finished task may have run the code that destroyed the owner; the awaiting coroutine
    // must not continue. Destroying the root destroys this frame too, so nothing of it is
    // touched afterwards.
    if (continuation && endIfOwnerGone(chain)) return std::noop_coroutine();
    return continuation ? continuation : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  ChainRef chain;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  TaskFinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  [[nodiscard]] bool valid() const { return static_cast<bool>(handle_); }

  // Makes this (not yet started) task the top of `chain`; for TaskScope.
  void bindChain(detail::ChainRef chain) {
    if (handle_) handle_.promise().chain = std::move(chain);
  }

  auto operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return !handle || handle.done(); }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
      detail::ChainRef chain = detail::chainOf(awaiting);
      // The awaiting code may have destroyed its owner since it last suspended: the task must
      // not start on it. Ending the chain destroys this awaiter's frame (and the task with it).
      if (detail::endIfOwnerGone(chain)) return std::noop_coroutine();
      handle.promise().continuation = awaiting;
      handle.promise().chain = std::move(chain);
      return handle;
    }
    T await_resume() { return handle.promise().take(); }
  };

  Handle handle_;
};

namespace detail {
template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

using ErrorHandler = std::function<void(std::exception_ptr)>;

// Writes one "[ZORIVER] unhandled error in a detached task: …" line to standard error.
void reportDetachedError(std::exception_ptr error);

// Starts `task` now, on the calling (loop) thread, up to its first suspension. See the contract
// above for errors and lifetime.
void spawn(EventLoop& loop, Task<void> task, ErrorHandler onError = reportDetachedError);

namespace detail {
// spawn() for a task of a TaskScope: the root is recorded in `chain` so that the chain can be
// destroyed at its next resumption once the owner is gone. A chain whose owner is already gone
// does not start (the task is destroyed unstarted).
void spawnInChain(EventLoop& loop, Task<void> task, ErrorHandler onError, ChainRef chain);
}  // namespace detail

// Resumes the awaiting coroutine through the loop after `delay`.
class SleepAwaiter {
 public:
  SleepAwaiter(EventLoop& loop, Duration delay) : loop_(loop), delay_(delay) {}
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  void await_suspend(std::coroutine_handle<Promise> handle) {
    loop_.postDelayed(delay_, [handle, chain = detail::chainOf(handle)] { detail::resumeOrEnd(handle, chain); });
  }
  void await_resume() const noexcept {}

 private:
  EventLoop& loop_;
  Duration delay_;
};

inline SleepAwaiter sleepFor(EventLoop& loop, Duration delay) { return SleepAwaiter(loop, delay); }
inline SleepAwaiter yieldToLoop(EventLoop& loop) { return SleepAwaiter(loop, Duration::zero()); }

}  // namespace brem
