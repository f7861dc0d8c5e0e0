#pragma once
// AtomicFile: one small private file that is replaced whole, never seen half written.
//
// Contract:
// - A write lands as a whole or not at all: the contents go to "<name>.tmp" (created 0600),
//   are fsynced, renamed over the file, and the directory is fsynced. The directory is created
//   0700 when missing. Failures throw StorageError and leave the old file as it was.
// - A file its owner cannot parse is moved aside to "<name>.corrupt-<epoch seconds>" (kept,
//   never deleted), the seconds taken from the loop's wall clock so tests on mock time get
//   fixed names. When that name is taken (a second copy in the same second), "-2", "-3", ...
//   is added: an earlier copy is never replaced.
// - The asynchronous forms run on the file's own worker thread, strictly in the order they
//   were called (a write queued before a read is on disk when the read runs), and complete on
//   the loop's thread. Writes are queued when called, not when their task is first awaited.
// - The blocking forms (`...Now`) run on the calling thread; for start-up paths and tools.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/event_loop.h"
#include "runtime/future.h"
#include "runtime/task.h"

namespace brem {

class WorkerThread;

class StorageError : public Error {
 public:
  explicit StorageError(std::string message) : Error("StorageError: " + std::move(message)) {}
};

class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path file);
  // Finishes the jobs already queued; their results are still posted to their loops.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return file_; }

  // The contents, or nothing when the file does not exist.
  Task<std::optional<std::string>> read(EventLoop& loop);
  Future<void> write(EventLoop& loop, std::string contents);
  // Returns where the file went.
  Task<std::filesystem::path> moveAside(EventLoop& loop);

  static std::optional<std::string> readNow(const std::filesystem::path& file);
  static void writeNow(const std::filesystem::path& file, std::string_view contents);
  static std::filesystem::path moveAsideNow(const std::filesystem::path& file, WallTimePoint now);
  // "<name>.corrupt-<epoch seconds of now>" (the first choice of moveAsideNow).
  static std::filesystem::path asideName(const std::filesystem::path& file, WallTimePoint now);

 private:
  std::filesystem::path file_;
  std::unique_ptr<WorkerThread> worker_;
};

}  // namespace brem
