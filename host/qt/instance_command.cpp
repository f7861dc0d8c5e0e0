#include "host/qt/instance_command.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include "runtime/json.h"
#include "runtime/xdg_paths.h"

namespace brem {
namespace {

constexpr int kSendTimeoutMs = 2000;
// A connect waits for the client to verify the tunnel, which can take the better part of two
// minutes in the worst case.
constexpr int kAnswerTimeoutMs = 150000;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// A connected socket, or one holding -1 when no instance listens there.
Descriptor connectTo(const std::filesystem::path& socketPath) {
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  if (socket.get() < 0 || path.size() >= sizeof address.sun_path) return Descriptor(-1);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int result = 0;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  return result == 0 ? std::move(socket) : Descriptor(-1);
}

bool waitFor(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!waitFor(fd, POLLOUT, kSendTimeoutMs)) return false;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One line, at most the message limit; what arrived so far when the instance goes quiet.
std::string readLine(int fd) {
  std::string answer;
  char buffer[4096];
  while (answer.find('\n') == std::string::npos && answer.size() <= kInstanceMessageMaxBytes) {
    if (!waitFor(fd, POLLIN, kAnswerTimeoutMs)) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace

std::filesystem::path instanceSocketPath() { return xdg::appRuntimeDir() / "instance.sock"; }

bool sendInstanceLine(const std::filesystem::path& socketPath, const std::string& line) {
  if (line.size() > kInstanceMessageMaxBytes) return false;
  Descriptor socket = connectTo(socketPath);
  return socket.get() >= 0 && sendAll(socket.get(), line + "\n");
}

int runInstanceCommand(const std::filesystem::path& socketPath, const std::vector<std::string>& words, bool json) {
  Descriptor socket = connectTo(socketPath);
  if (socket.get() < 0) {
    std::cerr << "brem-vpn: no running instance (start BREM VPN first)\n";
    return kNoRunningInstance;
  }
  std::string request = Json{{"command", words}}.dump();
  if (request.size() > kInstanceMessageMaxBytes) {
    std::cerr << "brem-vpn: command too long\n";
    return 2;
  }
  Json reply;
  if (sendAll(socket.get(), request + "\n")) {
    std::string answer = readLine(socket.get());
    std::size_t end = answer.find('\n');
    if (end != std::string::npos) reply = Json::parse(answer.substr(0, end), nullptr, false);
  }
  if (!reply.is_object() || !reply.contains("exitCode") || !reply["exitCode"].is_number_integer()) {
    std::cerr << "brem-vpn: no answer from the running instance\n";
    return 1;
  }
  int code = reply["exitCode"].get<int>();
  std::string message = reply.value("message", "");
  if (json && code != 2) {
    std::cout << reply.value("data", Json::object()).dump() << "\n";
  } else if (!message.empty()) {
    (code == 0 ? std::cout : std::cerr) << (code == 0 ? "" : "brem-vpn: ") << message << "\n";
  }
  return code;
}

}  // namespace brem
