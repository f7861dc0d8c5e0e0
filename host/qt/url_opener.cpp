#include "host/qt/url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

#ifndef BREM_DEFAULT_URL_OPENER
#define BREM_DEFAULT_URL_OPENER ""
#endif

namespace brem {

UrlOpener::UrlOpener(std::string command) {
  std::istringstream words(command);
  for (std::string word; words >> word;) command_.push_back(word);
  if (command_.empty()) command_.push_back("xdg-open");
}

std::string UrlOpener::configuredCommand() {
  const char* value = std::getenv("BREM_URL_OPENER");
  if (value && *value) return value;
  return BREM_DEFAULT_URL_OPENER;
}

bool UrlOpener::openUrl(const std::string& url) {
  // An address that looks like an option would be read as one by the opener.
  if (url.empty() || url.front() == '-') return false;
  std::vector<std::string> arguments = command_;
  arguments.push_back(url);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace brem
