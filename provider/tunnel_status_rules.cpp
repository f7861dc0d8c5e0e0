/*
 * Turns one look at a session's counters and times into at most one event for the state machine,
 * or into the text of a cause. The look's state picks the rule, and the handshake tests and the
 * failure text serve it. Nothing is kept between calls, so whoever fills the look must carry
 * txWhenStale, reconnectingSince and freshAfter from one look to the next.
 */
#include "provider/tunnel_status_rules.h"

namespace brem::tunneld {

// One second of slack: for a start at 1000 a handshake stamped 999 counts and 998 does not. Zero
// stands for no handshake and is refused by itself, as a startedAt of 0 or 1 would let it through.
bool handshakeOfThisStart(const PeerState& peer, std::int64_t startedAt) {
  return peer.lastHandshakeSeconds != 0 && peer.lastHandshakeSeconds >= startedAt - 1;
}

// With a limit of 180 an age of 180 is still fresh and 181 is not. Past it the counter decides:
// noted at 500 and still 500 is an idle tunnel, 501 is a silent peer. With no counter noted the
// answer is false.
bool handshakeStale(const SessionObservation& look, const SessionLimits& limits) {
  if (look.now - look.peer.lastHandshakeSeconds <= limits.staleAfter) return false;
  // A persistent keepalive or any traffic moves the counter; WireGuard then starts a
  // handshake, so a counter that moved with no fresh handshake means nobody answers.
  return look.txWhenStale && look.peer.txBytes > *look.txWhenStale;
}

std::optional<Event> sessionEvent(const SessionObservation& look, const SessionLimits& limits) {
  switch (look.state) {
    case TunnelState::connecting: {
      if (handshakeOfThisStart(look.peer, look.startedAt)) return Event{EventKind::firstHandshake, {}};
      if (look.now - look.startedAt < limits.handshakeDeadline) return std::nullopt;
      std::string reason = handshakeFailureReason(look.peer, look.endpoint, limits.handshakeDeadline);
      // A relay that never connected replaces the reason read from the counters, which would blame
      // the endpoint or the keys.
      if (!look.relayEndpoint.empty() && !look.relayEverConnected) {
        reason = "No handshake within " + std::to_string(limits.handshakeDeadline) + " s: the TCP relay " +
                 look.relayEndpoint + " could not be reached (" + look.relayProblem + ").";
      }
      return Event{EventKind::startDeadline, reason};
    }
    case TunnelState::connected:
      if (handshakeStale(look, limits)) return Event{EventKind::handshakeStale, {}};
      if (look.relayReconnecting) return Event{EventKind::relayLost, {}};
      return std::nullopt;
    case TunnelState::reconnecting: {
      // Unlike handshakeStale this asks for no traffic. With freshAfter 1000, a handshake from 990
      // is stale at 1005 although it is only 15 s old.
      bool stale = look.now - look.peer.lastHandshakeSeconds > limits.staleAfter ||
                   look.peer.lastHandshakeSeconds < look.freshAfter;
      if (!stale && !look.relayReconnecting) {
        return Event{look.relayEndpoint.empty() ? EventKind::handshakeBack : EventKind::relayBack, {}};
      }
      // The deadline runs from reconnectingSince, while the text counts from the last handshake:
      // handshake at 1000, reconnecting since 1181, now 1241 gives up after 60 s and reports 241
      // s.
      if (look.now - look.reconnectingSince < limits.reconnectDeadline) return std::nullopt;
      std::int64_t silent = look.now - look.peer.lastHandshakeSeconds;
      std::string cause = "The server stopped answering: no handshake with " + look.endpoint + " for " +
                          std::to_string(silent) + " s.";
      if (look.relayReconnecting) {
        cause = "The server stopped answering: the TCP relay " + look.relayEndpoint + " could not be reached again (" +
                look.relayProblem + ").";
      }
      return Event{EventKind::reconnectDeadline, cause};
    }
    default:
      return std::nullopt;
  }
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
