#pragma once
// The system keyring on Linux: the freedesktop Secret Service (GNOME Keyring, KWallet's
// bridge, KeePassXC) through libsecret.
//
// Items use a schema of our own, "org.bremvpn.Secret", with two attributes: "key" (the
// setting's name) and "profile" (the folder of the settings file the item stands in for), so
// two profiles of one user (XDG_CONFIG_HOME pointed elsewhere) never read each other's tokens.
//
// Start-up must not wait on a bus that is not there: without DBUS_SESSION_BUS_ADDRESS no
// backend is made at all, and the first call asks the bus (2 s limit) whether a Secret
// Service owns its name or can be started, before libsecret makes any call of its own. The
// libsecret calls keep D-Bus's own limit (25 s); SecretStore bounds the wait for them and
// runs them off the loop's thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/secret_store.h"

namespace brem {

class SecretServiceBackend final : public SecretBackend {
 public:
  explicit SecretServiceBackend(std::string profile);

  [[nodiscard]] std::string description() const override { return "the Secret Service"; }
  [[nodiscard]] std::optional<std::string> lookup(const std::string& key) override;
  void store(const std::string& key, const std::string& label, const std::string& value) override;
  void clear(const std::string& key) override;

 private:
  // Throws SecretBackendError when no Secret Service can answer.
  void ensureReachable();

  std::string profile_;
  // Calls may come from more than one store's worker.
  std::atomic<bool> reachable_ = false;
};

// Where secrets should go, from BREM_SECRET_STORE: "file" keeps them in the settings files;
// unset, empty or "auto" uses the Secret Service when a session bus is there. Any other value
// is reported once and read as "auto".
using SecretEnvironment = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::shared_ptr<SecretBackend> makeSecretBackend(const SecretEnvironment& environment,
                                                               std::string profile);

}  // namespace brem
