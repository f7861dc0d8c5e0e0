#pragma once
// Running helper programs (ip, wg, resolvectl, wireguard-go) without a shell: argv goes to
// execvp as it is, so no argument is ever interpreted. Secrets travel through standard input,
// never through argv, which every user can read in /proc.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brem::tunneld {

struct ProcessResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// How long a helper may run before it is killed and its command fails.
inline constexpr std::chrono::seconds kHelperDeadline{10};

// Runs `argv` to its end with `input` on standard input. Throws std::runtime_error when the
// program cannot be started at all, or when it has not finished within kHelperDeadline (it is
// killed then).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = std::string(),
                         std::chrono::milliseconds deadline = kHelperDeadline);

// Runs `argv` and throws std::runtime_error naming the command (never its input) and quoting
// its output when it exits with another code than 0.
void runChecked(const std::vector<std::string>& argv, const std::string& input = std::string());

// Starts `argv` with extra environment entries ("NAME=value"), standard streams on /dev/null,
// and returns its pid; the caller reaps it.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// "ip -4 rule add ..." for messages.
std::string commandText(const std::vector<std::string>& argv);

}  // namespace brem::tunneld
