#pragma once
// When the tunnel counts as connected: only after a completed handshake. Pure, so the rules
// are tested on numbers alone.
//
//   connecting (2)   up to the first handshake; after `handshakeDeadline` without one the
//                    start has failed (the service tears the tunnel down with a reason)
//   connected (3)    a handshake no older than WireGuard's reject time (180 s)
//   reasserting (4)  the last handshake is older than that: the peer has stopped answering

#include <cstdint>
#include <optional>
#include <string>

#include "provider/wireguard_engine.h"

namespace brem::tunneld {

inline constexpr std::int64_t kRejectAfterTimeSeconds = 180;

enum class Phase { connecting, connected, reasserting, failed };

// `now` and `startedAt` in seconds since the epoch.
Phase tunnelPhase(const PeerState& peer, std::int64_t startedAt, std::int64_t now, std::int64_t handshakeDeadline);

// In TCP mode a connection to the relay that dropped and is being made again shows as
// reasserting: the tunnel's keys are still good, its path is not.
Phase relayedPhase(Phase phase, bool relayReconnecting);

// Why a start saw no handshake, for the last error.
std::string handshakeFailureReason(const PeerState& peer, const std::string& endpoint, std::int64_t seconds);

}  // namespace brem::tunneld
