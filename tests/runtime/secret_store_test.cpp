#include "runtime/secret_store.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "runtime/atomic_file.h"
#include "runtime/fake_secret_backend.h"
#include "runtime/json.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

using testing::runTask;

const std::vector<SecretKey> kSecrets = {{"auth.idToken", "ID token"}, {"auth.refreshToken", "Refresh token"}};

class SecretStoreTest : public ::testing::Test {
 protected:
  // A fresh start of the program: the file read again, a new store over it.
  std::shared_ptr<SecretStore> start(std::shared_ptr<SecretBackend> backend) {
    file_ = runTask(loop_, KeyValueStore::open(loop_, path_));
    return runTask(loop_, SecretStore::open(loop_, file_, std::move(backend), kSecrets));
  }

  // What is on disk now.
  Json onDisk() const {
    std::optional<std::string> text = AtomicFile::readNow(path_);
    return text ? Json::parse(*text) : Json::object();
  }

  void writeFile(const Json& contents) { AtomicFile::writeNow(path_, contents.dump()); }

  testing::TempDir temp_;
  std::filesystem::path path_ = temp_.path() / "brem-vpn" / "client-settings.json";
  MockTimeEventLoop loop_;
  std::shared_ptr<KeyValueStore> file_;
  std::shared_ptr<FakeSecretBackend> keyring_ = std::make_shared<FakeSecretBackend>();
};

TEST_F(SecretStoreTest, ValuesInTheFileMoveToTheKeyringOnceAndLeaveTheFile) {
  writeFile({{"auth.idToken", "id-1"}, {"auth.refreshToken", "refresh-1"}, {"auth.email", "a@example.com"}});
  {
    auto store = start(keyring_);
    EXPECT_TRUE(store->usesKeyring());
    EXPECT_EQ(store->getString("auth.idToken"), "id-1");
    EXPECT_EQ(store->getString("auth.refreshToken"), "refresh-1");
  }
  EXPECT_EQ(keyring_->item("auth.idToken"), "id-1");
  EXPECT_EQ(keyring_->labelOf("auth.refreshToken"), "Refresh token");
  EXPECT_EQ(onDisk(), Json({{"auth.email", "a@example.com"}})) << "only the secrets leave the file";

  const int callsAfterMove = keyring_->calls();
  auto restarted = start(keyring_);
  EXPECT_EQ(restarted->getString("auth.idToken"), "id-1");
  EXPECT_EQ(keyring_->calls() - callsAfterMove, 2) << "a second start only reads: " << keyring_->calls();

  runTask(loop_, restarted->setString("auth.idToken", "id-2"));
  runTask(loop_, restarted->remove("auth.refreshToken"));
  EXPECT_EQ(keyring_->item("auth.idToken"), "id-2");
  EXPECT_FALSE(keyring_->item("auth.refreshToken"));
  EXPECT_EQ(onDisk(), Json({{"auth.email", "a@example.com"}}));
}

TEST_F(SecretStoreTest, AValueLeftInTheFileIsNewerThanTheKeyringsAndWins) {
  // Written while the keyring was away, or the move was cut short before the file was cleaned.
  keyring_->putItem("auth.idToken", "old");
  writeFile({{"auth.idToken", "new"}});
  auto store = start(keyring_);
  EXPECT_EQ(store->getString("auth.idToken"), "new");
  EXPECT_EQ(keyring_->item("auth.idToken"), "new");
  EXPECT_EQ(onDisk(), Json::object());
}

