#pragma once
// How the client reads the host's tunnel state and waits for the tunnel to come up or go down,
// over the tunnel channel ("statusDetailed", "status", "runtimeConfig").
//
// Tunnel status values: 0 invalid (also: the tunnel service cannot be reached), 1 disconnected
// (also after an error), 2 connecting, 3 connected, 4 reconnecting (the session's handshake went
// stale or its TCP relay is reconnecting), 5 disconnecting. "Up" means 3 or 4, "down" 0 or 1.
// Beside the status the host says whether the firewall is blocking (the kill switch holds every
// packet outside the tunnel) and, when something is wrong, why.
//
// Every operation is a free coroutine that takes its loop and channel by value/reference and
// touches nothing else, so it may outlive the screen that started it. The loop and the
// channel's messenger must outlive the task. All run on the loop's thread; every wait and time
// limit is loop time.
//
// Failure: reading never fails (any channel error, wrong type or empty answer falls back to
// "status", then to the empty reading). The connected-wait fails only with a StateError in
// three ways — time-out (a ConnectTimeoutError, the one the connect flow retries after),
// preflight error, failure after activity. The disconnected-wait and the verifications never
// fail.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "contract/native_channels.h"
#include "runtime/errors.h"
#include "runtime/event_loop.h"
#include "runtime/method_channel.h"
#include "runtime/task.h"

namespace brem {

// The tunnel did not come up within the wait. Shown like any StateError:
// "Bad state: VPN connect timed out (status=N, runtime=B)." plus the provider's last error.
class ConnectTimeoutError : public StateError {
 public:
  using StateError::StateError;
};

// One reading of the host's tunnel state. The default value is the empty reading.
struct NativeTunnelStatus {
  std::int64_t statusRaw = 0;
  bool runtimeConfigPresent = false;
  std::optional<std::string> lastError;        // trimmed, never empty
  std::optional<std::string> preflightError;   // trimmed, never empty
  std::optional<std::string> packagingMode;    // diagnostic
  std::optional<std::string> entitlementMode;  // diagnostic
  // The kill switch holds every packet outside the tunnel. False from a host that does not say.
  bool blocking = false;
  // Why the tunnel is not what was asked for (the service's error, or why the service cannot be
  // reached); trimmed, never empty.
  std::optional<std::string> cause;

  [[nodiscard]] bool isUp() const { return statusRaw == 3 || statusRaw == 4; }
  [[nodiscard]] bool isDown() const { return statusRaw == 0 || statusRaw == 1; }
  // Nothing leaves this computer: the firewall blocks and no tunnel carries the traffic.
  [[nodiscard]] bool isBlocked() const { return blocking && !isUp(); }
  // What a stop aims for: the tunnel down and the internet reachable again.
  [[nodiscard]] bool isStopped() const { return isDown() && !blocking; }
  bool operator==(const NativeTunnelStatus&) const = default;
};

inline constexpr Duration kTunnelPollInterval = std::chrono::milliseconds(250);
// While a connect or a stop is awaited: a reading is a call inside this process, and the
// moment the tunnel comes up is what the person who pressed Connect waits for.
inline constexpr Duration kTunnelWaitPollInterval = std::chrono::milliseconds(25);
inline constexpr Duration kDefaultConnectWait = std::chrono::seconds(12);
// Used after a profile reset, for the TCP transport and for the menu bar's verification.
inline constexpr Duration kLongConnectWait = std::chrono::seconds(18);
inline constexpr Duration kDisconnectWait = std::chrono::seconds(8);

// The reading of a "statusDetailed" answer; nothing when the answer is null, not a map, or
// holds a value of the wrong type (the caller then falls back to "status").
[[nodiscard]] std::optional<NativeTunnelStatus> parseDetailedStatus(const Value& answer);

Task<NativeTunnelStatus> readNativeTunnelStatus(MethodChannel tunnel);

// Polls every 25 ms until the tunnel is up; see the header comment for the failures.
Task<void> waitForTunnelConnected(EventLoop& loop, MethodChannel tunnel, Duration timeout = kDefaultConnectWait);

// Polls every 25 ms until the tunnel is down and the firewall no longer blocks (a stop lifts the
// kill switch's block), or 8 s have passed; never fails. Returns the last reading.
Task<NativeTunnelStatus> waitForTunnelDisconnected(EventLoop& loop, MethodChannel tunnel);

// Waits up to 18 s for the tunnel to come up, then reads once more: true when that reading is up.
Task<bool> verifyNativeTunnelConnected(EventLoop& loop, MethodChannel tunnel);

// Waits for the tunnel to go down, then reads once more: true when that reading is down and not
// blocking.
Task<bool> verifyNativeTunnelDisconnected(EventLoop& loop, MethodChannel tunnel);

}  // namespace brem
