#pragma once
// WorkerThread: one background thread for blocking work (file writes), in submission order.
//
// `start(loop, fn)` queues `fn` at once and returns a Future that completes on the loop's
// thread with its result or its exception; `run(loop, fn)` is the same as a task that queues
// when it is first awaited. Jobs run strictly one after another, in the order they were
// queued, so two writes of the same file land in the order they were asked for. A job holds a
// PendingWork of the loop until its result is posted, so mock time waits for it.
//
// Lifetime: the loop must outlive the worker. Destroying the worker finishes the jobs already
// queued, then joins; their results are still posted to the loop.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/future.h"

namespace brem {

class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void submit(std::function<void()> job);
  // For move-only jobs: runs `(*job)()` on the worker.
  template <typename Job>
  void submit(std::shared_ptr<Job> job) {
    submit(std::function<void()>([job] { (*job)(); }));
  }

  template <typename Fn>
  auto start(EventLoop& loop, Fn fn) -> Future<decltype(fn())> {
    using Result = decltype(fn());
    Completer<Result> completer(loop);
    Future<Result> future = completer.future();
    // The completer moves into the posted task, so its last copy never dies on the worker.
    auto job = [&loop, completer = std::move(completer), fn = std::move(fn),
                pending = loop.expectPost()]() mutable {
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<Result>) {
          fn();
          loop.post([completer = std::move(completer)] { completer.complete(); });
        } else {
          Result result = fn();
          loop.post([completer = std::move(completer), result = std::move(result)]() mutable {
            completer.complete(std::move(result));
          });
        }
      } catch (...) {
        error = std::current_exception();
      }
      // Posted after the catch has ended and moved, not copied: this thread then holds no
      // reference to the exception, so it is destroyed on the loop's thread, after whoever
      // catches it there is done with it. (The count is kept inside the C++ runtime, where a
      // race detector cannot see it order a destruction here before a read there.)
      if (error) loop.post([completer = std::move(completer), error = std::move(error)] { completer.completeError(error); });
      pending.release();
    };
    submit(std::make_shared<decltype(job)>(std::move(job)));
    return future;
  }

  template <typename Fn>
  auto run(EventLoop& loop, Fn fn) -> Task<decltype(fn())> {
    // Bound to a local before awaiting: GCC 12 destroys some temporaries of a co_await
    // expression twice.
    Future<decltype(fn())> result = start(loop, std::move(fn));
    co_return co_await result;
  }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brem
