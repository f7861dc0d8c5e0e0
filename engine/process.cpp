#include "engine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace brem::tunneld {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& value : strings) result.push_back(value.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::string commandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& argument : argv) text += (text.empty() ? "" : " ") + argument;
  return text;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit) {
  int inputPipe[2];
  int outputPipe[2];
  if (pipe2(inputPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(outputPipe, O_CLOEXEC) != 0) {
    close(inputPipe[0]);
    close(inputPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> arguments = argv;
  std::vector<char*> args = pointers(arguments);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inputPipe[0], STDIN_FILENO);
    dup2(outputPipe[1], STDOUT_FILENO);
    dup2(outputPipe[1], STDERR_FILENO);
    // The service's own files are private (umask 077); what helpers write for everyone, such
    // as a resolv.conf that resolvconf generates, must stay readable as it always was.
    umask(022);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(inputPipe[0]);
  close(outputPipe[1]);
  // Writing all the input first is safe: our inputs are small next to a pipe's buffer, and a
  // program that exits without reading it gives EPIPE, which is ignored.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGPIPE, &ignore, &previous);
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t count = write(inputPipe[1], input.data() + written, input.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  close(inputPipe[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  ProcessResult result;
  char buffer[4096];
  // The service's loop waits for every helper, so none may hold it for long: one that has not
  // finished by the deadline is killed. A helper whose output stays open after it exited (a
  // daemon it left behind) ends the reading too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool reaped = false;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd readable{outputPipe[0], POLLIN, 0};
    int ready = poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      continue;
    }
    ssize_t count = read(outputPipe[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (result.output.size() < 64 * 1024) result.output.append(buffer, static_cast<std::size_t>(count));
  }
  close(outputPipe[0]);
  if (timedOut && !reaped) kill(pid, SIGKILL);
  while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    throw std::runtime_error(commandText(argv) + " did not finish within " + std::to_string(limit.count()) + " ms");
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.exitCode == 127) throw std::runtime_error("Cannot run " + argv.front());
  return result;
}

void runChecked(const std::vector<std::string>& argv, const std::string& input) {
  ProcessResult result = runProcess(argv, input);
  if (result.exitCode == 0) return;
  std::string output = result.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  throw std::runtime_error("\"" + commandText(argv) + "\" failed (" + std::to_string(result.exitCode) +
                           "): " + output);
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> args = pointers(arguments);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  for (const auto& extra : environment) variables.push_back(extra);
  std::vector<char*> env = pointers(variables);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    // A new session, so a terminal's signals to the service do not reach the engine first.
    setsid();
    umask(022);
    execvpe(args[0], args.data(), env.data());
    _exit(127);
  }
  return pid;
}

}  // namespace brem::tunneld
