#pragma once
// UrlOpener: the client's UrlLauncher in the application. It runs the desktop's opener
// (`xdg-open URL`) or the command in the BREM_URL_OPENER setting (CMake cache value of that
// name, overridden by the environment variable when set and non-empty). The command is split
// on blanks into an argument vector — no shell — and the address is appended as one more
// argument, so nothing in the address can change what runs. It does not wait for the browser:
// the answer says only whether the command could be started.

#include <string>
#include <vector>

#include "client/app/url_launcher.h"

namespace brem {

class UrlOpener final : public UrlLauncher {
 public:
  // The command from the setting ("" for the desktop's opener).
  explicit UrlOpener(std::string command);
  // The setting as the build and the environment give it.
  static std::string configuredCommand();

  bool openUrl(const std::string& url) override;

 private:
  std::vector<std::string> command_;
};

}  // namespace brem
