#include "provider/tunnel_status_rules.h"

namespace brem::tunneld {

Phase tunnelPhase(const PeerState& peer, std::int64_t startedAt, std::int64_t now, std::int64_t handshakeDeadline) {
  // A handshake from before this start (a reused engine) does not count.
  bool handshaken = peer.lastHandshakeSeconds != 0 && peer.lastHandshakeSeconds >= startedAt - 1;
  if (!handshaken) return now - startedAt >= handshakeDeadline ? Phase::failed : Phase::connecting;
  return now - peer.lastHandshakeSeconds > kRejectAfterTimeSeconds ? Phase::reasserting : Phase::connected;
}

Phase relayedPhase(Phase phase, bool relayReconnecting) {
  return phase == Phase::connected && relayReconnecting ? Phase::reasserting : phase;
}

std::string handshakeFailureReason(const PeerState& peer, const std::string& endpoint, std::int64_t seconds) {
  std::string within = " within " + std::to_string(seconds) + " s";
  if (peer.txBytes == 0) {
    return "No handshake with " + endpoint + within + ": nothing could be sent to it (endpoint unreachable).";
  }
  if (peer.rxBytes == 0) {
    return "No handshake with " + endpoint + within +
           ": the handshake was not answered (server down, port blocked or our key unknown to it).";
  }
  return "No handshake with " + endpoint + within +
         ": the server answered but the handshake did not complete (its keys or the pre-shared key do not match).";
}

}  // namespace brem::tunneld
