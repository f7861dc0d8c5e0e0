// The program's three files — the client's settings, the host's preferences and the VPN
// profiles — when one is corrupt, truncated, unwritable or the disk is full: start-up goes on,
// a damaged file is kept aside under a name a user can find, a failed write says so and leaves
// the old file as it was, and no other file is touched.
//
// The unwritable and full-disk cases need root: they run this executable again inside a
// private mount namespace (unshare -m) over a small tmpfs, and skip otherwise.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "client/core/app_storage.h"
#include "host/app/host_preferences.h"
#include "host/platform/profile_store_file.h"
#include "engine/process.h"
#include "runtime/key_value_store.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem::testing {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void overwrite(const fs::path& file, const std::string& contents) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

// Every regular file below `root` with its contents.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root)] = contentsOf(entry.path());
  }
  return files;
}

// The three files as a signed-in user with one VPN profile leaves them.
struct ProgramFiles {
  explicit ProgramFiles(const fs::path& root)
      : clientSettings(root / "config" / "brem-vpn" / "client-settings.json"),
        hostPreferences(root / "config" / "brem-vpn" / "host-preferences.json"),
        profiles(root / "data" / "brem-vpn" / "vpn-profiles.json") {}

  void populate(MockTimeEventLoop& loop) const {
    auto client = runTask(loop, KeyValueStore::open(loop, clientSettings));
    runTask(loop, client->setString("auth.email", "user@example.com"));
    runTask(loop, client->setBool("kill_switch_enabled", false));
    auto host = runTask(loop, KeyValueStore::open(loop, hostPreferences));
    runTask(loop, host->setString(hostkeys::kMenuBarSelectedRegionId, "europe-west3"));
    TunnelProfile profile;
    profile.identifier = "profile-1";
    profile.localizedDescription = "BREM VPN";
    profile.isEnabled = true;
    ProfileStoreFile file(profiles);
    runTask(loop, [](Future<void> written) -> Task<void> { co_await written; }(
                      file.write(loop, std::vector<TunnelProfile>{profile})));
  }

  // What start-up reads, as the program reads it.
  struct Read {
    std::optional<std::string> email;
    std::optional<std::string> region;
    std::size_t profiles = 0;
  };
  Read read(MockTimeEventLoop& loop) const {
    Read read;
    auto client = runTask(loop, AppStorage::create(loop, clientSettings));
    read.email = client->getString("auth.email");
    auto host = runTask(loop, HostPreferences::open(loop, hostPreferences));
    read.region = host->readString(hostkeys::kMenuBarSelectedRegionId);
    read.profiles = ProfileStoreFile(profiles).read(loop).size();
    return read;
  }

  fs::path clientSettings;
  fs::path hostPreferences;
  fs::path profiles;
};

TEST(FileFaults, ADamagedFileIsKeptAsideAndTheOthersAreUntouched) {
  enum class Which { clientSettings, hostPreferences, profiles };
  struct Damage {
    const char* name;
    std::function<std::string(const std::string&)> apply;
  };
  const Damage damages[] = {
      {"garbage", [](const std::string&) { return std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11); }},
      {"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"wrong shape", [](const std::string&) { return std::string(R"({"profiles": 7, "auth.email": [1]})"); }},
  };
  for (Which which : {Which::clientSettings, Which::hostPreferences, Which::profiles}) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(damage.name) + " in file " + std::to_string(static_cast<int>(which)));
      MockTimeEventLoop loop;
      TempDir temp;
      ProgramFiles files(temp.path());
      files.populate(loop);
      const fs::path& damaged = which == Which::clientSettings    ? files.clientSettings
                                : which == Which::hostPreferences ? files.hostPreferences
                                                                  : files.profiles;
      // A copy set aside by an earlier run in the same second must survive this one.
      const fs::path earlierAside = AtomicFile::asideName(damaged, loop.wallNow());
      overwrite(earlierAside, "an earlier copy");
      const std::string bad = damage.apply(contentsOf(damaged));
      overwrite(damaged, bad);
      auto before = snapshot(temp.path());

      ::testing::internal::CaptureStderr();
      ProgramFiles::Read read = files.read(loop);
      const std::string diagnostics = ::testing::internal::GetCapturedStderr();

      EXPECT_EQ(read.email, which == Which::clientSettings ? std::nullopt : std::optional<std::string>("user@example.com"));
      EXPECT_EQ(read.region, which == Which::hostPreferences ? std::nullopt : std::optional<std::string>("europe-west3"));
      EXPECT_EQ(read.profiles, which == Which::profiles ? 0u : 1u);
      // The damaged file moved, byte for byte, beside the earlier copy; nothing else changed.
      auto after = snapshot(temp.path());
      fs::path aside = fs::relative(earlierAside, temp.path());
      aside += "-2";
      ASSERT_EQ(after.count(aside), 1u) << diagnostics;
      EXPECT_EQ(after[aside], bad);
      after.erase(aside);
      before.erase(fs::relative(damaged, temp.path()));
      EXPECT_EQ(after, before);
      EXPECT_NE(diagnostics.find(aside.filename().string()), std::string::npos) << diagnostics;
    }
  }
}

