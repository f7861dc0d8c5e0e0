#pragma once
// What the engine's numbers mean for a running session: the event, if any, that a look at the
// peer gives the state machine (tunnel_state.h). Pure, so the rules are tested on numbers
// alone.
//
//   connecting    a handshake of this start: first handshake; none within the handshake
//                 deadline: the start has failed.
//   connected     a handshake older than the stale limit (WireGuard's reject time, 180 s)
//                 while packets are still being sent: the peer has stopped answering. An idle
//                 tunnel sends nothing and needs no fresh handshake, so age alone is not
//                 enough. In TCP mode a relay that is reconnecting counts the same.
//   reconnecting  a fresh handshake (and, after a wake, one from after it) with the relay up
//                 again: back; still stale after the reconnect deadline: the server stopped
//                 answering.

#include <cstdint>
#include <optional>
#include <string>

#include "provider/tunnel_state.h"
#include "provider/wireguard_engine.h"

namespace brem::tunneld {

inline constexpr std::int64_t kRejectAfterTimeSeconds = 180;

struct SessionLimits {
  std::int64_t handshakeDeadline = 20;                  // connecting → error
  std::int64_t staleAfter = kRejectAfterTimeSeconds;    // connected → reconnecting
  std::int64_t reconnectDeadline = 60;                  // reconnecting → error
};

// One look at the session. Times in seconds since the epoch.
struct SessionObservation {
  TunnelState state = TunnelState::connecting;
  PeerState peer;
  std::int64_t startedAt = 0;
  std::int64_t now = 0;
  // The tunnel's transmit counter when the handshake was first seen past the stale limit;
  // nothing while it is fresh.
  std::optional<std::uint64_t> txWhenStale;
  bool relayReconnecting = false;
  bool relayEverConnected = true;
  std::int64_t reconnectingSince = 0;
  // A handshake from before this moment is not fresh whatever its age: after a wake from
  // sleep only the handshake asked for then shows the peer still answers.
  std::int64_t freshAfter = 0;
  std::string endpoint;      // for the causes
  std::string relayEndpoint; // in TCP mode
  std::string relayProblem;
};

// The handshake of this start, if any: one from before the start (a reused engine) does not
// count.
[[nodiscard]] bool handshakeOfThisStart(const PeerState& peer, std::int64_t startedAt);
// True when the handshake is past the stale limit and packets went out since it got there.
[[nodiscard]] bool handshakeStale(const SessionObservation& look, const SessionLimits& limits);

[[nodiscard]] std::optional<Event> sessionEvent(const SessionObservation& look, const SessionLimits& limits);

// Why a start saw no handshake, for the last error.
std::string handshakeFailureReason(const PeerState& peer, const std::string& endpoint, std::int64_t seconds);

}  // namespace brem::tunneld
