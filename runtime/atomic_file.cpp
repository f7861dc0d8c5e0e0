/*
 * Reads, replaces and sets aside one file with blocking system calls in static functions. The
 * member functions queue those same functions on the object's single worker thread, copying the
 * path into each job so that no job refers back to the object. Reported system call failures
 * become StorageError through throwErrno, which reads errno, so any clean-up between the failure
 * and the report has to preserve it.
 */
#include "runtime/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/worker_thread.h"
#include "runtime/xdg_paths.h"

namespace brem {

namespace {

[[noreturn]] void throwErrno(const std::string& what) { throw StorageError(what + ": " + std::strerror(errno)); }

// Closes the descriptor on every path out, keeping errno of the failure that is reported.
class Descriptor {
 public:
  // Takes the -1 of a failed open as it is: the caller tests get(), and the destructor then closes
  // nothing.
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ < 0) return;
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so each pass goes on from written: if 4096 of 10000 bytes
// went out, the next call starts at offset 4096 with 5904 left. Empty contents make no call.
void writeAll(int fd, std::string_view contents, const std::filesystem::path& temporary) {
  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write " + temporary.string());
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path file) : file_(std::move(file)), worker_(std::make_unique<WorkerThread>()) {}

AtomicFile::~AtomicFile() = default;

std::optional<std::string> AtomicFile::readNow(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Nothing stands for a missing file; an existing empty one gives an empty string.
    if (errno == ENOENT) return std::nullopt;
    throwErrno("cannot open " + file.string());
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return contents;
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read " + file.string());
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

void AtomicFile::writeNow(const std::filesystem::path& file, std::string_view contents) {
  std::filesystem::path dir = file.parent_path();
  try {
    xdg::ensurePrivateDirectory(dir);
  } catch (const std::filesystem::filesystem_error& e) {
    throw StorageError(std::string("cannot create ") + dir.string() + ": " + e.what());
  }
  // The temporary is a sibling because rename cannot cross file systems. Its name is fixed, so two
  // writes to the same path must not overlap.
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  // A temporary file left by a crash may have other permissions; start from a fresh one.
  ::unlink(temporary.c_str());
  {
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throwErrno("cannot create " + temporary.string());
    try {
      writeAll(fd.get(), contents, temporary);
      // Flushed before the rename; otherwise a crash could leave the file's name on data that
      // never reached the disk.
      if (::fsync(fd.get()) != 0) throwErrno("cannot flush " + temporary.string());
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // unlink may change errno, and throwErrno has to report the rename's error.
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throwErrno("cannot replace " + file.string());
  }
  // The rename itself is only durable once the directory is.
  Descriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
}

// Fractions of a second are cut off, so 1700000000.9 s gives the suffix ".corrupt-1700000000", the
// same as any other call within that second.
std::filesystem::path AtomicFile::asideName(const std::filesystem::path& file, WallTimePoint now) {
  std::filesystem::path aside = file;
  aside += ".corrupt-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return aside;
}

std::filesystem::path AtomicFile::moveAsideNow(const std::filesystem::path& file, WallTimePoint now) {
  // A copy set aside earlier in the same second is a user's file too: never replace it.
  const std::filesystem::path first = asideName(file, now);
  // Attempt 1 uses the plain name and attempt 2 adds "-2". After renameat2 reports EEXIST the next
  // number is tried, up to 1000; other errors that reach the end of the loop throw.
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path aside = first;
    if (attempt > 1) aside += "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace flag: look first (racy, but only with ourselves).
      std::error_code ignored;
      if (std::filesystem::exists(aside, ignored)) continue;
      if (::rename(file.c_str(), aside.c_str()) == 0) return aside;
    }
    if (errno != EEXIST || attempt >= 1000) throwErrno("cannot move " + file.string() + " aside");
  }
}

Task<std::optional<std::string>> AtomicFile::read(EventLoop& loop) {
  // Bound to a local before awaiting: GCC 12 destroys some temporaries of a co_await
  // expression twice.
  Future<std::optional<std::string>> result = worker_->start(loop, [file = file_] { return readNow(file); });
  co_return co_await result;
}

Future<void> AtomicFile::write(EventLoop& loop, std::string contents) {
  return worker_->start(loop, [file = file_, contents = std::move(contents)] { writeNow(file, contents); });
}

Task<std::filesystem::path> AtomicFile::moveAside(EventLoop& loop) {
  // Read here and not in the job, so the name does not depend on how long the job waits in the
  // queue.
  WallTimePoint now = loop.wallNow();
  Future<std::filesystem::path> result = worker_->start(loop, [file = file_, now] { return moveAsideNow(file, now); });
  co_return co_await result;
}

}  // namespace brem
