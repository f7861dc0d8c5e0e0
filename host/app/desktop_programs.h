#pragma once
// DesktopPrograms: the desktop session the host runs in, as far as starting its own programs
// goes: which desktop it is (XDG_CURRENT_DESKTOP) and starting a program from an argument
// vector, never through a shell. The application implements it with posix_spawnp
// (host/qt/spawned_desktop_programs.h); tests record what would have started.
//
// Threading: main loop. `launch` does not wait for the program; it answers whether it started
// (no error), and `std::errc::no_such_file_or_directory` when the program is not installed.

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brem {

class DesktopPrograms {
 public:
  virtual ~DesktopPrograms() = default;
  // XDG_CURRENT_DESKTOP as the session gives it: a colon-separated list, most specific first
  // ("ubuntu:GNOME"); "" outside a desktop session.
  [[nodiscard]] virtual std::string currentDesktop() const = 0;
  [[nodiscard]] virtual std::error_code launch(const std::vector<std::string>& argv) = 0;
};

// The commands that open the network settings of `currentDesktop`, to be tried in order until
// one starts; empty when no settings application is known for that desktop. The first entry
// of the list that names a known desktop decides.
[[nodiscard]] std::vector<std::vector<std::string>> networkSettingsCommands(std::string_view currentDesktop);

// Records every launch; a program listed in `missing` fails as not installed, the rest start.
class RecordingDesktopPrograms final : public DesktopPrograms {
 public:
  [[nodiscard]] std::string currentDesktop() const override { return desktop; }
  [[nodiscard]] std::error_code launch(const std::vector<std::string>& argv) override;

  std::string desktop;
  std::vector<std::string> missing;
  std::vector<std::vector<std::string>> launches;
};

}  // namespace brem
