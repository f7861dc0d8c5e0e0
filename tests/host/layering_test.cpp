// The layers of the source tree, read from the #include lines: runtime <- client <- host, the
// tunnel service on its own, the platform layer below the host's logic, and the toolkit only
// where views and the Qt program live. A new edge against these fails here, not in review.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Rule {
  std::string folder;                 // files below this folder...
  std::vector<std::string> forbidden;  // ...must not include headers starting with these
  std::vector<std::string> except;     // subfolders the rule does not apply to
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool isToolkitHeader(const std::string& header) {
  return std::regex_match(header, std::regex(R"(Q[A-Za-z]+(/.*)?|Qt[A-Za-z]*/.*)"));
}

std::vector<std::string> violations(const fs::path& root) {
  const std::vector<Rule> rules = {
      {"runtime/", {"client/", "host/", "provider/", "devservice/", "<toolkit>"}, {}},
      {"client/", {"host/", "provider/", "devservice/", "<toolkit>"}, {"client/ui/"}},
      {"client/ui/", {"host/", "provider/", "devservice/"}, {}},
      {"host/platform/", {"host/tunnel/", "host/app/", "host/menubar/", "host/qt/", "<toolkit>"}, {}},
      {"host/core/", {"host/tunnel/", "host/app/", "host/menubar/", "host/qt/", "host/platform/", "<toolkit>"}, {}},
      {"host/tunnel/", {"host/app/", "host/menubar/", "host/qt/", "<toolkit>"}, {}},
      {"host/app/", {"host/menubar/", "host/qt/", "<toolkit>"}, {}},
      {"host/menubar/", {"host/qt/", "<toolkit>"}, {}},
      {"provider/", {"client/", "host/", "devservice/", "<toolkit>"}, {}},
  };
  const std::regex includeLine(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  std::vector<std::string> found;
  for (const char* top : {"runtime", "client", "host", "provider"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      std::string relative = fs::relative(entry.path(), root).generic_string();
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch match;
        if (!std::regex_search(line, match, includeLine)) continue;
        std::string header = match[1];
        for (const Rule& rule : rules) {
          if (!startsWith(relative, rule.folder)) continue;
          bool excepted = false;
          for (const auto& exception : rule.except) excepted = excepted || startsWith(relative, exception);
          if (excepted) continue;
          for (const auto& forbidden : rule.forbidden) {
            bool hit = forbidden == "<toolkit>" ? isToolkitHeader(header) : startsWith(header, forbidden);
            if (hit) found.push_back(relative + ":" + std::to_string(number) + " includes " + header);
          }
        }
      }
    }
  }
  return found;
}

TEST(Layering, IncludesFollowTheLayers) {
  std::vector<std::string> found = violations(BREM_SOURCE_DIR);
  std::string report;
  for (const auto& line : found) report += line + "\n";
  EXPECT_TRUE(found.empty()) << report;
}

TEST(Layering, TheCheckSeesAnEdgeAgainstTheLayers) {
  fs::path root = fs::temp_directory_path() / ("brem-layering-" + std::to_string(::getpid()));
  fs::create_directories(root / "host/platform");
  fs::create_directories(root / "runtime");
  std::ofstream(root / "host/platform/a.h") << "#pragma once\n#include \"host/tunnel/b.h\"\n";
  std::ofstream(root / "runtime/c.cpp") << "#include <QTimer>\n#include <vector>\n";
  std::vector<std::string> found = violations(root);
  fs::remove_all(root);
  EXPECT_EQ(found, (std::vector<std::string>{"runtime/c.cpp:1 includes QTimer",
                                             "host/platform/a.h:2 includes host/tunnel/b.h"}));
}

}  // namespace