// --- Writes that cannot land: run inside a private mount namespace as root ---

constexpr const char* kInNamespace = "BREM_FAULTS_IN_MOUNT_NAMESPACE";

bool insideNamespace() { return std::getenv(kInNamespace) != nullptr; }

// Runs `test` of this executable again in a private mount namespace, where it may mount.
void runInPrivateMountNamespace(const std::string& test) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system in a private mount namespace";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare (Debian: util-linux)";
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  // The environment variable goes through `env`, so nothing of this process's is changed.
  tunneld::ProcessResult result =
      tunneld::runProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/usr/bin/env",
                           std::string(kInNamespace) + "=1", self, "--gtest_filter=" + test});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// A tmpfs of `bytes` over `dir` (only in this namespace), gone with the object, so the
// temporary folder around it can be removed.
class SmallFileSystem {
 public:
  SmallFileSystem(fs::path dir, std::size_t bytes) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) ADD_FAILURE() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

enum class Blocked { readOnly, full };

// The settings file is written, the file system then refuses further writes; a write must fail
// with a clear error, leave the old file exactly as it was, and leave no temporary file behind.
void expectRefusedWritesKeepTheOldFile(Blocked blocked) {
  if (!insideNamespace()) GTEST_SKIP() << "runs inside the mount namespace of its caller test";
  TempDir temp;
  const fs::path dir = temp.path() / "config";
  SmallFileSystem fileSystem(dir, 256 * 1024);
  ASSERT_TRUE(fileSystem.mounted());
  MockTimeEventLoop loop;
  const fs::path settings = dir / "client-settings.json";
  const fs::path preferences = dir / "host-preferences.json";
  auto store = runTask(loop, KeyValueStore::open(loop, settings));
  runTask(loop, store->setString("auth.email", "user@example.com"));
  auto host = runTask(loop, HostPreferences::open(loop, preferences));
  runTask(loop, host->store().setBool(hostkeys::kShowInDock, false));
  const auto before = snapshot(dir);

  if (blocked == Blocked::readOnly) {
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  } else {
    // Fill the file system to the last byte.
    std::ofstream filler(dir / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }

  const std::string failure = failureOf(loop, store->setString("auth.email", "other@example.com"));
  EXPECT_NE(failure.find(blocked == Blocked::readOnly ? "Read-only file system" : "No space left on device"),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find(dir.string()), std::string::npos) << failure;
  // Memory keeps the newer value for this run, as the contract says.
  EXPECT_EQ(store->getString("auth.email"), "other@example.com");

  ::testing::internal::CaptureStderr();
  host->writeBool(hostkeys::kShowInDock, true);
  // Writes of one file complete in order: once this one has, the one before has reported.
  EXPECT_NE(failureOf(loop, host->store().setBool(hostkeys::kShowInDock, true)), "");
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("could not save host preferences"), std::string::npos) << diagnostics;

  auto after = snapshot(dir);
  after.erase("filler");
  EXPECT_EQ(after, before);

  // The next start reads the old values.
  MockTimeEventLoop restart;
  EXPECT_EQ(runTask(restart, KeyValueStore::open(restart, settings))->getString("auth.email"), "user@example.com");
  EXPECT_EQ(runTask(restart, HostPreferences::open(restart, preferences))->showInDock(), false);
}

TEST(FileFaultsInMountNamespace, ReadOnlyFileSystem) { expectRefusedWritesKeepTheOldFile(Blocked::readOnly); }
TEST(FileFaultsInMountNamespace, FullDisk) { expectRefusedWritesKeepTheOldFile(Blocked::full); }

TEST(FileFaults, AnUnwritableFolderFailsTheWriteAndKeepsTheOldFile) {
  runInPrivateMountNamespace("FileFaultsInMountNamespace.ReadOnlyFileSystem");
}

TEST(FileFaults, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
  runInPrivateMountNamespace("FileFaultsInMountNamespace.FullDisk");
}

}  // namespace
}  // namespace brem::testing
