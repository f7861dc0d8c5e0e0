// Helpers the service runs cannot hold its loop: one that does not finish is killed at its
// deadline, and one that leaves a daemon holding its output is done when it exits.
#include "engine/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brem::tunneld {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, AHelperPastItsDeadlineIsKilledAndItsCommandFails) {
  try {
    (void)runProcess({"sleep", "30"}, {}, 300ms);
    FAIL() << "a helper that never finishes was waited for";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("sleep 30 did not finish"), std::string::npos) << error.what();
  }
}

TEST(ProcessTest, AHelperThatLeavesADaemonHoldingItsOutputIsDoneWhenItExits) {
  // The deadline is far; the answer must come from the helper's exit, not from it.
  ProcessResult result = runProcess({"sh", "-c", "sleep 30 & echo $!; exit 3"}, {}, 20000ms);
  EXPECT_EQ(result.exitCode, 3);
  const pid_t daemon = static_cast<pid_t>(std::stol(result.output));
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(kill(daemon, SIGKILL), 0) << "the daemon should still be running";
  EXPECT_EQ(runProcess({"cat"}, "through standard input").output, "through standard input");
}

}  // namespace
}  // namespace brem::tunneld
