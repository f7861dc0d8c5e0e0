/*
 * Holds the tunnel's state machine as pure functions: nothing here touches the engine, the
 * firewall or a clock. `next` takes the current state and an event and returns the whole new
 * state, kill-switch flag and cause included. `firewallPolicy` then derives the rules from that
 * result alone, so a flag lost in a transition would also lift the block.
 */
#include "provider/tunnel_state.h"

namespace brem::tunneld {

std::string_view stateName(TunnelState state) {
  switch (state) {
    case TunnelState::disconnected:
      return "disconnected";
    case TunnelState::connecting:
      return "connecting";
    case TunnelState::connected:
      return "connected";
    case TunnelState::reconnecting:
      return "reconnecting";
    case TunnelState::disconnecting:
      return "disconnecting";
    case TunnelState::error:
      return "error";
  }
  return "disconnected";
}

namespace {

// Disconnecting is left out, so an engine exit during a teardown is not reported as an error;
// callers that need it add it themselves.
bool hasSession(TunnelState state) {
  return state == TunnelState::connecting || state == TunnelState::connected || state == TunnelState::reconnecting;
}

// Carries the kill-switch flag over, so a failed tunnel keeps blocking if that was wished.
ConnectionState failed(const ConnectionState& state, const std::string& cause) {
  return ConnectionState{TunnelState::error, state.killSwitch, cause};
}

}  // namespace

// An event that does not fit the current state mostly returns it unchanged, so a late one does no
// harm: `startDeadline` after `firstHandshake` leaves connected as it is.
ConnectionState next(const ConnectionState& state, const Event& event) {
  const TunnelState now = state.state;
  switch (event.kind) {
    case EventKind::start:
      // Taken from any state, so the caller has to refuse a start while a tunnel runs.
      return ConnectionState{TunnelState::connecting, event.killSwitch, {}};
    case EventKind::startFailed:
      return now == TunnelState::connecting ? failed(state, event.cause) : state;
    case EventKind::stop:
      if (hasSession(now)) return ConnectionState{TunnelState::disconnecting, false, {}};
      // Clears a flag that `stopKeepingBlock` had kept: the later `tornDown` then ends in
      // disconnected without a block.
      if (now == TunnelState::disconnecting) return ConnectionState{TunnelState::disconnecting, false, {}};
      return ConnectionState{};
    case EventKind::stopKeepingBlock:
      if (hasSession(now) || now == TunnelState::disconnecting) {
        return ConnectionState{TunnelState::disconnecting, state.killSwitch, {}};
      }
      return ConnectionState{TunnelState::disconnected, state.killSwitch, {}};
    case EventKind::tornDown:
      return now == TunnelState::disconnecting ? ConnectionState{TunnelState::disconnected, state.killSwitch, {}}
                                               : state;
    case EventKind::firstHandshake:
      return now == TunnelState::connecting ? ConnectionState{TunnelState::connected, state.killSwitch, {}} : state;
    case EventKind::handshakeStale:
    case EventKind::relayLost:
    case EventKind::wokeWithoutHandshake:
      return now == TunnelState::connected ? ConnectionState{TunnelState::reconnecting, state.killSwitch, {}} : state;
    case EventKind::handshakeBack:
    case EventKind::relayBack:
      return now == TunnelState::reconnecting ? ConnectionState{TunnelState::connected, state.killSwitch, {}} : state;
    case EventKind::engineExited:
      return hasSession(now) ? failed(state, event.cause) : state;
    case EventKind::startDeadline:
      return now == TunnelState::connecting ? failed(state, event.cause) : state;
    case EventKind::reconnectDeadline:
      return now == TunnelState::reconnecting ? failed(state, event.cause) : state;
    case EventKind::restoredWish:
      // The block comes back with why, so whoever finds the machine cut off learns the reason.
      return now == TunnelState::disconnected
                 ? ConnectionState{TunnelState::disconnected, event.killSwitch,
                                   event.killSwitch ? event.cause : std::string()}
                 : state;
  }
  return state;
}

// Error shares 1 with disconnected, so this number alone cannot tell a failure from a plain stop.
int legacyStatus(TunnelState state) {
  switch (state) {
    case TunnelState::disconnected:
    case TunnelState::error:
      return 1;
    case TunnelState::connecting:
      return 2;
    case TunnelState::connected:
      return 3;
    case TunnelState::reconnecting:
      return 4;
    case TunnelState::disconnecting:
      return 5;
  }
  return 1;
}

// The flag is tested first, so it blocks even when disconnected or in error. Without it, the leak
// guard lasts through disconnecting until `tornDown`, while an error gets no rules.
FirewallPolicy firewallPolicy(const ConnectionState& state) {
  if (state.killSwitch) return FirewallPolicy::killSwitch;
  return hasSession(state.state) || state.state == TunnelState::disconnecting ? FirewallPolicy::leakGuard
                                                                              : FirewallPolicy::none;
}

}  // namespace brem::tunneld
