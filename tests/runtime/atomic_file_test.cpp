#include "runtime/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem::testing {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AtomicFileTest, WritesLandWholeInCallOrderWithPrivateModes) {
  TempDir temp;
  auto path = temp.path() / "brem-vpn" / "state.json";
  // A temporary file left by a crash, with loose permissions, must not leak into the result.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(std::filesystem::path(path.string() + ".tmp")) << "stale";
  ::chmod((path.string() + ".tmp").c_str(), 0644);

  MockTimeEventLoop loop;
  AtomicFile file(path);
  EXPECT_EQ(runTask(loop, file.read(loop)), std::nullopt);
  // Queued when called: the task of the first write is awaited last.
  Future<void> first = file.write(loop, "one");
  Future<void> second = file.write(loop, "two\n");
  runTask(loop, [](Future<void> a, Future<void> b) -> Task<void> {
    co_await b;
    co_await a;
  }(first, second));
  EXPECT_EQ(contentsOf(path), "two\n");
  EXPECT_EQ(runTask(loop, file.read(loop)), std::optional<std::string>("two\n"));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(path.parent_path()), 0700);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(AtomicFileTest, AFailedWriteFailsItsTaskAndLeavesNoTemporaryFile) {
  TempDir temp;
  // The file's place is taken by a directory: the rename cannot replace it.
  auto path = temp.path() / "state.json";
  std::filesystem::create_directories(path / "inside");
  MockTimeEventLoop loop;
  AtomicFile file(path);
  std::string failure = failureOf(loop, [](Future<void> written) -> Task<void> { co_await written; }(file.write(loop, "x")));
  EXPECT_EQ(failure.rfind("StorageError: cannot replace " + path.string(), 0), 0u) << failure;
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

TEST(AtomicFileTest, MoveAsideNamesTheFileFromTheLoopsWallClock) {
  TempDir temp;
  auto path = temp.path() / "settings.json";
  std::ofstream(path) << "{broken";
  MockTimeEventLoop loop;  // its wall clock starts at 2026-01-01T00:00:00Z
  loop.fastForwardBy(std::chrono::seconds(42));
  AtomicFile file(path);
  std::filesystem::path aside = runTask(loop, file.moveAside(loop));
  EXPECT_EQ(aside, temp.path() / "settings.json.corrupt-1767225642");
  EXPECT_EQ(contentsOf(aside), "{broken");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace brem::testing
