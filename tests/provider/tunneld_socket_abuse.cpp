// Misbehaving clients on brem-tunneld's socket — garbage, a request far past the limit, one
// byte and then nothing, more stalled connections than the service keeps, a peer that sends
// thousands of requests and never reads, one user holding every connection it may — are
// answered, cut off or timed out, and root and other users are still answered meanwhile and
// afterwards.
// Needs root (the service refuses to run otherwise); it runs in a network namespace of its own,
// so it touches no real interface. Skips otherwise.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "contract/protocol.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_sockets.h"
#include "tests/support/temp_dir.h"

#ifndef BREM_TUNNELD_PATH
#error "BREM_TUNNELD_PATH must name the brem-tunneld executable"
#endif

namespace brem::tunneld {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

// A raw client that also reads the service's answers.
class RawClient : public testing::RawUnixClient {
 public:
  using RawUnixClient::RawUnixClient;

  // The first answer received, if a whole one arrived.
  [[nodiscard]] std::optional<protocol::Answer> answer() const {
    protocol::MessageReader reader;
    reader.feed(received());
    auto message = reader.next();
    if (!message) return std::nullopt;
    return protocol::parseAnswer(*message);
  }
};

class TunneldSocketAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: brem-tunneld runs only as root (run as root to include it)";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare (Debian: util-linux)";
    // Other users reach the socket (they are refused by the service, not by the file mode).
    fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    socket_ = temp_.path() / "run" / "tunneld.sock";
    daemon_ = spawnProcess({"/usr/bin/unshare", "--net", BREM_TUNNELD_PATH, "--socket", socket_.string(),
                            "--state-file", (temp_.path() / "tunneld.state").string(), "--interface", "bremabuse0",
                            "--userspace", "--dns", "none", "--no-polkit", "--group", "nogroup-brem-test",
                            "--socket-mode", "0666"},
                           {});
    if (!eventually([&] { return fs::exists(socket_); }, 10s)) FAIL() << "brem-tunneld did not start";
  }

  void TearDown() override {
    if (daemon_ <= 0) return;
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
  }

  // One well-formed version request on a fresh connection.
  std::optional<protocol::Answer> askVersion() {
    RawClient client(socket_);
    if (!client.connected()) return std::nullopt;
    client.send(protocol::encode(protocol::encodeRequest(protocol::VersionRequest{})));
    eventually([&] {
      client.poll();
      return client.answer().has_value() || client.closedByServer();
    }, 5s);
    return client.answer();
  }

  testing::TempDir temp_;
  fs::path socket_;
  pid_t daemon_ = -1;
};

TEST_F(TunneldSocketAbuseTest, MisbehavingClientsAreAnsweredOrCutOffAndTheServiceKeepsServing) {
  RawClient garbage(socket_);
  RawClient oversized(socket_);
  RawClient slowLoris(socket_);
  RawClient silent(socket_);
  garbage.send(std::string("\x01\xff\x00 nonsense\n\n", 14));
  // A start request whose configuration claims 100 MB; the stream is cut off long before.
  oversized.send("start=1\nWgQuickConfig=" + std::string(1024 * 1024, 'A'));
  slowLoris.send("o");

  auto version = askVersion();
  ASSERT_TRUE(version) << "a normal request went unanswered beside the misbehaving clients";
  EXPECT_TRUE(version->ok()) << version->message;

  ASSERT_TRUE(eventually([&] {
    for (RawClient* client : {&garbage, &oversized, &slowLoris, &silent}) client->poll();
    return oversized.closedByServer() && slowLoris.closedByServer() && silent.closedByServer() &&
           garbage.answer().has_value();
  }, 10s));
  EXPECT_NE(garbage.answer()->errnoValue, 0);
  ASSERT_TRUE(oversized.answer());
  EXPECT_EQ(oversized.answer()->errnoValue, EMSGSIZE);

  version = askVersion();
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->ok());
}

TEST_F(TunneldSocketAbuseTest, StalledConnectionsCannotLockTheProgramOut) {
  // More than the service keeps at once: the surplus is closed at once, the rest time out.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 80; ++i) {
    stalled.push_back(std::make_unique<RawClient>(socket_));
    stalled.back()->send("o");
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& client : stalled) client->poll();
    for (auto& client : stalled) {
      if (!client->closedByServer()) return false;
    }
    return true;
  }, 15s)) << "stalled connections were kept";

  auto version = askVersion();
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->ok()) << version->message;
}

TEST_F(TunneldSocketAbuseTest, APeerThatNeverReadsCannotHoldTheServiceUp) {
  RawClient flood(socket_);
  std::string requests;
  for (int i = 0; i < 5000; ++i) requests += protocol::encode(protocol::encodeRequest(protocol::StatusRequest{}));
  flood.send(requests);  // as much as the socket takes; never read

  for (int round = 0; round < 3; ++round) {
    auto version = askVersion();
    ASSERT_TRUE(version) << "a normal request went unanswered beside a peer that does not read";
    EXPECT_TRUE(version->ok()) << version->message;
  }
  // Its answers pile up until the cap or the deadline; then it is cut off.
  char sink[65536];
  EXPECT_TRUE(eventually([&] {
    // Drains what arrived to see the end: a closed connection reads 0 once drained.
    for (;;) {
      ssize_t n = recv(flood.fd(), sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }, 15s)) << "a peer that never reads was kept";
}

// One user may keep only a few connections, and never the last one, which is root's: the others
// are still answered (here refused, since they are not in the group — refused, not ignored).
TEST_F(TunneldSocketAbuseTest, OneUserCannotUseUpTheConnections) {
  auto refusedAs = [&](uid_t uid) -> int {
    pid_t child = fork();
    if (child == 0) {
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
      RawClient client(socket_);
      if (!client.connected()) _exit(4);
      client.send(protocol::encode(protocol::encodeRequest(protocol::VersionRequest{})));
      bool answered = eventually([&] {
        client.poll();
        return client.answer().has_value() || client.closedByServer();
      }, 5s);
      _exit(answered && client.answer() && client.answer()->errnoValue == EACCES ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // A user that holds as many connections as it can, and then some.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t hog = fork();
  if (hog == 0) {
    close(ready[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 70; ++i) held.push_back(std::make_unique<RawClient>(socket_));
    std::this_thread::sleep_for(300ms);
    int open = 0;
    for (auto& client : held) {
      client->poll();
      open += client->closedByServer() ? 0 : 1;
    }
    (void)!write(ready[1], &open, sizeof open);
    pause();
    _exit(0);
  }
  close(ready[1]);
  int keptOpen = -1;
  ASSERT_EQ(read(ready[0], &keptOpen, sizeof keptOpen), static_cast<ssize_t>(sizeof keptOpen));
  close(ready[0]);
  EXPECT_LE(keptOpen, 8) << "one user kept " << keptOpen << " connections";

  EXPECT_EQ(refusedAs(65533), 0) << "another user was not answered while one held its connections";
  auto version = askVersion();
  ASSERT_TRUE(version) << "root was not answered while one user held its connections";
  EXPECT_TRUE(version->ok()) << version->message;

  kill(hog, SIGKILL);
  waitpid(hog, nullptr, 0);
}

}  // namespace
}  // namespace brem::tunneld
