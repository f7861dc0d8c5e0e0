#include "client/core/app_storage.h"

#include "runtime/xdg_paths.h"

namespace brem {

std::filesystem::path AppStorage::defaultPath() { return xdg::appConfigDir() / "client-settings.json"; }

std::vector<SecretKey> AppStorage::secretKeys() {
  return {{keys::kAuthIdToken, "BREM VPN sign-in (ID token)"},
          {keys::kAuthRefreshToken, "BREM VPN sign-in (refresh token)"}};
}

Task<std::shared_ptr<AppStorage>> AppStorage::create(EventLoop& loop, std::optional<std::filesystem::path> path,
                                                     std::shared_ptr<SecretBackend> keyring) {
  auto store = co_await KeyValueStore::open(loop, path.value_or(defaultPath()));
  auto secrets = co_await SecretStore::open(loop, store, std::move(keyring), secretKeys());
  co_return std::make_shared<AppStorage>(std::move(store), std::move(secrets));
}

AppStorage::AppStorage(std::shared_ptr<KeyValueStore> store, std::shared_ptr<SecretStore> secrets)
    : store_(std::move(store)), secrets_(std::move(secrets)) {}

std::optional<std::string> AppStorage::getString(const std::string& key) const {
  return isSecret(key) ? secrets_->getString(key) : store_->getString(key);
}

Task<void> AppStorage::setString(const std::string& key, std::string value) {
  return isSecret(key) ? secrets_->setString(key, std::move(value)) : store_->setString(key, std::move(value));
}

Task<void> AppStorage::clearAuth() {
  for (const char* key : {keys::kAuthIdToken, keys::kAuthRefreshToken, keys::kAuthEmail, keys::kAuthIdTokenExpiry}) {
    Task<void> removal = isSecret(key) ? secrets_->remove(key) : store_->remove(key);
    co_await std::move(removal);
  }
}

}  // namespace brem
