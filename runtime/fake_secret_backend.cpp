#include "runtime/fake_secret_backend.h"

namespace brem {

void FakeSecretBackend::countCall() {
  ++calls_;
  if (failing_) throw SecretBackendError("the fake keyring is gone");
}

std::optional<std::string> FakeSecretBackend::lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  countCall();
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeSecretBackend::store(const std::string& key, const std::string& label, const std::string& value) {
  std::lock_guard lock(mutex_);
  countCall();
  items_[key] = losingWrites_ ? value + "?" : value;
  labels_[key] = label;
}

void FakeSecretBackend::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  countCall();
  items_.erase(key);
  labels_.erase(key);
}

void FakeSecretBackend::setFailing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

void FakeSecretBackend::setLosingWrites(bool losing) {
  std::lock_guard lock(mutex_);
  losingWrites_ = losing;
}

std::optional<std::string> FakeSecretBackend::item(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeSecretBackend::labelOf(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = labels_.find(key);
  if (it == labels_.end()) return std::nullopt;
  return it->second;
}

void FakeSecretBackend::putItem(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  items_[key] = value;
}

int FakeSecretBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace brem
