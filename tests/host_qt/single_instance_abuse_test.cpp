// Clients that misbehave on the single-instance socket — garbage, a message far past the
// limit, one byte and then nothing — are answered, cut off or timed out, and a normal hand-over
// is still delivered while they hang on.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/qt/single_instance.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace brem {
namespace {

// A raw client, so it can do what the program's own client never does.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  // Sends as much of `bytes` as the socket takes now; stops at the first refusal.
  std::size_t send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // Reads what has arrived; notes when the server has closed its end.
  void poll() {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closedByServer_ = true;
      return;
    }
  }

  [[nodiscard]] bool closedByServer() const { return closedByServer_; }
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByServer_ = false;
  std::string received_;
};

TEST(SingleInstanceAbuseTest, MisbehavingClientsAreCutOffWhileAHandOverStillArrives) {
  int argc = 1;
  char name[] = "host_qt_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  testing::TempDir runtime;
  const auto socketPath = runtime.path() / "brem-vpn" / "instance.sock";
  SingleInstance running(socketPath, 300ms);
  std::vector<std::string> urls;
  int commands = 0;
  ASSERT_TRUE(running.listen([&](std::string url) { urls.push_back(std::move(url)); }, [] {},
                             [&](std::vector<std::string>, SingleInstance::Respond) { ++commands; }));

  RawClient garbageCommand(socketPath);
  RawClient oversized(socketPath);
  RawClient slowLoris(socketPath);
  RawClient silent(socketPath);
  ASSERT_TRUE(garbageCommand.connected() && oversized.connected() && slowLoris.connected() && silent.connected());
  garbageCommand.send("{\x01\xff\"command\": [\n");
  slowLoris.send("z");
  // Far past the 64 KiB limit, as much as the socket takes before the server cuts it off.
  const std::string huge(100 * 1024 * 1024, 'a');
  oversized.send(huge.substr(0, 512 * 1024));

  const std::string url = "zoriver://auth/callback?state=s1";
  SingleInstance second(socketPath);
  ASSERT_TRUE(second.forwardToRunning(url));

  QElapsedTimer clock;
  clock.start();
  auto allSettled = [&] {
    for (RawClient* client : {&garbageCommand, &oversized, &slowLoris, &silent}) client->poll();
    return !urls.empty() && garbageCommand.closedByServer() && oversized.closedByServer() &&
           slowLoris.closedByServer() && silent.closedByServer();
  };
  while (!allSettled() && clock.elapsed() < 10000) {
    oversized.send(huge.substr(0, 64 * 1024));
    app.processEvents(QEventLoop::AllEvents, 20);
  }

  EXPECT_EQ(urls, std::vector<std::string>{url});
  EXPECT_EQ(commands, 0);
  EXPECT_EQ(garbageCommand.received(), "{\"exitCode\":2,\"message\":\"bad request\",\"data\":{}}\n");
  EXPECT_TRUE(garbageCommand.closedByServer());
  EXPECT_TRUE(oversized.closedByServer());
  EXPECT_TRUE(slowLoris.closedByServer());
  EXPECT_TRUE(silent.closedByServer());
  // Nothing a misbehaving client sent reached the program as a URL.
  EXPECT_EQ(urls.size(), 1u);
}

}  // namespace
}  // namespace brem
