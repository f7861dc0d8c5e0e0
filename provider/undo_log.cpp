/*
 * Keeps the reversing steps in memory and mirrors the whole list as JSON in the state file, if
 * there is one. Adding a step saves it before the caller makes its change; undoing walks the list
 * from the back, collects failures, then drops both list and file. Leftovers of a crash are read
 * back into the same list, so the same undo serves them. The state file is replaced through a
 * synced temporary, while restored system files are rewritten in place.
 */
#include "provider/undo_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/process.h"

namespace brem::tunneld {

namespace {

// The kind is not stored as such: the key present (run, write or stop_pid) tells fromJson which it
// is, so a new kind needs a key of its own in both functions.
nlohmann::json toJson(const UndoStep& step) {
  nlohmann::json json;
  switch (step.kind) {
    case UndoStep::Kind::run:
      json["run"] = step.argv;
      break;
    case UndoStep::Kind::writeFile:
      json["write"] = step.path;
      json["content"] = step.content;
      break;
    case UndoStep::Kind::stopProcess:
      json["stop_pid"] = step.pid;
      json["name"] = step.processName;
      break;
  }
  return json;
}

// An entry of the wrong shape gives nothing, and loadLeftovers then skips that entry alone. One
// bad argument voids a whole command, since running it with a piece missing could do something
// else.
std::optional<UndoStep> fromJson(const nlohmann::json& json) {
  UndoStep step;
  if (json.contains("run") && json["run"].is_array()) {
    step.kind = UndoStep::Kind::run;
    for (const auto& argument : json["run"]) {
      if (!argument.is_string()) return std::nullopt;
      step.argv.push_back(argument.get<std::string>());
    }
    if (step.argv.empty()) return std::nullopt;
    return step;
  }
  if (json.contains("write") && json["write"].is_string() && json.contains("content") && json["content"].is_string()) {
    step.kind = UndoStep::Kind::writeFile;
    step.path = json["write"].get<std::string>();
    step.content = json["content"].get<std::string>();
    return step;
  }
  if (json.contains("stop_pid") && json["stop_pid"].is_number_integer() && json.contains("name") &&
      json["name"].is_string()) {
    step.kind = UndoStep::Kind::stopProcess;
    step.pid = json["stop_pid"].get<pid_t>();
    step.processName = json["name"].get<std::string>();
    // To kill(), 0 and negative numbers mean whole process groups, and pid 1 is init, so none of
    // them may come out of a file.
    return step.pid > 1 ? std::optional<UndoStep>(step) : std::nullopt;
  }
  return std::nullopt;
}

// Looks for the name anywhere in the command line, arguments included. A process that is gone has
// no such file and counts as not running.
bool processRuns(pid_t pid, const std::string& name) {
  auto commandLine = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  return commandLine && commandLine->find(name) != std::string::npos;
}

void stopProcess(pid_t pid, const std::string& name) {
  // An engine of ours that already ended (the interface went first, or it died) is a zombie
  // whose command line reads empty: reap it here, or it stays in the process table for as
  // long as the service runs.
  if (waitpid(pid, nullptr, WNOHANG) == pid) return;
  // The pid may have been reused since the state file was written: only a process that still
  // runs the engine is signalled.
  if (!processRuns(pid, name)) return;
  kill(pid, SIGTERM);
  // Polls for about two seconds, 200 times 10 ms, so a process that ends on SIGTERM gets to clean
  // up and is reaped here.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return;
    if (reaped < 0 && !processRuns(pid, name)) return;  // not our child: gone when /proc says so
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait for a child ends; for a process that is not a child it
  // returns at once with an error.
  waitpid(pid, nullptr, 0);
}

}  // namespace

// Reads to the end of the stream instead of asking for the size, because files under /proc report
// a size of zero. An empty file gives an empty string, not nothing.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeWholeFile(const std::filesystem::path& path, const std::string& content) {
  // Without O_CREAT a missing file is an error and is not created; O_NOFOLLOW refuses a path whose
  // last part is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t count = ::write(fd, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ::close(fd);
      throw std::runtime_error("Cannot write " + path.string());
    }
    written += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

