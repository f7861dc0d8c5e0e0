#pragma once
// SimulatedTunnelConnection: a tunnel-provider session whose status follows scripted steps on
// the loop, for tests and for runs that cannot create network interfaces.
//
// A start (or stop) schedules its steps through the loop; each step's delay counts from the
// previous step. A new start or stop drops the steps of the one before. The defaults behave
// like a healthy system: a start reads connecting after 0.2 s and connected after 1 s, a stop
// reads disconnecting at once and disconnected 0.3 s later, and the runtime-configuration
// message is answered while the tunnel is up with text that holds no key material.
//
// Threading: main loop only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/host_error.h"
#include "host/platform/tunnel_connection.h"
#include "runtime/event_loop.h"
#include "runtime/task_scope.h"

namespace brem {

struct TunnelStatusStep {
  Duration after;
  TunnelStatus status;
};

struct SimulatedTunnelBehaviour {
  std::vector<TunnelStatusStep> startSequence{
      {std::chrono::milliseconds(200), TunnelStatus::connecting},
      {std::chrono::milliseconds(800), TunnelStatus::connected},
  };
  std::vector<TunnelStatusStep> stopSequence{
      {Duration::zero(), TunnelStatus::disconnecting},
      {std::chrono::milliseconds(300), TunnelStatus::disconnected},
  };
  // Thrown by startTunnel instead of starting.
  std::optional<HostError> startError;
  // The reply to any provider message while the status is connecting, connected or
  // reasserting (raw bytes; nothing means no reply). While down there is never a reply.
  std::optional<std::string> providerReply = std::string("protocol_version=1\nlisten_port=51820\n");
  // Thrown by sendProviderMessage instead of sending.
  std::optional<HostError> providerMessageError;
};

class SimulatedTunnelConnection final : public TunnelConnection {
 public:
  SimulatedTunnelConnection(EventLoop& loop, SimulatedTunnelBehaviour behaviour,
                            TunnelStatus initial = TunnelStatus::disconnected);

  [[nodiscard]] TunnelStatus status() const override { return status_; }
  [[nodiscard]] TunnelCondition condition() const override { return condition_; }
  void startTunnel() override;
  void stopTunnel(StopBlock block) override;
  using TunnelConnection::stopTunnel;
  [[nodiscard]] bool isProviderSession() const override { return true; }
  Task<std::optional<ByteBuffer>> sendProviderMessage(ByteBuffer message) override;

  // Scripting and inspection.
  SimulatedTunnelBehaviour& behaviour() { return behaviour_; }
  // Sets the status at once and drops pending steps.
  void setStatus(TunnelStatus status);
  // What the status does not say (a block, a cause); a stop that lifts the block clears it.
  void setCondition(TunnelCondition condition) { condition_ = std::move(condition); }
  [[nodiscard]] int startCount() const { return startCount_; }
  [[nodiscard]] int stopCount() const { return stopCount_; }
  [[nodiscard]] const std::vector<ByteBuffer>& providerMessages() const { return providerMessages_; }
  // For long runs whose memory is measured: the record is the test's, not the connection's.
  void forgetProviderMessages() { std::vector<ByteBuffer>().swap(providerMessages_); }

 private:
  void schedule(const std::vector<TunnelStatusStep>& steps);

  EventLoop& loop_;
  SimulatedTunnelBehaviour behaviour_;
  TunnelStatus status_;
  TunnelCondition condition_;
  int startCount_ = 0;
  int stopCount_ = 0;
  std::vector<ByteBuffer> providerMessages_;
  // The scheduled steps of the latest start or stop; a newer one (or setStatus) cancels them.
  // Declared last, so they also end with the connection.
  TaskScope steps_{loop_};
};

}  // namespace brem
