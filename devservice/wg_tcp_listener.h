#pragma once
// The service's end of WireGuard over TCP: a TCP listener whose connections each get a UDP
// socket of their own, connected to the service's WireGuard port on 127.0.0.1. Frames from a
// connection (relay_frames.h) go out as datagrams on its socket; the engine's answers come
// back on the same socket and go out as frames. To the engine every TCP client is a peer at
// its own loopback address and port, so WireGuard's roaming follows a reconnect by itself.
//
// A connection that sends what is no WireGuard framing is closed with its reason on standard
// error. At most `maximumConnections` are served at once; a new one beyond that closes the
// oldest.
//
// Threading: one thread of its own, started by `start`, stopped and joined by destruction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace brem::devservice {

struct WireGuardTcpSettings {
  std::string listenAddress;  // IPv4
  std::uint16_t port = 443;   // 0 picks a free one
  std::uint16_t wireGuardPort = 51820;
  std::size_t maximumConnections = 64;
};

class WireGuardTcpListener {
 public:
  // Throws std::runtime_error when the address cannot be listened on.
  static std::unique_ptr<WireGuardTcpListener> start(const WireGuardTcpSettings& settings);
  ~WireGuardTcpListener();
  WireGuardTcpListener(const WireGuardTcpListener&) = delete;
  WireGuardTcpListener& operator=(const WireGuardTcpListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::size_t connectionCount() const { return connections_.load(); }

 private:
  explicit WireGuardTcpListener(WireGuardTcpSettings settings);
  void run();

  WireGuardTcpSettings settings_;
  int listen_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace brem::devservice