TEST_F(SecretStoreTest, AKeyringThatFailsAtStartLeavesEverythingInTheFile) {
  struct Case {
    const char* name;
    bool failing;
    bool losingWrites;
  };
  for (const Case& c : {Case{"gone", true, false}, Case{"writes do not read back", false, true}}) {
    SCOPED_TRACE(c.name);
    keyring_ = std::make_shared<FakeSecretBackend>();
    keyring_->setFailing(c.failing);
    keyring_->setLosingWrites(c.losingWrites);
    writeFile({{"auth.idToken", "secret-id"}});
    ::testing::internal::CaptureStderr();
    auto store = start(keyring_);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(store->usesKeyring());
    EXPECT_EQ(store->getString("auth.idToken"), "secret-id");
    EXPECT_NE(log.find("keyring is not available"), std::string::npos) << log;
    EXPECT_NE(log.find(path_.string()), std::string::npos) << "the line says where they are: " << log;
    EXPECT_EQ(log.find("secret-id"), std::string::npos) << "never the value: " << log;

    runTask(loop_, store->setString("auth.refreshToken", "secret-refresh"));
    EXPECT_EQ(onDisk(), Json({{"auth.idToken", "secret-id"}, {"auth.refreshToken", "secret-refresh"}}));
    std::remove(path_.c_str());
  }
}

TEST_F(SecretStoreTest, AKeyringLostMidRunHandsMemoryToTheFileAndIsNotAskedAgain) {
  auto store = start(keyring_);
  runTask(loop_, store->setString("auth.idToken", "id-1"));
  runTask(loop_, store->setString("auth.refreshToken", "refresh-1"));
  EXPECT_EQ(onDisk(), Json::object());

  keyring_->setFailing(true);
  ::testing::internal::CaptureStderr();
  runTask(loop_, store->setString("auth.idToken", "id-2"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(store->usesKeyring());
  EXPECT_EQ(store->getString("auth.idToken"), "id-2");
  EXPECT_EQ(onDisk(), Json({{"auth.idToken", "id-2"}, {"auth.refreshToken", "refresh-1"}}))
      << "every secret in memory reaches the file, not only the one being written";
  EXPECT_NE(log.find("keyring stopped answering"), std::string::npos) << log;
  EXPECT_EQ(log.find("id-2"), std::string::npos) << log;

  const int calls = keyring_->calls();
  ::testing::internal::CaptureStderr();
  runTask(loop_, store->setString("auth.refreshToken", "refresh-2"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "one line for the whole run";
  EXPECT_EQ(keyring_->calls(), calls);
  EXPECT_EQ(store->getString("auth.refreshToken"), "refresh-2");
  EXPECT_EQ(onDisk()["auth.refreshToken"], "refresh-2");
}

TEST_F(SecretStoreTest, ASignOutWhileTheKeyringIsAwayDoesNotComeBackWithIt) {
  keyring_->putItem("auth.idToken", "stale");
  keyring_->putItem("auth.refreshToken", "stale");
  keyring_->setFailing(true);
  {
    ::testing::internal::CaptureStderr();
    auto store = start(keyring_);
    (void)::testing::internal::GetCapturedStderr();
    runTask(loop_, store->remove("auth.idToken"));
    runTask(loop_, store->remove("auth.refreshToken"));
    runTask(loop_, store->setString("auth.refreshToken", "signed-in-again"));
  }
  keyring_->setFailing(false);
  auto store = start(keyring_);
  EXPECT_TRUE(store->usesKeyring());
  EXPECT_FALSE(store->getString("auth.idToken"));
  EXPECT_FALSE(keyring_->item("auth.idToken"));
  EXPECT_EQ(store->getString("auth.refreshToken"), "signed-in-again");
  EXPECT_EQ(keyring_->item("auth.refreshToken"), "signed-in-again");
  EXPECT_EQ(onDisk(), Json::object()) << "the markers go once the keyring has caught up";
}

TEST_F(SecretStoreTest, WithoutAKeyringTheStoreIsTheFile) {
  auto store = start(nullptr);
  EXPECT_FALSE(store->usesKeyring());
  EXPECT_TRUE(store->holds("auth.idToken"));
  EXPECT_FALSE(store->holds("auth.email"));
  runTask(loop_, store->setString("auth.idToken", "id"));
  EXPECT_EQ(file_->getString("auth.idToken"), "id");
  runTask(loop_, store->remove("auth.idToken"));
  EXPECT_EQ(onDisk(), Json::object()) << "no removal marker when no keyring was ever in use";
}

}  // namespace
}  // namespace brem
