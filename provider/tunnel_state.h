#pragma once
// The connection's one state machine. Every answer the service gives about the tunnel, and
// every firewall rule it puts in place, is read from a ConnectionState; the state changes only
// through `next`, a pure function of (state, event), so the whole behaviour is a table that
// the tests read row by row.
//
//   disconnected   no tunnel. With the kill switch wished (a start asked for it and no stop
//                  came since) the firewall blocks everything outside the tunnel: "blocking".
//                  A block the service put back when it started again says so in `cause`.
//   connecting     a start is being set up or waits for its first handshake.
//   connected      the last handshake is fresh.
//   reconnecting   the session had a handshake, but none is fresh while packets are being
//                  sent (WireGuard's reject time), or the TCP relay is reconnecting, or the
//                  machine woke from sleep and the handshake asked for then did not come in
//                  time. Bounded: with no handshake in time it becomes an error.
//   disconnecting  a stop is taking the tunnel down.
//   error          the tunnel is gone for a reason the user did not ask for; `cause` says
//                  which. Blocking when the kill switch is wished.
//
// A stop always ends in disconnected without a block, from any state: it is the user's
// disconnect, and the one way out of a block — unless the stop keeps the block on purpose
// (the program's clean-up at launch, which must not undo a block the user wanted).

#include <cstdint>
#include <string>
#include <string_view>

namespace brem::tunneld {

enum class TunnelState { disconnected, connecting, connected, reconnecting, disconnecting, error };

[[nodiscard]] std::string_view stateName(TunnelState state);

struct ConnectionState {
  TunnelState state = TunnelState::disconnected;
  // The kill switch is wished: from a start that asked for it until a stop.
  bool killSwitch = false;
  // Why the state is error (empty otherwise).
  std::string cause;

  // Nothing outside the tunnel gets through while no tunnel carries traffic.
  [[nodiscard]] bool blocking() const {
    return killSwitch && (state == TunnelState::disconnected || state == TunnelState::error);
  }
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

enum class EventKind {
  start,              // a start was taken; `killSwitch` is its wish
  startFailed,        // the set-up failed (`cause`)
  stop,               // the user's disconnect: lifts a block
  stopKeepingBlock,   // a stop that leaves a wished block in place
  tornDown,           // the tunnel a stop asked for is gone
  firstHandshake,
  handshakeStale,     // no fresh handshake while packets are sent
  handshakeBack,
  relayLost,
  relayBack,
  engineExited,       // `cause`
  startDeadline,      // no first handshake in time (`cause`)
  reconnectDeadline,  // reconnecting for too long (`cause`)
  restoredWish,       // the service started and found a saved kill-switch wish
  wokeWithoutHandshake,  // after a wake from sleep, no fresh handshake within the bound
};

struct Event {
  EventKind kind;
  std::string cause;
  bool killSwitch = false;  // for start and restoredWish
};

// The state after `event`. Events that do not apply to the state leave it as it is.
[[nodiscard]] ConnectionState next(const ConnectionState& state, const Event& event);

// The status integer older readers know (1 disconnected, 2 connecting, 3 connected,
// 4 reasserting, 5 disconnecting); an error reads disconnected.
[[nodiscard]] int legacyStatus(TunnelState state);

// Which firewall the state needs. The kill switch's own ruleset (policy drop, the tunnel and
// its endpoints let through) serves both while a tunnel is set up or runs and as the block
// without one; without the kill switch a session has the leak guard and nothing else stays.
enum class FirewallPolicy { none, leakGuard, killSwitch };
[[nodiscard]] FirewallPolicy firewallPolicy(const ConnectionState& state);

}  // namespace brem::tunneld
