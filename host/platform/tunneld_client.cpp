#include "host/platform/tunneld_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "runtime/wipe.h"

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

int TunneldClient::open(const protocol::Request& request) {
  std::string bytes = protocol::encode(protocol::encodeRequest(request));
  WipeOnExit wipeBytes(bytes);  // a start's bytes carry its keys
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
  try {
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
  } catch (...) {
    release(fd);
    throw;
  }
  return fd;
}

void TunneldClient::release(int fd) {
  std::lock_guard lock(mutex_);
  if (activeFd_ == fd) activeFd_ = -1;
  ::close(fd);
}

namespace {

// Reads answers from `fd` and hands each to `onAnswer`; the first must come before
// `firstDeadline`, later ones may take as long as the service likes. Returns when `onAnswer`
// says so.
void readAnswers(int fd, std::chrono::steady_clock::time_point firstDeadline,
                 const std::function<bool(protocol::Answer)>& onAnswer, std::mutex& mutex, const bool& cancelled) {
  protocol::MessageReader reader;
  char buffer[4096];
  bool first = true;
  for (;;) {
    int wait = -1;
    if (first) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(firstDeadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw TunneldUnavailable(ETIMEDOUT, "The service did not answer in time");
      wait = static_cast<int>(left.count());
    }
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      std::lock_guard lock(mutex);
      if (cancelled) throw TunneldUnavailable(ECANCELED, "Cancelled");
      throw TunneldUnavailable(ECONNRESET, first ? "The service closed the connection without an answer"
                                                 : "The service closed the connection");
    }
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    while (auto message = reader.next()) {
      first = false;
      if (!onAnswer(protocol::parseAnswer(*message))) return;
    }
  }
}

}  // namespace

protocol::Answer TunneldClient::ask(const protocol::Request& request, std::chrono::milliseconds timeout) {
  int fd = open(request);
  std::optional<protocol::Answer> answer;
  try {
    readAnswers(
        fd, std::chrono::steady_clock::now() + timeout,
        [&](protocol::Answer got) {
          answer = std::move(got);
          return false;
        },
        mutex_, cancelled_);
  } catch (...) {
    release(fd);
    throw;
  }
  release(fd);
  return std::move(*answer);
}

void TunneldClient::watch(const std::function<void(protocol::Answer)>& onAnswer, std::chrono::milliseconds timeout) {
  int fd = open(protocol::WatchRequest{});
  try {
    readAnswers(
        fd, std::chrono::steady_clock::now() + timeout,
        [&](protocol::Answer got) {
          // A refused watch (an older service does not know it) ends here with its reason.
          if (!got.ok()) throw TunneldUnavailable(got.errnoValue, got.message);
          onAnswer(std::move(got));
          return true;
        },
        mutex_, cancelled_);
  } catch (...) {
    release(fd);
    throw;
  }
  release(fd);
}

void TunneldClient::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Wakes a blocked poll or recv; the request's own guard closes the descriptor.
  if (activeFd_ >= 0) ::shutdown(activeFd_, SHUT_RDWR);
}

}  // namespace brem
