#pragma once
// Waiting in real time for work that runs outside any loop the test controls: a thread of the
// code under test, a spawned service, the kernel. Everything on a loop waits on mock time
// instead (run_task.h, MockTimeEventLoop::runUntil); this is only for what has no such clock.

#include <chrono>
#include <thread>

namespace brem::testing {

// Polls `ready` every `every` until it holds or `within` has passed; returns whether it held
// (it is asked once more at the end, so a late success still counts).
template <typename Predicate>
bool eventually(Predicate ready, std::chrono::milliseconds within = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

}  // namespace brem::testing
