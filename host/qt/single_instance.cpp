#include "host/qt/single_instance.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <iostream>

#include "runtime/json.h"

#include "runtime/diagnostics.h"
#include "runtime/xdg_paths.h"

namespace brem {

namespace {

bool peerIsSameUser(QLocalSocket* socket) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  int fd = static_cast<int>(socket->socketDescriptor());
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == getuid();
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path socketPath, std::chrono::milliseconds messageDeadline)
    : socketPath_(std::move(socketPath)), messageDeadline_(messageDeadline) {}

SingleInstance::~SingleInstance() = default;

std::filesystem::path SingleInstance::defaultSocketPath() { return instanceSocketPath(); }

bool SingleInstance::forwardToRunning(const std::string& url) {
  if (url.size() > kMaxMessageBytes) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socketPath_.string()));
  if (!socket.waitForConnected(1000)) return false;
  QByteArray message = QByteArray::fromStdString(url);
  message.append('\n');
  socket.write(message);
  if (!socket.waitForBytesWritten(2000)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  return true;
}

namespace {

constexpr std::size_t kMaxCommandWords = 8;

std::optional<std::vector<std::string>> parseCommand(const std::string& line) {
  Json request = Json::parse(line, nullptr, false);
  if (!request.is_object() || request.size() != 1 || !request.contains("command")) return std::nullopt;
  const Json& command = request["command"];
  if (!command.is_array() || command.empty() || command.size() > kMaxCommandWords) return std::nullopt;
  std::vector<std::string> words;
  for (const Json& word : command) {
    if (!word.is_string()) return std::nullopt;
    words.push_back(word.get<std::string>());
  }
  return words;
}

constexpr const char* kBadRequestReply = R"({"exitCode":2,"message":"bad request","data":{}})";

}  // namespace

int SingleInstance::runCommand(const std::vector<std::string>& words, bool json) {
  return runInstanceCommand(socketPath_, words, json);
}

bool SingleInstance::listen(std::function<void(std::string)> onUrl, std::function<void()> onActivate,
                            CommandHandler onCommand) {
  try {
    xdg::ensurePrivateDirectory(socketPath_.parent_path());
  } catch (const std::exception& e) {
    diagnostic(std::string("single-instance socket unavailable: ") + e.what());
    return false;
  }
  QString name = QString::fromStdString(socketPath_.string());
  // Nobody answered forwardToRunning, so a socket file left here belongs to a dead instance.
  QLocalServer::removeServer(name);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    diagnostic("single-instance socket unavailable: " + server_->errorString().toStdString());
    return false;
  }
  QLocalServer* server = server_.get();
  const int deadlineMs = static_cast<int>(messageDeadline_.count());
  QObject::connect(server, &QLocalServer::newConnection, server, [server, onUrl, onActivate, onCommand, deadlineMs] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (!peerIsSameUser(socket)) {
        diagnostic("refused a hand-over from another user");
        socket->abort();
        continue;
      }
      // Owned by the socket, so it goes with it.
      auto* deadline = new QTimer(socket);
      deadline->setSingleShot(true);
      QObject::connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
      deadline->start(deadlineMs);
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QLocalSocket::readyRead, socket,
                       [socket, buffer, deadline, deadlineMs, onUrl, onActivate, onCommand] {
        buffer->append(socket->readAll());
        if (static_cast<std::size_t>(buffer->size()) > kMaxMessageBytes + 1) {
          socket->abort();
          return;
        }
        int end = buffer->indexOf('\n');
        if (end < 0) return;
        std::string url = buffer->left(end).toStdString();
        buffer->clear();
        deadline->start(deadlineMs);
        if (!url.empty() && url.front() == '{') {
          // A command: answered on the same connection, which then closes. Nothing more is
          // read from it, and the command may take as long as it takes.
          deadline->stop();
          QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
          QPointer<QLocalSocket> peer(socket);
          auto respond = [peer](const std::string& line) {
            if (!peer) return;
            peer->write(QByteArray::fromStdString(line + "\n"));
            peer->disconnectFromServer();
          };
          std::optional<std::vector<std::string>> words = parseCommand(url);
          if (!words || !onCommand) {
            respond(kBadRequestReply);
          } else {
            onCommand(std::move(*words), respond);
          }
          return;
        }
        if (url.empty()) {
          onActivate();
        } else {
          onUrl(url);
        }
      });
    }
  });
  return true;
}

}  // namespace brem