void writePrivateFileDurably(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  ::unlink(temporary.c_str());
  // O_EXCL after the unlink makes sure the bytes go into a file created here with mode 0600; an
  // old temporary would have kept its own mode.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot write " + temporary.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < content.size()) {
    ssize_t count = ::write(fd, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) ok = false;
    if (count > 0) written += static_cast<std::size_t>(count);
  }
  // The data must be on disk before the rename, or a power loss could leave the new name on an
  // empty file.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
  }
  // Syncing the folder makes the rename itself last. A bare file name has no parent path, so the
  // current folder stands in; a folder that cannot be opened is passed over, as the file is
  // already replaced.
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    (void)::fsync(directory);
    ::close(directory);
  }
}

// Call this before making the change. If saving throws, the step stays in memory, so undoAll still
// replays it, and the caller learns that it is not on disk. The fault point sits where a step is
// recorded but its change not yet made.
void UndoLog::add(UndoStep step) {
  steps_.push_back(std::move(step));
  save();
  faultPoint();
}

// The variable is read once, on the first call, and the count is shared by all logs of the
// process: with 3, two calls return and the third ends it. An unset or non-numeric value turns
// this off. _Exit runs no destructors or exit handlers, much like a crash.
void UndoLog::faultPoint() {
  static const long faultAt = [] {
    const char* text = std::getenv("BREM_TUNNELD_FAULT_AT_STEP");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
  }();
  static long reached = 0;
  if (faultAt > 0 && ++reached == faultAt) {
    std::fprintf(stderr, "brem-tunneld: ending at fault point %ld as asked\n", reached);
    std::_Exit(99);
  }
}

namespace {

// The kernel draws this id anew at each boot. Its trailing newline stays in, which does not matter
// as it is only compared with a value read the same way.
std::string currentBoot() { return readWholeFile("/proc/sys/kernel/random/boot_id").value_or(""); }

}  // namespace

void UndoLog::save() const {
  if (!stateFile_) return;
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& step : steps_) steps.push_back(toJson(step));
  nlohmann::json json = {{"boot", currentBoot()}, {"steps", std::move(steps)}};
  writePrivateFileDurably(*stateFile_, json.dump() + "\n");
}

std::vector<std::string> UndoLog::undoAll() {
  std::vector<std::string> failures;
  // Newest first, because a later change may rest on an earlier one. The try is inside the loop,
  // so an exception costs only its own step.
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    try {
      switch (step->kind) {
        case UndoStep::Kind::run: {
          ProcessResult result = runProcess(step->argv);
          // A step recorded before its change may find nothing to undo (the change never
          // happened, or went with its link): that is no failure.
          bool absent = result.output.find("Cannot find device") != std::string::npos ||
                        result.output.find("No such file or directory") != std::string::npos;
          if (result.exitCode != 0 && !absent) failures.push_back(commandText(step->argv) + ": " + result.output);
          break;
        }
        case UndoStep::Kind::writeFile:
          writeWholeFile(step->path, step->content);
          break;
        case UndoStep::Kind::stopProcess:
          stopProcess(step->pid, step->processName);
          break;
      }
    } catch (const std::exception& error) {
      failures.push_back(error.what());
    }
  }
  // Failed steps are forgotten too: they are reported once and not tried again by a later call.
  steps_.clear();
  if (stateFile_) {
    std::error_code ignored;
    std::filesystem::remove(*stateFile_, ignored);
  }
  return failures;
}

void UndoLog::loadLeftovers() {
  if (!stateFile_) return;
  auto text = readWholeFile(*stateFile_);
  if (!text) return;
  // With exceptions off, broken JSON gives a discarded value, neither object nor array, so nothing
  // is loaded.
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  // Files of earlier versions hold the bare list, written in this boot (they lived in /run).
  bool sameBoot = true;
  if (json.is_object()) {
    // An object without a readable boot id counts as written in another boot, which drops its
    // stopProcess steps and keeps the rest.
    sameBoot = json.contains("boot") && json["boot"].is_string() && json["boot"].get<std::string>() == currentBoot();
    json = json.contains("steps") ? json["steps"] : nlohmann::json();
  }
  if (!json.is_array()) return;
  for (const auto& item : json) {
    auto step = fromJson(item);
    if (!step) continue;
    if (step->kind == UndoStep::Kind::stopProcess && !sameBoot) continue;
    steps_.push_back(std::move(*step));
  }
}

}  // namespace brem::tunneld
