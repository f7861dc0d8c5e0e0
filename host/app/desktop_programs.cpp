/*
 * Splits the desktop list at its colons, maps the first known name to candidate commands, and
 * provides a launcher that only records.
 */
#include "host/app/desktop_programs.h"

#include <algorithm>

namespace brem {

std::vector<std::vector<std::string>> networkSettingsCommands(std::string_view currentDesktop) {
  std::size_t start = 0;
  while (start < currentDesktop.size()) {
    std::size_t end = currentDesktop.find(':', start);
    if (end == std::string_view::npos) end = currentDesktop.size();
    const std::string_view name = currentDesktop.substr(start, end - start);
    // For "ubuntu:GNOME" the first pass takes "ubuntu" and moves start to 7; the last entry sets
    // start to size + 1, which ends the loop.
    start = end + 1;
    // Budgie and Pop!_OS also list GNOME, whose settings they use.
    if (name == "GNOME") return {{"gnome-control-center", "network"}};
    // Plasma 6 calls its settings program systemsettings, Plasma 5 systemsettings5.
    if (name == "KDE") {
      return {{"systemsettings", "kcm_networkmanagement"}, {"systemsettings5", "kcm_networkmanagement"}};
    }
    if (name == "X-Cinnamon") return {{"cinnamon-settings", "network"}};
  }
  return {};
}

std::error_code RecordingDesktopPrograms::launch(const std::vector<std::string>& argv) {
  // Recorded before the check, so failed launches are listed too; an empty vector counts as
  // started.
  launches.push_back(argv);
  if (!argv.empty() && std::find(missing.begin(), missing.end(), argv.front()) != missing.end()) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return {};
}

}  // namespace brem
