#pragma once
// UndoLog: every change the service makes to the system, recorded as the step that reverses
// it and written (synced) to a state file *before* the change is made. Stop and shutdown
// replay the steps in reverse; a service started after a crash finds the file and does the
// same, so the machine ends up exactly as it was before the tunnel, whatever point the service
// died at. A step recorded for a change that never happened is replayed all the same: every
// step copes with its thing being absent.
//
// The file lives where it survives a power loss (by default /var/lib/brem-vpn), so the service
// started at boot still restores what outlives a reboot (resolv.conf). It carries the boot it
// was written in: processes do not outlive a boot, so their steps are dropped after a reboot
// rather than aimed at whatever process has the pid now.
//
// Replaying never stops at a failed step (a link that is already gone takes its addresses and
// routes with it); failures are only reported.
//
// Fault injection for tests: with BREM_TUNNELD_FAULT_AT_STEP=N in the environment, the process
// ends (exit code 99, no clean-up) at the Nth `faultPoint()`, one before and one after each
// change, so a test can kill the service at every step of a start.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brem::tunneld {

struct UndoStep {
  enum class Kind { run, writeFile, stopProcess };
  Kind kind = Kind::run;
  std::vector<std::string> argv;  // run
  std::string path;               // writeFile: the file; stopProcess: unused
  std::string content;            // writeFile: the bytes it held before
  pid_t pid = 0;                  // stopProcess
  std::string processName;        // stopProcess: checked against /proc before signalling
};

class UndoLog {
 public:
  // Without a path nothing is written (tests).
  explicit UndoLog(std::optional<std::filesystem::path> stateFile) : stateFile_(std::move(stateFile)) {}

  void add(UndoStep step);
  // Where a test may end the service (see above); nothing otherwise.
  static void faultPoint();
  [[nodiscard]] bool empty() const { return steps_.empty(); }
  [[nodiscard]] const std::vector<UndoStep>& steps() const { return steps_; }
  // Replays the steps newest first, then forgets them and removes the state file. Returns the
  // failures as text.
  std::vector<std::string> undoAll();

  // Loads the steps a crashed service left (nothing when there is no file).
  void loadLeftovers();

 private:
  void save() const;

  std::optional<std::filesystem::path> stateFile_;
  std::vector<UndoStep> steps_;
};

// The text of a file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// Replaces `path` with `content` as a file of mode 0600, through a temporary beside it that is
// synced before the rename (and the folder after it), so a crash or power loss leaves the old
// file or the new one, never a torn one, and never one others can read. Throws
// std::runtime_error.
void writePrivateFileDurably(const std::filesystem::path& path, const std::string& content);
// Rewrites the file in place (keeping its inode, so bind-mounted files work too).
void writeWholeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace brem::tunneld
