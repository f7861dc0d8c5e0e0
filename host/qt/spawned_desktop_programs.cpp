#include "host/qt/spawned_desktop_programs.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace brem {

std::string SpawnedDesktopPrograms::currentDesktop() const {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  return value ? value : "";
}

std::error_code SpawnedDesktopPrograms::launch(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::make_error_code(std::errc::invalid_argument);
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  // glibc reports a program that cannot be executed (ENOENT when it is not installed) as the
  // result of posix_spawnp itself, so a missing program fails here and not unseen in a child.
  if (int error = posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ); error != 0) {
    return {error, std::generic_category()};
  }
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace brem
