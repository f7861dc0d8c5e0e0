#pragma once
// HostPreferences: the host program's own settings, in its own file (never shared with the
// client's): $XDG_CONFIG_HOME/brem-vpn/host-preferences.json.
//
// A boolean key reads as its stored value when that is a boolean and as its default otherwise
// (a text under "PrefShowInDock" reads as true); a text key reads as its stored text, or
// nothing. Writes change memory at once and reach the disk in order (key_value_store.h); a
// failed write is reported as one diagnostic line and otherwise ignored, as the platform's
// user defaults would be.
//
// "LastWgQuickConfig" carries a private key: it goes to the system keyring when one answers
// and stays in the file otherwise (secret_store.h); readers and writers do not notice which.

#include <memory>
#include <optional>
#include <string>

#include "runtime/key_value_store.h"
#include "runtime/secret_store.h"

namespace brem {

namespace hostkeys {
inline constexpr const char* kShowInDock = "PrefShowInDock";                   // default true
inline constexpr const char* kShowInMenuBar = "PrefShowInMenuBar";             // default true
inline constexpr const char* kLaunchAtLogin = "PrefLaunchAtLogin";             // default false
inline constexpr const char* kPqEnabled = "PrefPqEnabled";                     // default false
inline constexpr const char* kLastWgQuickConfig = "LastWgQuickConfig";
inline constexpr const char* kLastTransportTcpEndpoint = "LastTransportTcpEndpoint";
inline constexpr const char* kLastRegionLabel = "LastRegionLabel";
// The kill-switch wish the client sent with the last start, for the starts the host makes
// alone (tray, launch). The client's "kill_switch_enabled" owns the setting; absent, this
// follows the client's default (on) rather than contradict it.
inline constexpr const char* kLastKillSwitchEnabled = "LastKillSwitchEnabled";  // default true
inline constexpr const char* kMenuBarSelectedRegionId = "MenuBarSelectedRegionId";  // default "Auto"
inline constexpr const char* kMenuBarSelectedRegionLabel = "MenuBarSelectedRegionLabel";
}  // namespace hostkeys

class HostPreferences {
 public:
  static std::filesystem::path defaultPath();
  static Task<std::shared_ptr<HostPreferences>> open(EventLoop& loop, std::optional<std::filesystem::path> path = {},
                                                      std::shared_ptr<SecretBackend> keyring = nullptr);
  // The keys kept as secrets and their keyring labels.
  [[nodiscard]] static std::vector<SecretKey> secretKeys();

  // Without `secrets` every key lives in `store`.
  HostPreferences(EventLoop& loop, std::shared_ptr<KeyValueStore> store, std::shared_ptr<SecretStore> secrets = nullptr);

  [[nodiscard]] bool showInDock() const { return readBool(hostkeys::kShowInDock, true); }
  [[nodiscard]] bool showInMenuBar() const { return readBool(hostkeys::kShowInMenuBar, true); }
  [[nodiscard]] bool launchAtLogin() const { return readBool(hostkeys::kLaunchAtLogin, false); }
  [[nodiscard]] bool pqEnabled() const { return readBool(hostkeys::kPqEnabled, false); }
  [[nodiscard]] bool lastKillSwitchEnabled() const { return readBool(hostkeys::kLastKillSwitchEnabled, true); }
  [[nodiscard]] std::string menuBarSelectedRegionId() const {
    return readString(hostkeys::kMenuBarSelectedRegionId).value_or("Auto");
  }

  [[nodiscard]] bool readBool(const std::string& key, bool fallback) const;
  [[nodiscard]] std::optional<std::string> readString(const std::string& key) const;

  // Memory changes at once; the file follows in the background. Writing the value a key
  // already holds touches nothing.
  void writeBool(const std::string& key, bool value);
  void writeString(const std::string& key, std::string value);

  [[nodiscard]] KeyValueStore& store() const { return *store_; }

 private:
  void persistInBackground(Task<void> write);
  [[nodiscard]] bool isSecret(const std::string& key) const { return secrets_ && secrets_->holds(key); }

  EventLoop& loop_;
  std::shared_ptr<KeyValueStore> store_;
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace brem
