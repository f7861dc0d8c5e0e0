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
// `cancelAll()` ends every chain started so far, as the owner's destruction would, while the
// owner lives on: this is how an object drops work that a newer request supersedes (a second
// scope per kind of work when only that kind is superseded). It is the one way to cancel: no
// generation counters, no weak pointers tested after a `co_await`.
//
// `poster()` is for a thread of the object's own that reports back: closures it posts run on the
// loop only while the owner exists (and no cancelAll() came between).
//
// Loop thread only (but for a Poster's `post`). What the chain does between two suspensions is
// not interrupted: code that destroys the owner synchronously (a listener, say) ends the chain
// at its next `co_await` of the runtime's awaitables (task.h) or at its return, and must touch
// nothing of the owner until then.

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
    detail::spawnInChain(loop_, std::move(task), std::move(onError), newChain());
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
    return detail::shareInChain(loop_, std::move(task), newChain());
  }

  // Posts to the loop closures that run only while the owner exists. Copies may be used on any
  // thread; take the first one on the loop's thread.
  class Poster {
   public:
    void post(OnceClosure closure) const { postDelayed(Duration::zero(), std::move(closure)); }
    void postDelayed(Duration delay, OnceClosure closure) const {
      loop_->postDelayed(delay, [owner = owner_, closure = std::move(closure)]() mutable {
        if (!owner.expired()) std::move(closure).run();
      });
    }

   private:
    friend class TaskScope;
    Poster(EventLoop& loop, std::weak_ptr<void> owner) : loop_(&loop), owner_(std::move(owner)) {}
    EventLoop* loop_;
    std::weak_ptr<void> owner_;
  };
  [[nodiscard]] Poster poster() const { return Poster(loop_, owner_); }

  // Posts `closure` to the loop; it runs only if the owner still exists by then.
  void post(OnceClosure closure) { poster().post(std::move(closure)); }
  void postDelayed(Duration delay, OnceClosure closure) { poster().postDelayed(delay, std::move(closure)); }

  // Ends every chain started so far (at its next resumption) and drops every closure posted so
  // far; later spawns and posts run normally.
  void cancelAll() { owner_ = std::make_shared<char>(); }

 private:
  [[nodiscard]] detail::ChainRef newChain() const {
    auto chain = std::make_shared<detail::TaskChain>();
    chain->owner = owner_;
    return chain;
  }
  template <typename T>
  static Task<T> awaitResult(Future<T> result) {
    co_return co_await result;
  }

  EventLoop& loop_;
  std::shared_ptr<void> owner_;
};

}  // namespace brem
