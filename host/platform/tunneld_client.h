#pragma once
// TunneldClient: one request to brem-tunneld over its Unix socket and its answer, blocking.
// Call from a worker thread, never from the loop.
//
// Each request opens its own connection, so a status request parked on a change never holds
// up a start or a stop. `cancel()` (any thread) ends a request that is blocked, at once; it
// then fails with TunneldUnavailable(ECANCELED).
//
// Failure: TunneldUnavailable when the socket cannot be reached (errno of connect: ENOENT,
// ECONNREFUSED, EACCES, ...) or the service hangs up or does not answer in time (ETIMEDOUT);
// protocol::ProtocolError when what comes back is not an answer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "contract/protocol.h"

namespace brem {

// Where the service listens: $BREM_TUNNELD_SOCKET, else the build's default.
std::filesystem::path tunneldSocketPath();

class TunneldUnavailable : public std::runtime_error {
 public:
  TunneldUnavailable(int errnoValue, const std::string& message)
      : std::runtime_error(message), errno_(errnoValue) {}
  [[nodiscard]] int errnoValue() const { return errno_; }

 private:
  int errno_;
};

class TunneldClient {
 public:
  explicit TunneldClient(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}

  // `timeout` bounds the wait for the answer.
  [[nodiscard]] tunneld::protocol::Answer ask(const tunneld::protocol::Request& request,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a watch and hands every answer that comes back to `onAnswer` (on this thread) until
  // the service hangs up or `cancel` is called; then throws TunneldUnavailable. The first
  // answer must come within `timeout`; later ones come when the service has news.
  void watch(const std::function<void(tunneld::protocol::Answer)>& onAnswer,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void cancel();

  [[nodiscard]] const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  // Connects and sends `request`; the descriptor is registered for `cancel`.
  int open(const tunneld::protocol::Request& request);
  void release(int fd);

  std::filesystem::path socketPath_;
  std::mutex mutex_;
  int activeFd_ = -1;
  bool cancelled_ = false;
};

}  // namespace brem
