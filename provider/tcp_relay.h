#pragma once
// TcpRelay: brem-tunneld's end of WireGuard over TCP. The engine's peer Endpoint is
// 127.0.0.1:<local UDP port>; the relay owns that UDP socket and one TCP connection to the
// relay endpoint, and carries each datagram across as a frame of relay_frames.h. Answers go
// back to the engine's own UDP port.
//
// The TCP socket carries the tunnel's firewall mark, so its packets take the main table and
// never loop into the tunnel they carry; TCP_NODELAY, because every frame is a packet someone
// waits for. A drop (peer closed, error, refused frames, TCP_USER_TIMEOUT on a dead path) is
// logged with its reason and followed by a reconnect after a backoff that doubles from
// `firstRetry` to `longestRetry`; it starts over once a connection has carried a frame back.
// A host name is resolved at every connect; when the resolver fails (its server may only be
// reachable through this very tunnel) the last address that connected is used again.
//
// Threading: the relay runs on a thread of its own, not on the service's poll loop, because
// that loop runs helper programs (ip, wg, resolvectl) inline and would stall the tunnel for
// their duration. The public members are for the service's thread; state crosses in atomics
// and a mutex-held text.
//
// Failure: the constructor throws std::runtime_error when the loopback port cannot be bound.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "provider/relay_endpoint.h"

namespace brem::tunneld {

struct TcpRelaySettings {
  relay::RelayEndpoint endpoint;
  std::uint16_t localUdpPort = 0;
  std::uint32_t fwmark = 0;  // 0: none
  std::chrono::milliseconds firstRetry{250};
  std::chrono::milliseconds longestRetry{8000};
  std::chrono::milliseconds connectTimeout{10000};
  // How long sent data may stay unacknowledged before the connection counts as dead.
  std::chrono::milliseconds userTimeout{30000};
};

enum class RelayState { connecting, connected, reconnecting };

class TcpRelay {
 public:
  explicit TcpRelay(TcpRelaySettings settings);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Starts connecting. With `enginePort` non-zero only datagrams from 127.0.0.1:<enginePort>
  // are carried and answers go there; with 0 answers go to the last sender.
  void start(std::uint16_t enginePort);

  [[nodiscard]] RelayState state() const { return state_.load(); }
  [[nodiscard]] bool everConnected() const { return everConnected_.load(); }
  [[nodiscard]] std::string lastProblem() const;
  [[nodiscard]] const relay::RelayEndpoint& endpoint() const { return settings_.endpoint; }

 private:
  void run(std::uint16_t enginePort);

  TcpRelaySettings settings_;
  int udp_ = -1;
  int wake_ = -1;
  std::atomic<RelayState> state_{RelayState::connecting};
  std::atomic<bool> everConnected_{false};
  mutable std::mutex problemMutex_;
  std::string lastProblem_;
  std::thread thread_;
};

}  // namespace brem::tunneld
