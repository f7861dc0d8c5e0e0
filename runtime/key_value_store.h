#pragma once
// KeyValueStore: a small typed preferences store (text and boolean values) in one private file.
//
// Contract:
// - The file is read once, when the store is opened. After that reads are immediate and come
//   from memory.
// - A write or removal changes memory at once; the returned task completes when the new
//   contents are on disk (or fails with StorageError, leaving memory as written). Writes reach
//   the disk in the order they were made.
// - On disk: a JSON object of text and boolean values, written atomically off the loop thread
//   (atomic_file.h), file mode 0600 inside a 0700 directory.
// - A file that cannot be parsed, or holds anything but text and boolean values, is moved
//   aside to "<name>.corrupt-<epoch seconds>" (kept, never deleted) and the store starts empty,
//   with one diagnostic line.
// - A store opened without a path lives in memory only (logic tests); its writes still
//   complete asynchronously, through the loop.
// - Use from the loop's thread only (asserted in debug builds).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/atomic_file.h"
#include "runtime/errors.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"

namespace brem {

class KeyValueStore {
 public:
  using StoredValue = std::variant<std::string, bool>;

  // Loads `file` (missing file: empty store). Creates the directory on first write.
  static Task<std::shared_ptr<KeyValueStore>> open(EventLoop& loop, std::filesystem::path file);
  static std::shared_ptr<KeyValueStore> inMemory(EventLoop& loop);

  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // Absent keys read as nothing. A value of the other type throws TypeError.
  [[nodiscard]] std::optional<std::string> getString(const std::string& key) const;
  [[nodiscard]] std::optional<bool> getBool(const std::string& key) const;
  [[nodiscard]] bool containsKey(const std::string& key) const;

  Task<void> setString(const std::string& key, std::string value);
  Task<void> setBool(const std::string& key, bool value);
  Task<void> remove(const std::string& key);

  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  KeyValueStore(EventLoop& loop, std::optional<std::filesystem::path> path);
  Task<void> persist();

  EventLoop& loop_;
  std::optional<std::filesystem::path> path_;
  std::map<std::string, StoredValue> values_;
  std::unique_ptr<AtomicFile> file_;
};

}  // namespace brem
