#pragma once
// The command line's side of the single-instance socket, without the UI toolkit: a command is
// sent as one JSON line {"command": [words]} and answered with one JSON line
// {"exitCode": n, "message": text, "data": {...}} (see single_instance.h for the instance's
// side). It lives apart from the application so that `brem-vpn status` and friends start
// without loading Qt or the client library, which is most of a command's cost.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace brem {

// The longest line either side sends.
inline constexpr std::size_t kInstanceMessageMaxBytes = 64 * 1024;
// The exit code when no instance of this user runs.
inline constexpr int kNoRunningInstance = 3;

// $XDG_RUNTIME_DIR/brem-vpn/instance.sock
[[nodiscard]] std::filesystem::path instanceSocketPath();

// Sends one line to the instance listening on `socketPath` and closes; false when none listens,
// the line is longer than the limit, or the instance does not take it within two seconds.
bool sendInstanceLine(const std::filesystem::path& socketPath, const std::string& line);

// Sends `words` to the instance listening on `socketPath` and prints its answer: the message
// (on standard error when refused), or with `json` the data as one JSON object. Returns the
// exit code. Blocks for as long as the instance takes (a connect waits for the tunnel).
int runInstanceCommand(const std::filesystem::path& socketPath, const std::vector<std::string>& words, bool json);

}  // namespace brem
