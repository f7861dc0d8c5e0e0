// A second launch of the real program hands its URL to the running instance and exits.
#include "host/qt/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include "tests/support/qt_application.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

TEST(SingleInstanceTest, SecondLaunchHandsItsUrlToTheRunningInstanceAndExits) {
  testing::ScopedApplication<QCoreApplication> app;
  testing::TempDir runtime;
  SingleInstance running(runtime.path() / "brem-vpn" / "instance.sock");
  std::vector<std::string> received;
  ASSERT_TRUE(running.listen([&](std::string url) { received.push_back(url); }, [] {}));

  // The `+` and the `%2F` must arrive exactly as sent; any decoding on the way would fail the
  // comparison at the end.
  const std::string url = "zoriver://auth/callback?state=s1&token=a+b%2Fc";
  QProcess second;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The child has to arrive at the same socket path as `running`, which listens under this folder.
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  second.setProcessEnvironment(environment);
  // `running` is served by this same event loop, so the URL may still be unread when the child
  // exits. The further 200 ms let it reach `received` before the loop ends.
  QObject::connect(&second, &QProcess::finished, &*app, [&] { QTimer::singleShot(200, &*app, &QCoreApplication::quit); });
  QTimer::singleShot(30000, &*app, &QCoreApplication::quit);  // a hung child must not hang the suite
  second.start(BREM_VPN_BINARY, {QString::fromStdString(url)});
  app->exec();

  // If the 30 s limit ended the loop instead, the child is still running and this check fails.
  EXPECT_EQ(second.state(), QProcess::NotRunning);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  EXPECT_EQ(received, std::vector<std::string>{url});
}

}  // namespace
}  // namespace brem
