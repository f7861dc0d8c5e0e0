#include "host/qt/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "runtime/json.h"

#include "runtime/diagnostics.h"
#include "runtime/xdg_paths.h"

namespace brem {

namespace {

bool peerIsSameUser(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == getuid();
}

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

struct Handlers {
  std::function<void(std::string)> onUrl;
  std::function<void()> onActivate;
  SingleInstance::CommandHandler onCommand;
  int deadlineMs = 0;
};

// One accepted connection: lines are read until one is a command (answered, then the connection
// closes), the peer closes, a line runs past the limit, or the deadline passes. Owned by the
// listener through Qt's parent, and deletes itself once closed.
class Connection final : public QObject {
 public:
  Connection(int fd, const Handlers& handlers, QObject* parent)
      : QObject(parent), fd_(fd), handlers_(handlers), readable_(fd, QSocketNotifier::Read, this) {
    QObject::connect(&readable_, &QSocketNotifier::activated, this, [this] { read(); });
    deadline_.setSingleShot(true);
    QObject::connect(&deadline_, &QTimer::timeout, this, [this] { close(); });
    deadline_.start(handlers_.deadlineMs);
  }
  ~Connection() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  void read() {
    char chunk[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        close();
        return;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      if (!takeLines()) return;
      if (buffer_.size() > SingleInstance::kMaxMessageBytes) {
        close();
        return;
      }
    }
  }

  // Handles every whole line received; false once the connection is done with reading.
  bool takeLines() {
    for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (line.size() > SingleInstance::kMaxMessageBytes) {
        close();
        return false;
      }
      deadline_.start(handlers_.deadlineMs);
      if (!line.empty() && line.front() == '{') {
        // A command: answered on the same connection, which then closes. Nothing more is
        // read from it, and the command may take as long as it takes.
        deadline_.stop();
        readable_.setEnabled(false);
        QPointer<Connection> self(this);
        auto respond = [self](const std::string& reply) {
          if (self) self->answer(reply + "\n");
        };
        std::optional<std::vector<std::string>> words = parseCommand(line);
        if (!words || !handlers_.onCommand) {
          respond(kBadRequestReply);
        } else {
          handlers_.onCommand(std::move(*words), respond);
        }
        return false;
      }
      if (line.empty()) {
        handlers_.onActivate();
      } else {
        handlers_.onUrl(line);
      }
    }
    return true;
  }

  // Sends `reply` as the socket takes it, then closes.
  void answer(std::string reply) {
    if (fd_ < 0 || writable_) return;  // closed, or answered already
    pending_ = std::move(reply);
    writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write, this);
    QObject::connect(writable_.get(), &QSocketNotifier::activated, this, [this] { flush(); });
    flush();
  }

  void flush() {
    while (!pending_.empty()) {
      ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the notifier calls again
      if (n <= 0) break;  // the peer has gone
      pending_.erase(0, static_cast<std::size_t>(n));
    }
    close();
  }

  void close() {
    if (fd_ < 0) return;
    readable_.setEnabled(false);
    if (writable_) writable_->setEnabled(false);
    deadline_.stop();
    ::close(fd_);
    fd_ = -1;
    deleteLater();
  }

  int fd_;
  const Handlers& handlers_;
  QSocketNotifier readable_;
  std::unique_ptr<QSocketNotifier> writable_;
  QTimer deadline_;
  std::string buffer_;
  std::string pending_;
};

}  // namespace

class SingleInstance::Listener final : public QObject {
 public:
  Listener(int fd, std::filesystem::path path, Handlers handlers)
      : fd_(fd), path_(std::move(path)), handlers_(std::move(handlers)), incoming_(fd, QSocketNotifier::Read) {
    QObject::connect(&incoming_, &QSocketNotifier::activated, this, [this] { accept(); });
  }
  ~Listener() override {
    // The connections go first (they refer to the handlers), then the socket and its name. A
    // copy of the list: each connection takes itself off it as it is deleted.
    const QObjectList connections = children();
    qDeleteAll(connections);
    incoming_.setEnabled(false);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  void accept() {
    for (;;) {
      int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: all taken; anything else: tried again on the next notification
      }
      if (!peerIsSameUser(connection)) {
        diagnostic("refused a hand-over from another user");
        ::close(connection);
        continue;
      }
      new Connection(connection, handlers_, this);
    }
  }

  int fd_;
  std::filesystem::path path_;
  Handlers handlers_;
  QSocketNotifier incoming_;
};

SingleInstance::SingleInstance(std::filesystem::path socketPath, std::chrono::milliseconds messageDeadline)
    : socketPath_(std::move(socketPath)), messageDeadline_(messageDeadline) {}

SingleInstance::~SingleInstance() = default;

std::filesystem::path SingleInstance::defaultSocketPath() { return instanceSocketPath(); }

bool SingleInstance::forwardToRunning(const std::string& url) { return sendInstanceLine(socketPath_, url); }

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
  const std::string path = socketPath_.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    diagnostic("single-instance socket unavailable: its path is too long: " + path);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Nobody answered forwardToRunning, so a socket file left here belongs to a dead instance.
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    diagnostic(std::string("single-instance socket unavailable: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  listener_ = std::make_unique<Listener>(
      fd, socketPath_,
      Handlers{std::move(onUrl), std::move(onActivate), std::move(onCommand), static_cast<int>(messageDeadline_.count())});
  return true;
}

}  // namespace brem
