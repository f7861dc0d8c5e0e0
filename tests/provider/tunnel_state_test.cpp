/*
 * Checks the connection state machine on plain values, without a clock, a service or a firewall.
 * The first table feeds one state and one event to next() and compares the whole result: state,
 * kill-switch wish and cause. The second table takes states as they stand and checks what is
 * derived from them: whether they count as blocking, which firewall policy they ask for and which
 * legacy number they report. Both tables build their states with st().
 */
#include "provider/tunnel_state.h"

#include <gtest/gtest.h>

namespace brem::tunneld {
namespace {

using S = TunnelState;
using E = EventKind;

// The defaults mean no wish and no cause, so an expected state that names only the state also
// asserts that the wish is off and the cause is empty. The error row with cause "old" shows it: a
// start must yield connecting with that cause gone.
ConnectionState st(S state, bool killSwitch = false, std::string cause = {}) {
  return ConnectionState{state, killSwitch, std::move(cause)};
}

// Every row stands alone: next() gets the row's own `from`, not the result of the row before, so
// rows can be added or moved without changing what the others prove.
TEST(TunnelStateTest, TransitionTable) {
  struct Row {
    ConnectionState from;
    Event event;
    ConnectionState to;
  };
  // An event is written as kind, cause, wish, and trailing members may be left out. `{E::start,
  // {}, true}` is therefore a start without a cause and with the switch on.
  const std::vector<Row> rows = {
      // A start from anywhere begins a session with its own wish.
      {st(S::disconnected), {E::start, {}, true}, st(S::connecting, true)},
      {st(S::error, true, "old"), {E::start, {}, false}, st(S::connecting, false)},
      {st(S::connected, true), {E::start, {}, true}, st(S::connecting, true)},
      {st(S::disconnected, true), {E::start, {}, false}, st(S::connecting, false)},
      // The session's own life.
      {st(S::connecting, true), {E::firstHandshake}, st(S::connected, true)},
      {st(S::connected), {E::handshakeStale}, st(S::reconnecting)},
      {st(S::connected, true), {E::relayLost}, st(S::reconnecting, true)},
      {st(S::reconnecting), {E::handshakeBack}, st(S::connected)},
      // A wake whose fresh handshake did not come: reconnecting, the wish (and its rules) kept.
      {st(S::connected, true), {E::wokeWithoutHandshake}, st(S::reconnecting, true)},
      {st(S::reconnecting, true), {E::wokeWithoutHandshake}, st(S::reconnecting, true)},
      {st(S::connecting, true), {E::wokeWithoutHandshake}, st(S::connecting, true)},
      {st(S::disconnected, true), {E::wokeWithoutHandshake}, st(S::disconnected, true)},
      {st(S::disconnecting), {E::wokeWithoutHandshake}, st(S::disconnecting)},
      {st(S::reconnecting), {E::relayBack}, st(S::connected)},
      // Failures keep the wish: with the switch on the error blocks.
      {st(S::connecting, true), {E::startFailed, "refused"}, st(S::error, true, "refused")},
      {st(S::connecting), {E::startDeadline, "no handshake"}, st(S::error, false, "no handshake")},
      {st(S::reconnecting, true), {E::reconnectDeadline, "gone"}, st(S::error, true, "gone")},
      {st(S::connected, true), {E::engineExited, "crashed"}, st(S::error, true, "crashed")},
      {st(S::connecting), {E::engineExited, "crashed"}, st(S::error, false, "crashed")},
      // A stop is the way out of everything, and lifts the block.
      {st(S::connected, true), {E::stop}, st(S::disconnecting)},
      {st(S::reconnecting, true), {E::stop}, st(S::disconnecting)},
      {st(S::error, true, "x"), {E::stop}, st(S::disconnected)},
      {st(S::disconnected, true), {E::stop}, st(S::disconnected)},
      {st(S::disconnecting, true), {E::stop}, st(S::disconnecting)},
      {st(S::disconnecting), {E::tornDown}, st(S::disconnected)},
      // ... unless it keeps the block on purpose.
      {st(S::connected, true), {E::stopKeepingBlock}, st(S::disconnecting, true)},
      {st(S::disconnecting, true), {E::tornDown}, st(S::disconnected, true)},
      {st(S::error, true, "x"), {E::stopKeepingBlock}, st(S::disconnected, true)},
      {st(S::error, false, "x"), {E::stopKeepingBlock}, st(S::disconnected)},
      // A restarted service with a saved wish is blocked; without one it is open.
      {st(S::disconnected), {E::restoredWish, "why", true}, st(S::disconnected, true, "why")},
      {st(S::disconnected), {E::restoredWish, "why", false}, st(S::disconnected)},
      // Events that do not belong to the state change nothing.
      {st(S::disconnected), {E::firstHandshake}, st(S::disconnected)},
      {st(S::connecting), {E::handshakeStale}, st(S::connecting)},
      {st(S::connected), {E::startDeadline, "late"}, st(S::connected)},
      {st(S::connected), {E::reconnectDeadline, "late"}, st(S::connected)},
      {st(S::error, true, "x"), {E::engineExited, "again"}, st(S::error, true, "x")},
      {st(S::disconnected, true), {E::tornDown}, st(S::disconnected, true)},
      {st(S::connected), {E::handshakeBack}, st(S::connected)},
  };
  for (const auto& row : rows) {
    ConnectionState after = next(row.from, row.event);
    // EXPECT lets the loop go on after a mismatch, so one run reports every broken row. The
    // message rebuilds the row, with "+ks" for the wish and the event kind as its enum number.
    EXPECT_EQ(after, row.to) << stateName(row.from.state) << (row.from.killSwitch ? "+ks" : "") << " --"
                             << static_cast<int>(row.event.kind) << "--> " << stateName(after.state)
                             << (after.killSwitch ? "+ks" : "") << " " << after.cause;
  }
}

// Blocking and policy are separate answers. The killSwitch policy applies in each state that has
// the wish, but blocking is true only where there is no session as well: disconnected and error.
// Connecting with the wish on has policy killSwitch and blocking false.
TEST(TunnelStateTest, BlockingAndFirewallFollowTheStateAlone) {
  struct Row {
    ConnectionState state;
    bool blocking;
    FirewallPolicy policy;
    // Disconnected and error share the number 1, so a reader of the legacy status cannot tell a
    // failure from rest without the state field.
    int legacy;
  };
  // Each state appears twice, without and with the wish. A new state needs both rows, since the
  // wish changes the policy in every pair here.
  const std::vector<Row> rows = {
      {st(S::disconnected), false, FirewallPolicy::none, 1},
      {st(S::disconnected, true), true, FirewallPolicy::killSwitch, 1},
      {st(S::connecting), false, FirewallPolicy::leakGuard, 2},
      {st(S::connecting, true), false, FirewallPolicy::killSwitch, 2},
      {st(S::connected), false, FirewallPolicy::leakGuard, 3},
      {st(S::connected, true), false, FirewallPolicy::killSwitch, 3},
      {st(S::reconnecting), false, FirewallPolicy::leakGuard, 4},
      {st(S::reconnecting, true), false, FirewallPolicy::killSwitch, 4},
      {st(S::disconnecting), false, FirewallPolicy::leakGuard, 5},
      {st(S::disconnecting, true), false, FirewallPolicy::killSwitch, 5},
      {st(S::error, false, "x"), false, FirewallPolicy::none, 1},
      {st(S::error, true, "x"), true, FirewallPolicy::killSwitch, 1},
  };
  for (const auto& row : rows) {
    // The expectations below print only bare values, so the trace is what names the failing row.
    SCOPED_TRACE(std::string(stateName(row.state.state)) + (row.state.killSwitch ? " with the switch" : ""));
    EXPECT_EQ(row.state.blocking(), row.blocking);
    EXPECT_EQ(firewallPolicy(row.state), row.policy);
    EXPECT_EQ(legacyStatus(row.state.state), row.legacy);
  }
}

}  // namespace
}  // namespace brem::tunneld
