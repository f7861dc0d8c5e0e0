#pragma once
// LoginItems: starting the application when the user logs in.
//
// On Linux this is an XDG autostart entry, $XDG_CONFIG_HOME/autostart/brem-vpn.desktop, written
// when enabled and removed when disabled. "Unsupported" means the desktop offers no way to do
// it (no configuration directory can be had), which the caller reports as such.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brem {

class LoginItems {
 public:
  enum class Outcome { done, unsupported };
  virtual ~LoginItems() = default;
  // Throws HostError (domain "zoriver.login_item") when the change could not be made.
  virtual Outcome setEnabled(bool enabled) = 0;
};

// The Exec value of a desktop entry that starts `executable` with no arguments, escaped for the
// desktop-entry format; nothing when the path cannot be written there (a control character).
std::optional<std::string> desktopExecValue(const std::string& executable);

class XdgAutostartLoginItems final : public LoginItems {
 public:
  // `executable` is what the entry starts; it is quoted for the desktop-entry Exec line.
  explicit XdgAutostartLoginItems(std::string executable);
  Outcome setEnabled(bool enabled) override;
  [[nodiscard]] static std::filesystem::path entryPath();

 private:
  std::string executable_;
};

// Records the requests; answers with a scripted outcome (the simulated platform and tests).
class RecordingLoginItems final : public LoginItems {
 public:
  Outcome setEnabled(bool enabled) override {
    requests.push_back(enabled);
    return outcome;
  }
  Outcome outcome = Outcome::done;
  std::vector<bool> requests;
};

}  // namespace brem
