// The tokens in a real GNOME Keyring on a private session bus. The bus and the daemon are set
// up by tests/keyring/run_with_keyring.sh, which runs these tests with BREM_TEST_KEYRING=1;
// run directly they skip.

#include "host/platform/secret_service_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "client/core/app_storage.h"
#include "runtime/atomic_file.h"
#include "runtime/json.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

using testing::runTask;

// Copies the value, because a later setenv may replace the storage getenv points to. An unset
// variable gives nothing, which differs from an empty one.
std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The process that owns the Secret Service's name on the bus.
std::optional<pid_t> secretServicePid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  // GLib ends the process by default when the shared session bus connection closes, which would
  // take the test run down with the bus.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Asks the bus itself who owns the name and waits at most 2000 ms. Errors are not collected, so
  // a failed call shows only as a null reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Kills `pid` and waits (at most 5 s) until it has ended.
bool killAndWait(pid_t pid) {
  // A pidfd stays tied to this one process even if its number is used again, and it can be waited
  // on although the process need not be our child.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool ended = ::kill(pid, SIGKILL) == 0;
  // The pidfd becomes readable when the process ends. A time-out gives 0 and an error -1, so both
  // count as not ended.
  pollfd watch{pidfd, POLLIN, 0};
  ended = ended && ::poll(&watch, 1, 5000) == 1;
  ::close(pidfd);
  return ended;
}

// The steps build on each other: a settings file with a token is opened with a keyring, opened
// again, used while the daemon dies, and opened once more without it.
TEST(SecretServiceKeyringTest, TokensLiveInTheKeyringSurviveARestartAndFallBackWhenItDies) {
  if (processEnvironment("BREM_TEST_KEYRING") != "1") {
    GTEST_SKIP() << "needs gnome-keyring-daemon on a private session bus; run by ctest as keyring_tests "
                    "(tests/keyring/run_with_keyring.sh)";
  }
  testing::TempDir temp;
  const std::filesystem::path file = temp.path() / "brem-vpn" / "client-settings.json";
  // The settings folder is the name under which the keyring entries are kept apart.
  const std::string profile = file.parent_path().string();
  // One token and one ordinary setting, so that the move into the keyring can be seen to take the
  // first and leave the second.
  AtomicFile::writeNow(file, Json({{"auth.idToken", "id-token-1"}, {"auth.email", "a@example.com"}}).dump());
  auto onDisk = [&] { return Json::parse(AtomicFile::readNow(file).value_or("{}")); };

  MockTimeEventLoop loop;
  std::shared_ptr<SecretBackend> keyring = makeSecretBackend(processEnvironment, profile);
  ASSERT_TRUE(keyring) << "the bus address is set";
  {
    // Opening the storage moves the token out of the file. The block ends this storage before the
    // next one is opened on the same file.
    auto storage = runTask(loop, AppStorage::create(loop, file, keyring));
    EXPECT_EQ(storage->getString(keys::kAuthIdToken), "id-token-1");
    runTask(loop, storage->setString(keys::kAuthRefreshToken, "refresh-1"));
  }
  EXPECT_EQ(onDisk(), Json({{"auth.email", "a@example.com"}})) << "the tokens left the file";
  // Reads through a new backend, without AppStorage, so the values must come from the keyring and
  // not from a storage's memory.
  SecretServiceBackend sameProfile(profile);
  EXPECT_EQ(sameProfile.lookup(keys::kAuthIdToken), "id-token-1");
  EXPECT_EQ(sameProfile.lookup(keys::kAuthRefreshToken), "refresh-1");
  SecretServiceBackend otherProfile(temp.path().string() + "/other");
  EXPECT_FALSE(otherProfile.lookup(keys::kAuthIdToken)) << "another settings folder sees none of them";

  auto storage = runTask(loop, AppStorage::create(loop, file, keyring));
  EXPECT_EQ(storage->getString(keys::kAuthIdToken), "id-token-1") << "read back from the keyring after a restart";
  EXPECT_EQ(storage->getString(keys::kAuthRefreshToken), "refresh-1");

  std::optional<pid_t> daemon = secretServicePid();
  ASSERT_TRUE(daemon);
  // The rest tests the loss of the keyring, so the test ends here if the daemon is still alive.
  ASSERT_TRUE(killAndWait(*daemon));

  ::testing::internal::CaptureStderr();
  // The write meets a dead keyring and must still succeed, by going to the file.
  runTask(loop, storage->setString(keys::kAuthIdToken, "id-token-2"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("keyring stopped answering"), std::string::npos) << log;
  EXPECT_EQ(log.find("id-token"), std::string::npos) << "never the value: " << log;
  EXPECT_EQ(storage->getString(keys::kAuthIdToken), "id-token-2");
  // Only the id token was written, yet the refresh token is in the file too. The keyring can no
  // longer supply it, so it comes from what the open storage still held.
  EXPECT_EQ(onDisk(), Json({{"auth.email", "a@example.com"},
                            {"auth.idToken", "id-token-2"},
                            {"auth.refreshToken", "refresh-1"}}));

  ::testing::internal::CaptureStderr();
  // A storage opened after the loss has no earlier memory to draw on, so both tokens must come
  // from the file.
  auto afterLoss = runTask(loop, AppStorage::create(loop, file, keyring));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("keyring is not available"), std::string::npos) << log;
  EXPECT_EQ(afterLoss->getString(keys::kAuthIdToken), "id-token-2");
  EXPECT_EQ(afterLoss->getString(keys::kAuthRefreshToken), "refresh-1");
}

TEST(SecretServiceKeyringTest, NoBusAddressMeansNoKeyringAndTheFileStoreCanBeAskedFor) {
  auto environment = [](std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
      auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(makeSecretBackend(environment({}), "/p"));
  EXPECT_FALSE(makeSecretBackend(environment({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"},
                                              {"BREM_SECRET_STORE", "file"}}),
                                 "/p"));
  // An address is enough to get a backend, since no connection is tried at this point. A dead bus
  // shows up at the first lookup, as the next test checks.
  EXPECT_TRUE(makeSecretBackend(environment({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}), "/p"));
  (void)::testing::internal::GetCapturedStderr();
}

TEST(SecretServiceKeyringTest, ABusWithoutASecretServiceFailsQuickly) {
  if (processEnvironment("BREM_TEST_KEYRING") == "1") GTEST_SKIP() << "this bus has a Secret Service";
  // A bus address where no bus listens: the first call fails at once, without a D-Bus time-out.
  testing::TempDir temp;
  // The variable belongs to the whole process, so its old value, or its absence, is put back at
  // the end for the tests that follow.
  std::optional<std::string> saved = processEnvironment("DBUS_SESSION_BUS_ADDRESS");
  std::string address = "unix:path=" + (temp.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  SecretServiceBackend backend(temp.path().string());
  EXPECT_THROW((void)backend.lookup(keys::kAuthIdToken), SecretBackendError);
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace brem
