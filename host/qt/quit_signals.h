#pragma once
// QuitSignals: SIGTERM and SIGINT delivered into the Qt event loop.
//
// The handler only writes the signal number to a self-pipe (async-signal-safe); a
// QSocketNotifier on the other end calls `onQuit` on the main thread, where the quit can stop
// the tunnel like any other. A second signal while quitting calls `onQuit` again; the receiver
// decides what that means. One instance per process; the previous handlers come back when it
// is destroyed.

#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace brem {

class QuitSignals {
 public:
  explicit QuitSignals(std::function<void(int signal)> onQuit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void(int)> onQuit_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace brem
