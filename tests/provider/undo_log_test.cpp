// The undo log's process step: an engine child is reaped whether it is still running or
// already ended on its own, so a long-lived service accumulates no zombies.
#include "provider/undo_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace brem::tunneld {
namespace {

pid_t startChild(bool exitAtOnce) {
  pid_t pid = fork();
  if (pid == 0) {
    if (exitAtOnce) _exit(0);
    // Runs until signalled; its command line is the test program's own.
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool isZombie(pid_t pid) {
  auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(UndoLogTest, StoppingAnEngineReapsItWhetherRunningOrAlreadyEnded) {
  struct Case {
    const char* what;
    bool exitAtOnce;
    const char* name;
  };
  for (const Case& c : {Case{"still running", false, "sleep"}, Case{"already ended", true, "sleep"}}) {
    SCOPED_TRACE(c.what);
    pid_t pid = startChild(c.exitAtOnce);
    ASSERT_GT(pid, 0);
    if (c.exitAtOnce) {
      for (int i = 0; i < 500 && !isZombie(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(isZombie(pid));
    } else {
      // Wait until the child runs the named program, as the engine would.
      for (int i = 0; i < 500 && !readWholeFile("/proc/" + std::to_string(pid) + "/cmdline")->starts_with("sleep");
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    UndoLog log(std::nullopt);
    log.add(UndoStep{UndoStep::Kind::stopProcess, {}, {}, {}, pid, c.name});
    EXPECT_TRUE(log.undoAll().empty());
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
}  // namespace brem::tunneld
