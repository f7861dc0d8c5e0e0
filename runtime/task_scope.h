#pragma once
// TaskScope: coroutines that belong to an object and end with it.
//
// An object that starts coroutines touching its members holds a TaskScope, declared as its
// *last* member (like a weak-pointer factory), and starts them with `scope_.spawn(...)`. When
// the object is destroyed, every chain of tasks it started ends at its next resumption: the
// frames are destroyed instead of resumed (task.h), so no statement after a `co_await` runs
// against a destroyed owner. Nothing runs at the moment of destruction itself; a chain that
// is never resumed again is destroyed with the loop.
//
// `run(task)` is for a caller outside the object that awaits one of the object's coroutines
// (a channel handler, say): the task runs as a chain of this scope, and when the owner goes
// first the caller's `co_await` fails with BrokenPromiseError instead of waiting forever.
//
// Loop thread only. What the chain does between two suspensions is not interrupted: code that
// may destroy the owner synchronously (a listener, say) must be the last thing it does before
// its next `co_await` or return.

#include <memory>
#include <utility>

#include "runtime/event_loop.h"
#include "runtime/future.h"
#include "runtime/task.h"

namespace brem {

class TaskScope {
 public:
  explicit TaskScope(EventLoop& loop) : loop_(loop), owner_(std::make_shared<char>()) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() = default;

  [[nodiscard]] EventLoop& loop() const { return loop_; }

  // Starts `task` now, up to its first suspension; errors that escape it go to `onError`.
  void spawn(Task<void> task, ErrorHandler onError = reportDetachedError) {
    auto chain = std::make_shared<detail::TaskChain>();
    chain->owner = owner_;
    detail::spawnInChain(loop_, std::move(task), std::move(onError), std::move(chain));
  }

  // Starts `task` in this scope and returns a task that the caller awaits for its result.
  template <typename T>
  [[nodiscard]] Task<T> run(Task<T> task) {
    return awaitResult(share(std::move(task)));
  }

  // Starts `task` in this scope and returns a Future of its result that any number of
  // coroutines may await (one piece of work shared by many callers). When the owner goes first
  // the future fails with BrokenPromiseError.
  template <typename T>
  [[nodiscard]] Future<T> share(Task<T> task) {
    Completer<T> completer(loop_);
    Future<T> result = completer.future();
    spawn(produce(std::move(task), std::move(completer)));
    return result;
  }

  // Posts `closure` to the loop; it runs only if the owner still exists by then.
  void post(OnceClosure closure) { postDelayed(Duration::zero(), std::move(closure)); }
  void postDelayed(Duration delay, OnceClosure closure) {
    loop_.postDelayed(delay, [owner = std::weak_ptr<void>(owner_), closure = std::move(closure)]() mutable {
      if (!owner.expired()) std::move(closure).run();
    });
  }

  // Ends every chain started so far (at its next resumption); later spawns run normally.
  void cancelAll() { owner_ = std::make_shared<char>(); }

 private:
  template <typename T>
  static Task<void> produce(Task<T> task, Completer<T> out) {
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
  static Task<T> awaitResult(Future<T> result) {
    co_return co_await result;
  }

  EventLoop& loop_;
  std::shared_ptr<void> owner_;
};

}  // namespace brem
