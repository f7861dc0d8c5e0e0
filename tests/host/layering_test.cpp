// The floors of the source tree, read from the #include lines. Each folder names the folders
// whose headers it may include; everything it does not name is above it or beside it. The
// toolkit (Qt) only where views and the Qt program live. A new edge against these, or a folder
// with no floor, fails here, not in review.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Floor {
  std::string folder;              // files below this folder (the longest folder that matches)...
  std::vector<std::string> may;    // ...may include our headers from these folders only
  bool toolkit = false;            // ...and the toolkit's
};

const std::vector<std::string> kTopFolders = {"runtime", "crypto",     "contract", "engine", "client",
                                              "provider", "host",      "devservice", "tools"};

// Every folder of the client below the views, in their order.
const std::vector<std::string> kClientBelowUi = {"client/core/", "client/models/", "client/api/", "client/auth/",
                                                 "client/vpn/",  "client/smoke/",  "client/app/"};

std::vector<std::string> plus(std::vector<std::string> list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

const std::vector<Floor>& floors() {
  static const std::vector<Floor> table = [] {
    const std::vector<std::string> base = {"runtime/"};
    const std::vector<std::string> clientCore = {"runtime/", "client/core/"};
    const std::vector<std::string> clientModels = plus(clientCore, {"client/models/"});
    const std::vector<std::string> clientApi = plus(clientModels, {"crypto/", "client/api/"});
    const std::vector<std::string> clientAuth = plus(clientApi, {"client/auth/"});
    const std::vector<std::string> clientVpn = plus(clientModels, {"crypto/", "client/vpn/"});
    const std::vector<std::string> clientSmoke = plus(clientAuth, {"contract/", "client/vpn/", "client/smoke/"});
    const std::vector<std::string> clientApp = plus(clientSmoke, {"client/app/"});
    const std::vector<std::string> clientUi = plus(clientApp, {"client/ui/"});
    const std::vector<std::string> hostCore = {"runtime/", "contract/", "host/core/"};
    const std::vector<std::string> hostPlatform = plus(hostCore, {"host/platform/"});
    const std::vector<std::string> hostTunnel = plus(hostPlatform, {"host/tunnel/"});
    const std::vector<std::string> hostApp = plus(hostTunnel, {"host/app/"});
    const std::vector<std::string> hostMenubar = plus(hostApp, {"host/menubar/"});
    const std::vector<std::string> hostQt = plus(plus(hostMenubar, clientUi), {"host/qt/"});
    return std::vector<Floor>{
        {"runtime/", base},
        {"crypto/", plus(base, {"crypto/"})},
        {"contract/", plus(base, {"contract/"})},
        {"engine/", {"engine/"}},
        {"client/core/", clientCore},
        {"client/models/", clientModels},
        {"client/api/", clientApi},
        {"client/auth/", clientAuth},
        {"client/vpn/", clientVpn},
        {"client/smoke/", clientSmoke},
        {"client/app/", clientApp},
        {"client/ui/", clientUi, true},
        {"provider/", {"runtime/", "contract/", "engine/", "provider/"}},
        {"host/core/", hostCore},
        {"host/platform/", hostPlatform},
        {"host/tunnel/", hostTunnel},
        {"host/app/", hostApp},
        {"host/menubar/", hostMenubar},
        {"host/qt/", hostQt, true},
        {"devservice/", {"runtime/", "crypto/", "engine/", "devservice/"}},
        {"tools/", plus(hostQt, {"tools/"}), true},
    };
  }();
  return table;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool isToolkitHeader(const std::string& header) {
  return std::regex_match(header, std::regex(R"(Q[A-Za-z]+(/.*)?|Qt[A-Za-z]*/.*)"));
}

bool isOurHeader(const std::string& header) {
  for (const auto& top : kTopFolders) {
    if (startsWith(header, top + "/")) return true;
  }
  return startsWith(header, "tests/");
}

const Floor* floorOf(const std::string& relative) {
  const Floor* best = nullptr;
  for (const Floor& floor : floors()) {
    if (startsWith(relative, floor.folder) && (best == nullptr || floor.folder.size() > best->folder.size())) {
      best = &floor;
    }
  }
  return best;
}

std::vector<std::string> violations(const fs::path& root) {
  const std::regex includeLine(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  std::vector<std::string> found;
  for (const auto& top : kTopFolders) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      std::string relative = fs::relative(entry.path(), root).generic_string();
      const Floor* floor = floorOf(relative);
      if (floor == nullptr) {
        found.push_back(relative + " is in a folder without a floor");
        continue;
      }
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch match;
        if (!std::regex_search(line, match, includeLine)) continue;
        const std::string header = match[1];
        bool allowed = true;
        if (isToolkitHeader(header)) {
          allowed = floor->toolkit;
        } else if (isOurHeader(header)) {
          allowed = false;
          for (const auto& folder : floor->may) allowed = allowed || startsWith(header, folder);
        }
        if (!allowed) found.push_back(relative + ":" + std::to_string(number) + " includes " + header);
      }
    }
  }
  return found;
}

TEST(Layering, IncludesFollowTheFloors) {
  std::vector<std::string> found = violations(BREM_SOURCE_DIR);
  std::string report;
  for (const auto& line : found) report += line + "\n";
  EXPECT_TRUE(found.empty()) << report;
}

TEST(Layering, TheCheckSeesAnEdgeAgainstTheFloors) {
  fs::path root = fs::temp_directory_path() / ("brem-layering-" + std::to_string(::getpid()));
  const struct {
    const char* file;
    const char* text;
  } files[] = {
      {"host/platform/a.h", "#pragma once\n#include \"host/tunnel/b.h\"\n#include \"host/core/c.h\"\n"},
      {"runtime/c.cpp", "#include <QTimer>\n#include <vector>\n"},
      {"client/smoke/d.cpp", "#include \"client/app/e.h\"\n#include \"contract/native_channels.h\"\n"},
      {"devservice/f.cpp", "#include \"client/app/g.h\"\n#include \"engine/process.h\"\n"},
      {"crypto/h.cpp", "#include \"contract/protocol.h\"\n"},
      {"client/ui/i.cpp", "#include <QWidget>\n#include \"host/qt/j.h\"\n"},
      {"client/loose.cpp", "#include <vector>\n"},
  };
  for (const auto& file : files) {
    fs::create_directories((root / file.file).parent_path());
    std::ofstream(root / file.file) << file.text;
  }
  std::vector<std::string> found = violations(root);
  fs::remove_all(root);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"client/loose.cpp is in a folder without a floor",
                                             "client/smoke/d.cpp:1 includes client/app/e.h",
                                             "client/ui/i.cpp:2 includes host/qt/j.h",
                                             "crypto/h.cpp:1 includes contract/protocol.h",
                                             "devservice/f.cpp:1 includes client/app/g.h",
                                             "host/platform/a.h:2 includes host/tunnel/b.h",
                                             "runtime/c.cpp:1 includes QTimer"}));
}

}  // namespace
