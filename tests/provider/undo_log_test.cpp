// The undo log's process step: an engine child is reaped whether it is still running or
// already ended on its own, so a long-lived service accumulates no zombies. Its state file:
// private, and read back after a reboot without the steps aimed at processes.
#include "provider/undo_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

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
      ASSERT_TRUE(testing::eventually([&] { return isZombie(pid); }, std::chrono::seconds(1), std::chrono::milliseconds(2)));
    } else {
      // Wait until the child runs the named program, as the engine would.
      (void)testing::eventually(
          [&] { return readWholeFile("/proc/" + std::to_string(pid) + "/cmdline")->starts_with("sleep"); },
          std::chrono::seconds(1), std::chrono::milliseconds(2));
    }
    UndoLog log(std::nullopt);
    log.add(UndoStep{UndoStep::Kind::stopProcess, {}, {}, {}, pid, c.name});
    EXPECT_TRUE(log.undoAll().empty());
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(UndoLogTest, TheStateFileIsPrivateAndAfterARebootNoProcessIsSignalled) {
  ::brem::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "tunneld.state";
  {
    UndoLog log(file);
    log.add(UndoStep{UndoStep::Kind::run, {"ip", "link", "del", "dev", "brem0"}, {}, {}, 0, {}});
    log.add(UndoStep{UndoStep::Kind::stopProcess, {}, {}, {}, 4242, "wireguard-go"});
  }
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    UndoLog sameBoot(file);
    sameBoot.loadLeftovers();
    EXPECT_EQ(sameBoot.steps().size(), 2u);
  }
  // The same file as another boot wrote it.
  std::string text = *readWholeFile(file);
  const std::string boot = *readWholeFile("/proc/sys/kernel/random/boot_id");
  std::string::size_type at = text.find(boot.substr(0, 8));
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 8, "00000000");
  writePrivateFileDurably(file, text);
  UndoLog afterReboot(file);
  afterReboot.loadLeftovers();
  ASSERT_EQ(afterReboot.steps().size(), 1u);
  EXPECT_EQ(afterReboot.steps()[0].kind, UndoStep::Kind::run);
}

}  // namespace
}  // namespace brem::tunneld
