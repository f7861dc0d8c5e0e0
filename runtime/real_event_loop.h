#pragma once
// RealEventLoop: an EventLoop on the real clocks for command-line processes (the local
// service's tools, benchmarks, tests that talk to real sockets).
//
// `run()` processes tasks on the calling thread until `quit()` is called (from any thread or
// from a task). Tasks posted before `run()` wait for it.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/event_loop.h"
#include "runtime/timed_task_queue.h"

namespace brem {

class RealEventLoop final : public EventLoop {
 public:
  RealEventLoop() = default;
  ~RealEventLoop() override;

  // Until `run()` is called the loop's thread is the one that created it; then the one
  // running it.
  [[nodiscard]] bool runsTasksOnCurrentThread() const override;
  void post(OnceClosure task) override;
  void postDelayed(Duration delay, OnceClosure task) override;
  [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] WallTimePoint wallNow() const override { return std::chrono::system_clock::now(); }

  void run();
  void quit();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  TimedTaskQueue queue_;  // guarded by mutex_
  bool quit_ = false;
  std::atomic<std::thread::id> thread_{std::this_thread::get_id()};
};

}  // namespace brem
