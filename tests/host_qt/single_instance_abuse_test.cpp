// Clients that misbehave on the single-instance socket — garbage, a message far past the
// limit, one byte and then nothing — are answered, cut off or timed out, and a normal hand-over
// is still delivered while they hang on.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <memory>
#include <string>

#include "host/qt/single_instance.h"
#include "tests/support/raw_sockets.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace brem {
namespace {

using testing::RawUnixClient;

TEST(SingleInstanceAbuseTest, MisbehavingClientsAreCutOffWhileAHandOverStillArrives) {
  testing::ScopedApplication<QCoreApplication> app;
  testing::TempDir runtime;
  const auto socketPath = runtime.path() / "brem-vpn" / "instance.sock";
  SingleInstance running(socketPath, 300ms);
  std::vector<std::string> urls;
  int commands = 0;
  ASSERT_TRUE(running.listen([&](std::string url) { urls.push_back(std::move(url)); }, [] {},
                             [&](std::vector<std::string>, SingleInstance::Respond) { ++commands; }));

  RawUnixClient garbageCommand(socketPath);
  RawUnixClient oversized(socketPath);
  RawUnixClient slowLoris(socketPath);
  RawUnixClient silent(socketPath);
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
    for (RawUnixClient* client : {&garbageCommand, &oversized, &slowLoris, &silent}) client->poll();
    return !urls.empty() && garbageCommand.closedByServer() && oversized.closedByServer() &&
           slowLoris.closedByServer() && silent.closedByServer();
  };
  while (!allSettled() && clock.elapsed() < 10000) {
    oversized.send(huge.substr(0, 64 * 1024));
    app->processEvents(QEventLoop::AllEvents, 20);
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

// The program quits while clients are still connected: the listener goes, each of them sees
// the connection closed, and the socket's name is gone.
TEST(SingleInstanceAbuseTest, StoppingWithClientsConnectedClosesThemAllAndRemovesTheSocket) {
  testing::ScopedApplication<QCoreApplication> app;
  testing::TempDir runtime;
  const auto socketPath = runtime.path() / "brem-vpn" / "instance.sock";
  auto running = std::make_unique<SingleInstance>(socketPath);
  ASSERT_TRUE(running->listen([](std::string) {}, [] {}));
  RawUnixClient silent(socketPath);
  RawUnixClient halfALine(socketPath);
  RawUnixClient afterAUrl(socketPath);
  ASSERT_TRUE(silent.connected() && halfALine.connected() && afterAUrl.connected());
  halfALine.send("zoriver://auth/call");
  afterAUrl.send("zoriver://auth/callback?state=s2\n");
  for (int i = 0; i < 10; ++i) app->processEvents(QEventLoop::AllEvents, 10);

  running.reset();

  QElapsedTimer clock;
  clock.start();
  auto allClosed = [&] {
    for (RawUnixClient* client : {&silent, &halfALine, &afterAUrl}) client->poll();
    return silent.closedByServer() && halfALine.closedByServer() && afterAUrl.closedByServer();
  };
  while (!allClosed() && clock.elapsed() < 5000) app->processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_TRUE(halfALine.closedByServer());
  EXPECT_TRUE(afterAUrl.closedByServer());
  EXPECT_FALSE(std::filesystem::exists(socketPath));
}

}  // namespace
}  // namespace brem
