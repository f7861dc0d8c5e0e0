#pragma once
// FakeSecretBackend: an in-memory keyring for logic tests. It can be told to fail every call
// (a keyring that went away) or to hand back something else than it was given (a keyring that
// loses writes), and counts its calls. Safe to use from the store's worker thread while the
// test thread looks at it.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/secret_store.h"

namespace brem {

class FakeSecretBackend final : public SecretBackend {
 public:
  [[nodiscard]] std::string description() const override { return "the fake keyring"; }
  [[nodiscard]] std::optional<std::string> lookup(const std::string& key) override;
  void store(const std::string& key, const std::string& label, const std::string& value) override;
  void clear(const std::string& key) override;

  // Every later call throws SecretBackendError.
  void setFailing(bool failing);
  // Writes land garbled, so they do not read back.
  void setLosingWrites(bool losing);

  // What a test sees, without counting as a call.
  [[nodiscard]] std::optional<std::string> item(const std::string& key) const;
  [[nodiscard]] std::optional<std::string> labelOf(const std::string& key) const;
  void putItem(const std::string& key, const std::string& value);
  [[nodiscard]] int calls() const;

 private:
  void countCall();

  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  std::map<std::string, std::string> labels_;
  bool failing_ = false;
  bool losingWrites_ = false;
  int calls_ = 0;
};

}  // namespace brem
