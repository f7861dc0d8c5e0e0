#pragma once
// AppStorage: the client's view of its settings store, and the table of every key it uses.
//
// One AppStorage is made at start-up and shared by reference with the session controller; the
// screens use the same KeyValueStore directly for their own keys. The four "auth." keys are
// written together in the order idToken, refreshToken, email, expiry, and removed together in
// the same order.
//
// The ID and refresh tokens are secrets. They go to the system keyring when one answers and to
// the private store file (0600 in a 0700 directory) otherwise (secret_store.h says how they
// move and fall back); the session controller does not notice which. Nothing here logs a value.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/key_value_store.h"
#include "runtime/secret_store.h"
#include "runtime/task.h"

namespace brem {

namespace keys {
inline constexpr const char* kAuthIdToken = "auth.idToken";
inline constexpr const char* kAuthRefreshToken = "auth.refreshToken";
inline constexpr const char* kAuthEmail = "auth.email";
inline constexpr const char* kAuthIdTokenExpiry = "auth.idTokenExpiryEpochSeconds";
inline constexpr const char* kLanguageCode = "ui.languageCode";
inline constexpr const char* kLanguageSource = "ui.languageSource";
inline constexpr const char* kPqEnabled = "pq_enabled";
inline constexpr const char* kTcpMode = "tcp_mode";
inline constexpr const char* kKillSwitchEnabled = "kill_switch_enabled";
inline constexpr const char* kAutoConnectEnabled = "auto_connect_enabled";
inline constexpr const char* kRememberMe = "remember_me";
inline constexpr const char* kRememberEmail = "remember_email";
// The region last chosen in the window or the menu bar, so auto-connect at start goes there.
inline constexpr const char* kSelectedRegionId = "selected_region_id";
}  // namespace keys

class AppStorage {
 public:
  // The file behind the client's settings: $XDG_CONFIG_HOME/brem-vpn/client-settings.json.
  static std::filesystem::path defaultPath();

  // Opens the store at `path` (the default one when not given) and wraps it; the tokens go to
  // `keyring` when given and answering (secret_store.h).
  static Task<std::shared_ptr<AppStorage>> create(EventLoop& loop, std::optional<std::filesystem::path> path = {},
                                                  std::shared_ptr<SecretBackend> keyring = nullptr);
  // The two token keys and their keyring labels.
  [[nodiscard]] static std::vector<SecretKey> secretKeys();

  // `secrets` holds the two token keys; without it they live in `store` itself.
  explicit AppStorage(std::shared_ptr<KeyValueStore> store, std::shared_ptr<SecretStore> secrets = nullptr);

  [[nodiscard]] std::optional<std::string> getString(const std::string& key) const;
  Task<void> setString(const std::string& key, std::string value);
  // Removes the four "auth." keys one after the other, each awaited before the next.
  Task<void> clearAuth();

  // The shared store, for the screens' own keys.
  [[nodiscard]] KeyValueStore& store() const { return *store_; }
  [[nodiscard]] const std::shared_ptr<KeyValueStore>& sharedStore() const { return store_; }

  // One AppStorage is made per program start, so the start-up's single auto-connect is
  // claimed here: true the first time only.
  [[nodiscard]] bool claimStartUpAutoConnect() { return !std::exchange(startUpAutoConnectClaimed_, true); }

 private:
  [[nodiscard]] bool isSecret(const std::string& key) const { return secrets_ && secrets_->holds(key); }

  std::shared_ptr<KeyValueStore> store_;
  std::shared_ptr<SecretStore> secrets_;
  bool startUpAutoConnectClaimed_ = false;
};

}  // namespace brem
