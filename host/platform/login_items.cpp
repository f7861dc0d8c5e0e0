#include "host/platform/login_items.h"

#include <fstream>

#include "host/core/host_error.h"
#include "runtime/xdg_paths.h"

namespace brem {

std::optional<std::string> desktopExecValue(const std::string& executable) {
  // Two layers: the Exec rules (the argument in double quotes, with ", `, $ and \ escaped by a
  // backslash, and % doubled because it starts a field code), then the rules of every string
  // value in a desktop entry, where a backslash itself is written twice. A control character
  // has no representation in either, so such a path cannot be started from an entry at all.
  std::string exec = "\"";
  for (char c : executable) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  exec += '"';
  std::string value;
  for (char c : exec) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

XdgAutostartLoginItems::XdgAutostartLoginItems(std::string executable) : executable_(std::move(executable)) {}

std::filesystem::path XdgAutostartLoginItems::entryPath() { return xdg::configHome() / "autostart" / "brem-vpn.desktop"; }

LoginItems::Outcome XdgAutostartLoginItems::setEnabled(bool enabled) {
  std::filesystem::path path = entryPath();
  std::error_code error;
  if (!enabled) {
    std::filesystem::remove(path, error);
    if (error) throw HostError("zoriver.login_item", 2, "Could not remove the autostart entry: " + error.message());
    return Outcome::done;
  }
  std::optional<std::string> exec = desktopExecValue(executable_);
  if (!exec) return Outcome::unsupported;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return Outcome::unsupported;
  std::ofstream out(path, std::ios::trunc);
  out << "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=BREM VPN\n"
         "Exec=" << *exec << "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=true\n";
  out.close();
  if (!out) throw HostError("zoriver.login_item", 1, "Could not write the autostart entry " + path.string());
  return Outcome::done;
}

}  // namespace brem
