#pragma once
// UrlLauncher: opens a web page in the user's default browser. The application implements it
// with the desktop's opener; tests record the addresses.
//
// Threading: the loop's thread. `openUrl` does not wait for the browser and reports only
// whether the desktop took the address.

#include <string>
#include <vector>

namespace brem {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  virtual bool openUrl(const std::string& url) = 0;
};

class RecordingUrlLauncher final : public UrlLauncher {
 public:
  bool openUrl(const std::string& url) override {
    opened.push_back(url);
    return opens;
  }
  std::vector<std::string> opened;
  // False plays a desktop that would not start its opener (the address is still recorded).
  bool opens = true;
};

}  // namespace brem
