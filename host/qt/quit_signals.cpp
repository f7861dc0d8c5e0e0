/*
 * Carries SIGTERM and SIGINT through a pipe to a callback in the Qt event loop; the pipe is ready
 * before the handlers are installed and is closed only after they are replaced.
 */
#include "host/qt/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brem {

namespace {

int g_writeFd = -1;
struct sigaction g_previousTerm {};
struct sigaction g_previousInt {};

void onSignal(int signal) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  // Nothing else here: the event loop does the work. A full pipe already holds a request.
  [[maybe_unused]] ssize_t written = ::write(g_writeFd, &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onQuit) : onQuit_(std::move(onQuit)) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  g_writeFd = fds_[1];
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
    unsigned char buffer[16];
    ssize_t count = ::read(fds_[0], buffer, sizeof buffer);
    // Two SIGTERMs before the loop turns give bytes 15, 15 and so two calls; a failed read gives
    // -1 and none.
    for (ssize_t i = 0; i < count; ++i) onQuit_(buffer[i]);
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &g_previousTerm);
  sigaction(SIGINT, &action, &g_previousInt);
}

QuitSignals::~QuitSignals() {
  // The old handlers return first, so that a later signal does not write to a closed descriptor.
  sigaction(SIGTERM, &g_previousTerm, nullptr);
  sigaction(SIGINT, &g_previousInt, nullptr);
  notifier_.reset();
  g_writeFd = -1;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace brem
