// Commands on the single-instance socket: well-formed ones reach the handler and get its
// answer; garbage and oversized lines are refused and the instance goes on serving.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>


#include "host/qt/single_instance.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

// Sends `request` and returns what came back before the instance closed the connection (at
// most 5 s), running the event loop meanwhile so the instance in this process can answer.
std::string askInstance(const std::filesystem::path& socketPath, const std::string& request) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socketPath.string()));
  QByteArray answer;
  QObject::connect(&socket, &QLocalSocket::readyRead, &socket, [&] { answer.append(socket.readAll()); });
  QElapsedTimer timer;
  timer.start();
  while (socket.state() != QLocalSocket::ConnectedState && timer.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  socket.write(QByteArray::fromStdString(request));
  while (socket.state() != QLocalSocket::UnconnectedState && timer.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  answer.append(socket.readAll());
  return answer.toStdString();
}

TEST(SingleInstanceCommands, TheRunningProgramRefusesGarbageWithoutHarmAndKeepsServing) {
  testing::ScopedApplication<QCoreApplication> app;
  testing::TempDir home;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    std::filesystem::create_directories(home.path() / variable);
    std::filesystem::permissions(home.path() / variable, std::filesystem::perms::owner_all);
    environment.insert(variable, QString::fromStdString((home.path() / variable).string()));
  }
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("BREM_PLATFORM", "simulated");
  environment.insert("ASAN_OPTIONS", "detect_leaks=0");
  auto socketPath = home.path() / "XDG_RUNTIME_DIR" / "brem-vpn" / "instance.sock";
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(BREM_VPN_BINARY, {});
  QElapsedTimer timer;
  timer.start();
  while (!std::filesystem::exists(socketPath) && timer.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_TRUE(std::filesystem::exists(socketPath)) << program.readAllStandardError().toStdString();

  const std::string refused = "{\"exitCode\":2,\"message\":\"bad request\",\"data\":{}}\n";
  const std::vector<std::string> garbage{
      "{not json\n",
      "{\"command\":[1,2]}\n",
      "{\"command\":[]}\n",
      "{\"command\":\"status\"}\n",
      "{\"command\":[\"status\"],\"extra\":1}\n",
      "{\"command\":[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\"]}\n"};
  for (const std::string& line : garbage) {
    std::string answer = askInstance(socketPath, line);
    EXPECT_EQ(answer, refused) << line;
  }
  // A wrong command is a usage error of the command, not of the request.
  EXPECT_NE(askInstance(socketPath, "{\"command\":[\"launch\",\"missiles\"]}\n").find("\"exitCode\":2"), std::string::npos);
  // A line longer than the limit is cut off without an answer.
  EXPECT_EQ(askInstance(socketPath, "{" + std::string(SingleInstance::kMaxMessageBytes + 10, 'x') + "\n"), "");

  // Still serving, and still alive.
  EXPECT_NE(askInstance(socketPath, "{\"command\":[\"status\"]}\n").find("\"exitCode\":0"), std::string::npos);
  EXPECT_EQ(program.state(), QProcess::Running);
  askInstance(socketPath, "{\"command\":[\"quit\"]}\n");
  EXPECT_TRUE(program.waitForFinished(15000));
  EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace brem
