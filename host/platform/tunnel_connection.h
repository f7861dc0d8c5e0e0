#pragma once
// TunnelConnection: the live connection of one VPN profile — its status, start and stop, and
// (for a tunnel-provider session) messages to the packet-tunnel provider.
//
// Threading: main loop only. `status()` reads the current value at once. Status changes that
// follow a start or stop arrive later, through the loop.
// Failure: `startTunnel` throws HostError when the platform refuses the request at once (the
// tunnel failing later shows only in the status). `sendProviderMessage` throws HostError when
// the message cannot be sent at all; a provider that answers nothing gives no bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/tunnel_status.h"
#include "runtime/task.h"

namespace brem {

using ByteBuffer = std::vector<std::uint8_t>;

// What the status integer cannot say: whether the firewall holds every packet outside the
// tunnel, and why the tunnel is not what was asked for.
struct TunnelCondition {
  bool blocking = false;
  std::optional<std::string> cause;
  bool operator==(const TunnelCondition&) const = default;
};

// Whether a stop lifts the kill switch's block. The user's disconnect does; the clean-up of a
// tunnel left running when the program starts does not undo a block the user wanted.
enum class StopBlock { lift, keep };

// Whether a start asks the provider to block everything outside the tunnel until a stop.
enum class KillSwitch { off, on };
[[nodiscard]] inline KillSwitch killSwitchFrom(bool enabled) { return enabled ? KillSwitch::on : KillSwitch::off; }

class TunnelConnection {
 public:
  virtual ~TunnelConnection() = default;

  [[nodiscard]] virtual TunnelStatus status() const = 0;
  [[nodiscard]] virtual TunnelCondition condition() const { return {}; }
  // Starts the tunnel with no start options.
  virtual void startTunnel() = 0;
  // Asks the tunnel to go down; never fails.
  virtual void stopTunnel(StopBlock block) = 0;
  void stopTunnel() { stopTunnel(StopBlock::lift); }

  // True when this connection is a session with a packet-tunnel provider, which alone can take
  // provider messages.
  [[nodiscard]] virtual bool isProviderSession() const = 0;
  // Completes with the provider's reply; nothing when it sent none.
  virtual Task<std::optional<ByteBuffer>> sendProviderMessage(ByteBuffer message) = 0;
};

}  // namespace brem
