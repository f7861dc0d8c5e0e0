// Misbehaving clients on brem-tunneld's socket — garbage, a request far past the limit, one
// byte and then nothing, more stalled connections than the service keeps — are answered, cut
// off or timed out, and a normal request is still answered meanwhile and afterwards.
// Needs root (the service refuses to run otherwise); it runs in a network namespace of its own,
// so it touches no real interface. Skips otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "provider/process.h"
#include "provider/protocol.h"
#include "tests/support/temp_dir.h"

#ifndef BREM_TUNNELD_PATH
#error "BREM_TUNNELD_PATH must name the brem-tunneld executable"
#endif

namespace brem::tunneld {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class RawClient {
 public:
  explicit RawClient(const fs::path& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // full or closed: what the server does about it is the point
      sent += static_cast<std::size_t>(n);
    }
  }
  void poll() {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      return;
    }
  }
  [[nodiscard]] bool closedByServer() const { return closed_; }
  // The first answer received, if a whole one arrived.
  [[nodiscard]] std::optional<protocol::Answer> answer() const {
    protocol::MessageReader reader;
    reader.feed(received_);
    auto message = reader.next();
    if (!message) return std::nullopt;
    return protocol::parseAnswer(*message);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TunneldSocketAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: brem-tunneld runs only as root (run as root to include it)";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare (Debian: util-linux)";
    socket_ = temp_.path() / "run" / "tunneld.sock";
    daemon_ = spawnProcess({"/usr/bin/unshare", "--net", BREM_TUNNELD_PATH, "--socket", socket_.string(),
                            "--state-file", (temp_.path() / "tunneld.state").string(), "--interface", "bremabuse0",
                            "--userspace", "--dns", "none", "--no-polkit", "--group", "nogroup-brem-test"},
                           {});
    if (!waitUntil([&] { return fs::exists(socket_); }, 10s)) FAIL() << "brem-tunneld did not start";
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
    waitUntil([&] {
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

  ASSERT_TRUE(waitUntil([&] {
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
  ASSERT_TRUE(waitUntil([&] {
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

}  // namespace
}  // namespace brem::tunneld
