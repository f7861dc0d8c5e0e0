#pragma once
// RouteChanges: the count of the changes to the machine's routing that this program knows of —
// a tunnel coming up, going down, or switching between UDP and the TCP relay.
//
// A TCP connection is bound to the source address and path it was opened on. A connection
// opened before a full tunnel comes up still sends from the old address afterwards, so the
// server's WireGuard drops its packets and a request reusing it waits for its time-out; a
// connection opened inside the tunnel is just as dead once the tunnel is gone. Whoever learns
// of such a change calls `announce()`; every HTTP client built on this count (curl_http_client.h)
// then opens new connections instead of reusing older ones.
//
// Safe from any thread. One count per process unless a test makes its own.

#include <atomic>
#include <cstdint>

namespace brem {

class RouteChanges {
 public:
  static RouteChanges& process();

  void announce() { epoch_.fetch_add(1, std::memory_order_acq_rel); }
  [[nodiscard]] std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace brem
