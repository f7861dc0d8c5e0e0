#pragma once
// SecretStore: a few secret text values (sign-in tokens, the last tunnel configuration) kept
// in the system keyring when one answers, and in the owner's private settings file otherwise.
//
// The keyring is reached through a SecretBackend, whose calls block; they run on the store's
// own worker thread, one after another, and every one is bounded by `limit` of loop time (a
// keyring that does not answer in time counts as gone). The settings file is the owner's
// KeyValueStore, 0600 in a 0700 folder, and stays the fallback.
//
// Contract:
// - `open` reads every secret once, so later reads are immediate and come from memory.
// - With a backend, a value still found in the file moves to the keyring: it is written there,
//   read back and compared, and only then removed from the file. A crash in between leaves
//   the value in both places and the next start moves it again. A value in the file always
//   wins over the keyring's: the file only holds one when it was never moved, or when it was
//   written while the keyring was away, which makes it the newer one.
// - When the keyring fails (at open or at any later call) the store falls back to the file for
//   the rest of the run, with one diagnostic line that names the file and never a value:
//   reads come from the file (or, mid-run, from what memory held, which is written to the
//   file at once), and writes go to the file. A value removed while the keyring is away
//   leaves "<key>.keyringRemovalPending" = true in the file, so the keyring's stale copy is
//   deleted at the next start instead of coming back.
// - Without a backend (no session bus, or the file store asked for) the store is a thin view
//   of the file.
// - A write or removal changes memory at once; its task completes when the value is in the
//   keyring or the file. Loop thread only. The store must outlive the tasks it returns.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/event_loop.h"
#include "runtime/key_value_store.h"
#include "runtime/task.h"

namespace brem {

class WorkerThread;

// The keyring refused or could not be reached. The text never carries a secret.
class SecretBackendError : public Error {
 public:
  explicit SecretBackendError(std::string message) : Error("SecretBackendError: " + std::move(message)) {}
};

// A system keyring, seen through blocking calls. Every call may block (D-Bus round trips, an
// unlock prompt) and is made from a worker thread, never the loop's; each throws
// SecretBackendError when the keyring cannot be reached or refuses.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // How log lines name it ("the Secret Service").
  [[nodiscard]] virtual std::string description() const = 0;
  [[nodiscard]] virtual std::optional<std::string> lookup(const std::string& key) = 0;
  // `label` is what a keyring manager shows the user for this item.
  virtual void store(const std::string& key, const std::string& label, const std::string& value) = 0;
  // Removing an absent item is not an error.
  virtual void clear(const std::string& key) = 0;
};

// One key the store keeps as a secret, with the label the keyring shows for it.
struct SecretKey {
  std::string key;
  std::string label;
};

// Long enough for a keyring that is slow to start, short enough that a hung one does not
// keep the program from starting.
inline constexpr Duration kSecretBackendTimeLimit = std::chrono::seconds(5);

class SecretStore : public std::enable_shared_from_this<SecretStore> {
 public:
  // `backend` may be null: the file only.
  static Task<std::shared_ptr<SecretStore>> open(EventLoop& loop, std::shared_ptr<KeyValueStore> file,
                                                 std::shared_ptr<SecretBackend> backend, std::vector<SecretKey> keys,
                                                 Duration limit = kSecretBackendTimeLimit);

  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // `key` is one of the secrets given to `open`.
  [[nodiscard]] bool holds(const std::string& key) const;
  // The keyring is in use (false without one and after a fall-back).
  [[nodiscard]] bool usesKeyring() const { return static_cast<bool>(backend_); }

  [[nodiscard]] std::optional<std::string> getString(const std::string& key) const;
  Task<void> setString(const std::string& key, std::string value);
  Task<void> remove(const std::string& key);

  // The marker that a removal still has to reach the keyring.
  [[nodiscard]] static std::string removalPendingKey(const std::string& key);

 private:
  SecretStore(EventLoop& loop, std::shared_ptr<KeyValueStore> file, std::shared_ptr<SecretBackend> backend,
              std::vector<SecretKey> keys, Duration limit);

  Task<void> openKeyring();
  Task<void> writeThrough(std::string key, std::optional<std::string> value);
  // Leaves the keyring for the rest of the run; memory goes to the file.
  Task<void> fallBack(const std::string& reason);
  [[nodiscard]] std::string labelOf(const std::string& key) const;

  EventLoop& loop_;
  std::shared_ptr<KeyValueStore> file_;
  std::shared_ptr<SecretBackend> backend_;
  // A keyring was in use at some point of this run, so it may hold stale copies.
  bool keyringConfigured_;
  std::vector<SecretKey> keys_;
  Duration limit_;
  // While the keyring is in use: the secrets' values.
  std::map<std::string, std::string> values_;
  std::unique_ptr<WorkerThread> worker_;
};

}  // namespace brem
