#include "engine/uapi_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace brem::engine {

std::string uapiExchange(const std::string& socketPath, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    close(fd);
    throw std::runtime_error("UAPI socket path too long");
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    throw std::runtime_error("Cannot reach the WireGuard engine at " + socketPath + ": " + std::strerror(error));
  }
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t count = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  // A "get" answer lists every peer; a megabyte is far beyond one peer and ends a runaway read.
  std::string answer;
  char buffer[4096];
  while (answer.find("\n\n") == std::string::npos && answer.size() < 1024 * 1024) {
    ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  close(fd);
  std::size_t errnoAt = answer.rfind("errno=");
  if (sent != request.size() || errnoAt == std::string::npos) {
    throw std::runtime_error("The WireGuard engine gave no answer");
  }
  std::string code = answer.substr(errnoAt + 6, answer.find('\n', errnoAt) - errnoAt - 6);
  if (code != "0") throw std::runtime_error("The WireGuard engine refused the configuration (errno=" + code + ")");
  return answer.substr(0, errnoAt);
}

void waitForUapiSocket(pid_t pid, const std::string& socketPath, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ignored;
    if (std::filesystem::exists(socketPath, ignored)) return;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error("wireguard-go exited at once (code " +
                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                               "); is /dev/net/tun available?");
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("wireguard-go did not open " + socketPath + " within " +
                           std::to_string(timeout.count() / 1000) + " s");
}

}  // namespace brem::engine
