#include "host/platform/tunneld_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef BREM_TUNNELD_SOCKET_DEFAULT
#define BREM_TUNNELD_SOCKET_DEFAULT "/run/brem-vpn/tunneld.sock"
#endif

namespace brem {

namespace protocol = tunneld::protocol;

std::filesystem::path tunneldSocketPath() {
  const char* configured = std::getenv("BREM_TUNNELD_SOCKET");
  if (configured != nullptr && *configured != '\0') return configured;
  return BREM_TUNNELD_SOCKET_DEFAULT;
}

namespace {

// Closes the descriptor and forgets it in the client, whatever way the request ends.
struct ActiveSocket {
  std::mutex& mutex;
  int& active;
  int fd;
  ~ActiveSocket() {
    std::lock_guard lock(mutex);
    active = -1;
    ::close(fd);
  }
};

}  // namespace

protocol::Answer TunneldClient::ask(const protocol::Request& request, std::chrono::milliseconds timeout) {
  std::string bytes = protocol::encode(protocol::encodeRequest(request));
  if (const auto* status = std::get_if<protocol::StatusRequest>(&request)) {
    timeout += std::chrono::milliseconds(status->waitMilliseconds);
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = socketPath_.string();
  if (path.size() >= sizeof address.sun_path) throw TunneldUnavailable(ENAMETOOLONG, "Socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw TunneldUnavailable(errno, std::string("socket: ") + std::strerror(errno));
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
      ::close(fd);
      throw TunneldUnavailable(ECANCELED, "Cancelled");
    }
    activeFd_ = fd;
  }
  ActiveSocket guard{mutex_, activeFd_, fd};

  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    throw TunneldUnavailable(error, "Cannot reach " + path + ": " + std::strerror(error));
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw TunneldUnavailable(errno, std::string("Cannot send to the service: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(count);
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  protocol::MessageReader reader;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw TunneldUnavailable(ETIMEDOUT, "The service did not answer in time");
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      std::lock_guard lock(mutex_);
      if (cancelled_) throw TunneldUnavailable(ECANCELED, "Cancelled");
      throw TunneldUnavailable(ECONNRESET, "The service closed the connection without an answer");
    }
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    if (auto message = reader.next()) return protocol::parseAnswer(*message);
  }
}

void TunneldClient::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Wakes a blocked poll or recv; the request's own guard closes the descriptor.
  if (activeFd_ >= 0) ::shutdown(activeFd_, SHUT_RDWR);
}

}  // namespace brem
