#include "host/platform/simulated_tunnel_connection.h"

namespace brem {

SimulatedTunnelConnection::SimulatedTunnelConnection(EventLoop& loop, SimulatedTunnelBehaviour behaviour,
                                                     TunnelStatus initial)
    : loop_(loop), behaviour_(std::move(behaviour)), status_(initial) {}

void SimulatedTunnelConnection::startTunnel() {
  if (behaviour_.startError) throw *behaviour_.startError;
  ++startCount_;
  condition_.cause.reset();
  schedule(behaviour_.startSequence);
}

void SimulatedTunnelConnection::stopTunnel(StopBlock block) {
  ++stopCount_;
  if (block == StopBlock::lift) condition_ = {};
  schedule(behaviour_.stopSequence);
}

void SimulatedTunnelConnection::setStatus(TunnelStatus status) {
  steps_.cancelAll();
  status_ = status;
}

void SimulatedTunnelConnection::schedule(const std::vector<TunnelStatusStep>& steps) {
  steps_.cancelAll();
  Duration due = Duration::zero();
  for (const auto& step : steps) {
    due += step.after;
    steps_.postDelayed(due, [this, status = step.status] { status_ = status; });
  }
}

Task<std::optional<ByteBuffer>> SimulatedTunnelConnection::sendProviderMessage(ByteBuffer message) {
  if (behaviour_.providerMessageError) throw *behaviour_.providerMessageError;
  providerMessages_.push_back(std::move(message));
  std::optional<ByteBuffer> reply;
  if (isStartedStatus(status_) && behaviour_.providerReply) {
    reply = ByteBuffer(behaviour_.providerReply->begin(), behaviour_.providerReply->end());
  }
  // The provider answers later, never inside the call.
  co_await yieldToLoop(loop_);
  co_return reply;
}

}  // namespace brem
