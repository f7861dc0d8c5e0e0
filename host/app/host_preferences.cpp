/*
 * Routes each key to one of two stores, the secret store for the keys it holds and the plain file
 * store for the rest. Writes first compare with what is held, then leave saving to a background
 * task, so callers never wait for it or see it fail.
 */
#include "host/app/host_preferences.h"

#include "runtime/diagnostics.h"
#include "runtime/xdg_paths.h"

namespace brem {

std::filesystem::path HostPreferences::defaultPath() { return xdg::appConfigDir() / "host-preferences.json"; }

std::vector<SecretKey> HostPreferences::secretKeys() {
  // open() hands this list to the secret store; a new sensitive key belongs here.
  return {{hostkeys::kLastWgQuickConfig, "BREM VPN last tunnel configuration (WireGuard private key)"}};
}

Task<std::shared_ptr<HostPreferences>> HostPreferences::open(EventLoop& loop, std::optional<std::filesystem::path> path,
                                                             std::shared_ptr<SecretBackend> keyring) {
  // Order matters: the secret store is opened on top of this store.
  auto store = co_await KeyValueStore::open(loop, path.value_or(defaultPath()));
  auto secrets = co_await SecretStore::open(loop, store, std::move(keyring), secretKeys());
  co_return std::make_shared<HostPreferences>(loop, std::move(store), std::move(secrets));
}

HostPreferences::HostPreferences(EventLoop& loop, std::shared_ptr<KeyValueStore> store,
                                 std::shared_ptr<SecretStore> secrets)
    : loop_(loop), store_(std::move(store)), secrets_(std::move(secrets)) {}

bool HostPreferences::readBool(const std::string& key, bool fallback) const {
  try {
    return store_->getBool(key).value_or(fallback);
  } catch (const TypeError&) {
    return fallback;
  }
}

std::optional<std::string> HostPreferences::readString(const std::string& key) const {
  // Secret keys are never looked up in the plain store directly.
  if (isSecret(key)) return secrets_->getString(key);
  try {
    return store_->getString(key);
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

// A value already held is not written again: the tray stores what the window shows every second,
// and each write is a synced rewrite of the whole file (or a keyring call).
void HostPreferences::writeBool(const std::string& key, bool value) {
  std::optional<bool> held;
  try {
    // A stored value of another type throws and leaves `held` empty, which equals neither true nor
    // false, so the boolean replaces it.
    held = store_->getBool(key);
  } catch (const TypeError&) {
  }
  if (held == value) return;
  persistInBackground(store_->setBool(key, value));
}

void HostPreferences::writeString(const std::string& key, std::string value) {
  // An absent key does not equal "", so writing empty text to it still stores something.
  if (readString(key) == value) return;
  if (isSecret(key)) {
    persistInBackground(secrets_->setString(key, std::move(value)));
    return;
  }
  persistInBackground(store_->setString(key, std::move(value)));
}

void HostPreferences::persistInBackground(Task<void> write) {
  // The callback captures nothing, so reporting a failure does not need this object to be alive.
  spawn(loop_, std::move(write), [](std::exception_ptr error) {
    diagnostic("could not save host preferences: " + displayFormOf(error));
  });
}

}  // namespace brem
