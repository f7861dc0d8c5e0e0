#include "runtime/secret_store.h"

#include <algorithm>

#include "runtime/diagnostics.h"
#include "runtime/future.h"
#include "runtime/worker_thread.h"

namespace brem {

namespace {

std::optional<std::string> fileText(const KeyValueStore& file, const std::string& key) {
  try {
    return file.getString(key);
  } catch (const TypeError&) {
    return std::nullopt;
  }
}

bool fileFlag(const KeyValueStore& file, const std::string& key) {
  try {
    return file.getBool(key).value_or(false);
  } catch (const TypeError&) {
    return false;
  }
}

// What opening does for one secret, decided on the loop from the file and carried out on the
// worker.
struct OpenStep {
  std::string key;
  std::string label;
  std::optional<std::string> fileValue;
  bool clearFirst = false;
};

using SecretValues = std::map<std::string, std::string>;

constexpr const char* kNoAnswer = "the keyring did not answer";

template <typename T>
Task<T> awaitFuture(Future<T> future) {
  co_return co_await future;
}

SecretValues openOnWorker(SecretBackend& backend, const std::vector<OpenStep>& steps) {
  SecretValues values;
  for (const OpenStep& step : steps) {
    if (step.clearFirst) backend.clear(step.key);
    if (step.fileValue) {
      backend.store(step.key, step.label, *step.fileValue);
      if (backend.lookup(step.key) != step.fileValue) {
        throw SecretBackendError("\"" + step.key + "\" did not read back as it was written");
      }
      values[step.key] = *step.fileValue;
    } else if (std::optional<std::string> stored = backend.lookup(step.key)) {
      values[step.key] = std::move(*stored);
    }
  }
  return values;
}

Task<void> removeFromFile(KeyValueStore& file, std::string key) {
  if (!file.containsKey(key)) co_return;
  try {
    co_await file.remove(key);
  } catch (const StorageError& e) {
    // The value stays in both places; the next start moves it again.
    diagnostic("could not remove \"" + key + "\" from " + file.path().value_or("memory").string() + ": " +
               e.displayForm());
  }
}

}  // namespace

SecretStore::SecretStore(EventLoop& loop, std::shared_ptr<KeyValueStore> file, std::shared_ptr<SecretBackend> backend,
                         std::vector<SecretKey> keys, Duration limit)
    : loop_(loop),
      file_(std::move(file)),
      backend_(std::move(backend)),
      keyringConfigured_(static_cast<bool>(backend_)),
      keys_(std::move(keys)),
      limit_(limit) {
  if (backend_) worker_ = std::make_unique<WorkerThread>();
}

SecretStore::~SecretStore() = default;

std::string SecretStore::removalPendingKey(const std::string& key) { return key + ".keyringRemovalPending"; }

Task<std::shared_ptr<SecretStore>> SecretStore::open(EventLoop& loop, std::shared_ptr<KeyValueStore> file,
                                                     std::shared_ptr<SecretBackend> backend,
                                                     std::vector<SecretKey> keys, Duration limit) {
  std::shared_ptr<SecretStore> store(
      new SecretStore(loop, std::move(file), std::move(backend), std::move(keys), limit));
  if (store->backend_) co_await store->openKeyring();
  co_return store;
}

Task<void> SecretStore::openKeyring() {
  std::vector<OpenStep> steps;
  for (const SecretKey& secret : keys_) {
    steps.push_back({secret.key, secret.label, fileText(*file_, secret.key),
                     fileFlag(*file_, removalPendingKey(secret.key))});
  }
  std::string failure;
  try {
    std::shared_ptr<SecretBackend> backend = backend_;
    Future<SecretValues> opening = worker_->start(loop_, [backend, steps] { return openOnWorker(*backend, steps); });
    values_ = co_await withTimeout(loop_, awaitFuture(std::move(opening)), limit_, kNoAnswer);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // Nothing was removed from the file, so it still holds whatever the keyring did not.
    backend_ = nullptr;
    values_.clear();
    diagnostic("secrets: the keyring is not available (" + failure + "); keeping them in " +
               file_->path().value_or("memory").string() + " for this run");
    co_return;
  }
  for (const OpenStep& step : steps) {
    if (step.clearFirst) co_await removeFromFile(*file_, removalPendingKey(step.key));
    if (step.fileValue) co_await removeFromFile(*file_, step.key);
  }
}

bool SecretStore::holds(const std::string& key) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const SecretKey& secret) { return secret.key == key; });
}

std::string SecretStore::labelOf(const std::string& key) const {
  for (const SecretKey& secret : keys_) {
    if (secret.key == key) return secret.label;
  }
  return key;
}

std::optional<std::string> SecretStore::getString(const std::string& key) const {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  if (!backend_) return fileText(*file_, key);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Task<void> SecretStore::setString(const std::string& key, std::string value) {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  if (!backend_) return file_->setString(key, std::move(value));
  values_[key] = value;
  return writeThrough(key, std::move(value));
}

Task<void> SecretStore::remove(const std::string& key) {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  if (!backend_) {
    // The keyring may still hold a copy from an earlier run; it goes at the next start.
    if (keyringConfigured_ && !fileFlag(*file_, removalPendingKey(key))) {
      Task<void> marked = file_->setBool(removalPendingKey(key), true);
      Task<void> removed = file_->remove(key);
      return [](Task<void> first, Task<void> second) -> Task<void> {
        co_await std::move(first);
        co_await std::move(second);
      }(std::move(marked), std::move(removed));
    }
    return file_->remove(key);
  }
  values_.erase(key);
  return writeThrough(key, std::nullopt);
}

Task<void> SecretStore::writeThrough(std::string key, std::optional<std::string> value) {
  // Queued now, so the keyring sees the calls in the order they were made.
  std::shared_ptr<SecretBackend> backend = backend_;
  Future<void> job = worker_->start(loop_, [backend, key, label = labelOf(key), value] {
    if (value) {
      backend->store(key, label, *value);
    } else {
      backend->clear(key);
    }
  });
  // The fall-back runs even when nobody awaits the returned task.
  auto outcome = [](std::shared_ptr<SecretStore> self, Task<void> written) -> Task<void> {
    std::string failure;
    try {
      co_await std::move(written);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // An earlier call may have fallen back already; memory went to the file then.
    if (failure.empty() || !self->backend_) co_return;
    co_await self->fallBack(failure);
  };
  Future<void> done = shareDetached(
      loop_, outcome(shared_from_this(), withTimeout(loop_, awaitFuture(std::move(job)), limit_, kNoAnswer)));
  return awaitFuture(std::move(done));
}

Task<void> SecretStore::fallBack(const std::string& reason) {
  backend_ = nullptr;
  diagnostic("secrets: the keyring stopped answering (" + reason + "); keeping them in " +
             file_->path().value_or("memory").string() + " from now on");
  SecretValues values = std::move(values_);
  values_.clear();
  // Writes are queued in call order; the caller's failure is the last write's.
  std::vector<Task<void>> writes;
  for (const SecretKey& secret : keys_) {
    auto it = values.find(secret.key);
    if (it != values.end()) {
      writes.push_back(file_->setString(secret.key, it->second));
    } else {
      // Whatever the keyring still holds for it is stale.
      writes.push_back(file_->setBool(removalPendingKey(secret.key), true));
      if (file_->containsKey(secret.key)) writes.push_back(file_->remove(secret.key));
    }
  }
  for (Task<void>& write : writes) co_await std::move(write);
}

}  // namespace brem
