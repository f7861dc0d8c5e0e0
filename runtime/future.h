#pragma once
// Completer<T> and Future<T>: bridges from callback-style work to coroutines, and results
// that several coroutines wait for at once.
//
// Contract:
// - A Completer completes once: the first `complete` or `completeError` wins, later ones are
//   ignored. Call them on the loop's thread (work on other threads posts to the loop first,
//   moving its copy of the completer into the posted task). Debug builds assert the thread.
// - Any number of coroutines may `co_await` the Future (copies share one result). Awaiting a
//   completed future returns at once (unless the awaiter's chain has ended, below); otherwise
//   the waiter is resumed through the loop, in the order the waiters arrived, never inside the
//   `complete` call.
// - Each waiter gets its own copy of the value, or the same error rethrown.
// - When the last copy of a Completer is destroyed without completing, the future fails with
//   BrokenPromiseError, so no waiter is left suspended by a producer that forgot it (or that
//   was itself destroyed, such as a task of a TaskScope whose owner is gone).
// - A waiter that belongs to a TaskScope whose owner is gone is not resumed: its chain ends
//   (task.h). That holds for a completed future too: code that has destroyed its owner ends
//   at the `co_await`, it does not run on.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/errors.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"

namespace brem {

namespace detail {

struct FutureWaiter {
  std::coroutine_handle<> handle;
  ChainRef chain;
};

struct FutureStateBase {
  explicit FutureStateBase(EventLoop& l) : loop(l) {}
  EventLoop& loop;
  bool done = false;
  std::exception_ptr error;
  std::vector<FutureWaiter> waiters;

  void finish() {
    BREM_ASSERT_ON_LOOP_THREAD(loop);
    done = true;
    for (FutureWaiter& waiter : std::exchange(waiters, {})) {
      loop.post([waiter = std::move(waiter)] { resumeOrEnd(waiter.handle, waiter.chain); });
    }
  }
};

template <typename T>
struct FutureState : FutureStateBase {
  using FutureStateBase::FutureStateBase;
  std::optional<T> value;
};

template <>
struct FutureState<void> : FutureStateBase {
  using FutureStateBase::FutureStateBase;
};

// Shared by the copies of one Completer; its destruction is "the last producer is gone".
struct CompleterToken {
  explicit CompleterToken(std::shared_ptr<FutureStateBase> s) : state(std::move(s)) {}
  CompleterToken(const CompleterToken&) = delete;
  CompleterToken& operator=(const CompleterToken&) = delete;
  ~CompleterToken() {
    if (state->done) return;
    state->error = std::make_exception_ptr(BrokenPromiseError());
    state->finish();
  }
  std::shared_ptr<FutureStateBase> state;
};

}  // namespace detail

template <typename T = void>
class Future {
 public:
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] bool isCompleted() const { return state_->done; }
  // True when both futures wait for the same piece of work.
  [[nodiscard]] bool sameStateAs(const Future& other) const { return state_ == other.state_; }

  auto operator co_await() const noexcept { return Awaiter{state_}; }

 private:
  struct Awaiter {
    std::shared_ptr<detail::FutureState<T>> state;
    // Always through await_suspend: only there is the awaiter's chain known.
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> handle) {
      detail::ChainRef chain = detail::chainOf(handle);
      if (state->done) {
        // Ending the chain destroys this awaiter's frame: nothing of it is touched after.
        return detail::endIfOwnerGone(chain);
      }
      BREM_ASSERT_ON_LOOP_THREAD(state->loop);
      state->waiters.push_back(detail::FutureWaiter{handle, std::move(chain)});
      return true;
    }
    T await_resume() const {
      if (state->error) std::rethrow_exception(state->error);
      if constexpr (!std::is_void_v<T>) return *state->value;
    }
  };

  std::shared_ptr<detail::FutureState<T>> state_;
};

template <typename T = void>
class Completer {
 public:
  explicit Completer(EventLoop& loop)
      : state_(std::make_shared<detail::FutureState<T>>(loop)), token_(std::make_shared<detail::CompleterToken>(state_)) {}

  [[nodiscard]] Future<T> future() const { return Future<T>(state_); }
  [[nodiscard]] bool isCompleted() const { return state_->done; }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  void complete(U value) const {
    BREM_ASSERT_ON_LOOP_THREAD(state_->loop);
    if (state_->done) return;
    state_->value.emplace(std::move(value));
    state_->finish();
  }
  template <typename U = T>
    requires std::is_void_v<U>
  void complete() const {
    BREM_ASSERT_ON_LOOP_THREAD(state_->loop);
    if (state_->done) return;
    state_->finish();
  }
  void completeError(std::exception_ptr error) const {
    BREM_ASSERT_ON_LOOP_THREAD(state_->loop);
    if (state_->done) return;
    state_->error = std::move(error);
    state_->finish();
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
  std::shared_ptr<detail::CompleterToken> token_;
};

namespace detail {

// Runs `task` and hands its result or error to `out`.
template <typename T>
Task<void> produce(Task<T> task, Completer<T> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.complete();
    } else {
      out.complete(co_await std::move(task));
    }
  } catch (...) {
    out.completeError(std::current_exception());
  }
}

template <typename T>
Future<T> shareInChain(EventLoop& loop, Task<T> task, ChainRef chain) {
  Completer<T> completer(loop);
  Future<T> result = completer.future();
  spawnInChain(loop, produce(std::move(task), std::move(completer)), reportDetachedError, std::move(chain));
  return result;
}

}  // namespace detail

// Starts `task` now and returns a Future of its result, so several coroutines can wait for one
// piece of work (for example one token refresh shared by every caller). Started from a
// coroutine of a TaskScope, the work belongs to the same owner: it ends with it, and its
// waiters elsewhere fail with BrokenPromiseError. Elsewhere it runs detached, as `spawn` does.
template <typename T>
Future<T> share(EventLoop& loop, Task<T> task) {
  return detail::shareInChain(loop, std::move(task), detail::chainOfCurrentOwner());
}

// share() for work that must finish even when the object that started it goes first (a session
// import whose own notification replaces the screen that started it). `task` must borrow
// nothing of that object.
template <typename T>
Future<T> shareDetached(EventLoop& loop, Task<T> task) {
  return detail::shareInChain(loop, std::move(task), nullptr);
}

// Awaits `task` for at most `limit` of loop time. When the limit passes first, fails with
// TimeoutError(`what`); the task itself keeps running and its late result is discarded. Like
// share(), the task belongs to the owner of the chain that awaits this, and ends with it.
template <typename T>
Task<T> withTimeout(EventLoop& loop, Task<T> task, Duration limit, std::string what) {
  Future<T> result = share(loop, std::move(task));
  Completer<T> raced(loop);
  auto forward = [](Future<T> from, Completer<T> to) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await from;
        to.complete();
      } else {
        to.complete(co_await from);
      }
    } catch (...) {
      to.completeError(std::current_exception());
    }
  };
  detail::spawnInChain(loop, forward(result, raced), reportDetachedError, detail::chainOfCurrentOwner());
  loop.postDelayed(limit, [raced, what = std::move(what)] {
    raced.completeError(std::make_exception_ptr(TimeoutError(what)));
  });
  co_return co_await raced.future();
}

}  // namespace brem
