#pragma once
// TunnelService: the one tunnel of the machine — who owns it, its state (tunnel_state.h), its
// firewall, its last errors — and the answers to the protocol's requests. The socket server
// hands it parsed requests with the peer's uid; the loop calls `tick` often (every 20 ms
// while the state is changing, else every second) so the state follows the engine.
//
// State. Every change goes through `next` (tunnel_state.h) in `apply`, which then brings the
// firewall in line with the new state: the firewall policy is read from the state alone, and
// nowhere else are rules chosen. Each change moves `sequence()`, which answers carry, so a
// reader can tell which of two answers is newer.
//
// Ownership: a tunnel belongs to the uid that started it. That uid (and root) may stop it and
// read its details, runtime configuration and last error; another user sees only that the
// machine's tunnel is busy, and a start by another user is refused with EBUSY while it runs.
// Last errors are kept per uid.
//
// Kill switch: wished by a start, lifted only by a stop (the user's disconnect). While wished,
// the kill switch's ruleset is in place — with a tunnel, before its interface exists; without
// one (an error, or a service that restarted) as the block. The wish is kept in
// `killSwitchFile` before the table changes, so a service that died comes back blocking.
//
// Sleep and wake: nothing changes before the machine sleeps — tearing the tunnel down would
// open the machine or lose the session for a sleep that may last seconds. After a wake the
// peer may be gone, the network another, and the session's keys (which WireGuard times by a
// clock that may not have counted the sleep) still look valid, so nothing would test the
// path until the user's next packet. So a running session's engine is configured again,
// which drops its session keys, and gets one datagram through the tunnel: WireGuard answers
// it with a handshake at once. A connected tunnel with no fresh handshake within
// `wakeHandshakeDeadline` reads reconnecting, and goes on as the state machine says; the
// kill switch's rules stay in place throughout, as they do in every session state.
//
// Threading: the service's one thread. Blocking helper programs run inline: the service has
// one tunnel and few clients.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "provider/firewall.h"
#include "provider/network_setup.h"
#include "contract/protocol.h"
#include "provider/tcp_relay.h"
#include "provider/tunnel_state.h"
#include "provider/tunnel_status_rules.h"
#include "provider/undo_log.h"
#include "provider/wireguard_engine.h"

namespace brem::tunneld {

struct ServiceSettings {
  std::string interfaceName = "brem0";
  std::filesystem::path stateFile = "/var/lib/brem-vpn/tunneld.state";
  // The kill-switch wish; beside the state file unless set.
  std::filesystem::path killSwitchFile;
  std::string nftProgram = "nft";
  SessionLimits limits;
  // After a wake: how long a connected tunnel waits for its fresh handshake (seconds). One
  // retry of a lost handshake initiation (WireGuard's rekey timeout, 5 s) fits.
  std::int64_t wakeHandshakeDeadline = 8;
  EngineSettings engine;
  NetworkSettings network;
};

class TunnelService {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch

  // Without `firewall` the nft program of the settings is used; without `network` the
  // system's (iproute2, DNS) with the settings' network part.
  TunnelService(ServiceSettings settings, std::unique_ptr<WireGuardEngine> engine, Clock clock,
                std::unique_ptr<Firewall> firewall = nullptr, std::unique_ptr<NetworkSetup> network = nullptr);
  ~TunnelService();

  // Undoes what a crashed run left behind (the state file) and puts a kill switch that was
  // wished back in place.
  void restoreLeftovers();
  [[nodiscard]] protocol::Answer handle(const protocol::Request& request, uid_t peer);
  // Follows the engine; finishes a stop that was asked for.
  void tick();
  // Brings the tunnel down (daemon shutdown); a wished kill switch stays for the next run.
  void shutdown();
  // The machine is about to sleep. Changes nothing (see the top of this file).
  void preparingForSleep();
  // The machine woke: asks a running session for a fresh handshake now.
  void woke();

  [[nodiscard]] const ConnectionState& state() const { return state_; }
  [[nodiscard]] std::uint64_t sequence() const { return sequence_; }
  // The status answer as `peer` may see it (also what a watch pushes).
  [[nodiscard]] protocol::Answer statusAnswer(uid_t peer) const;
  // The state is moving: the loop should look again soon.
  [[nodiscard]] bool isChanging() const {
    return state_.state == TunnelState::connecting || state_.state == TunnelState::disconnecting ||
           (session_ && session_->wakeDeadline);
  }
  [[nodiscard]] bool isBlocking() const { return state_.blocking(); }
  // Readable when the running session's engine has ended: the loop then looks at once. -1
  // without a session or without such a descriptor.
  [[nodiscard]] int engineExitDescriptor() const { return session_ ? engine_->exitDescriptor() : -1; }

 private:
  struct Session {
    uid_t owner = 0;
    std::string attemptId;
    std::string endpoint;
    std::int64_t startedAt = 0;
    PeerState peer;
    std::optional<std::uint64_t> txWhenStale;
    std::int64_t reconnectingSince = 0;
    // What the engine was configured with, to configure it again after a wake. The keys are
    // wiped with the session.
    WgConfig config;
    std::string engineEndpoint;
    std::uint32_t table = 0;
    // The numbers from before the engine last forgot its peer, so a wake does not set the
    // counters back to zero; the handshake is only shown, it never counts as fresh.
    PeerState carried;
    // After a wake: the moment from which a handshake counts as fresh, and until when a
    // connected tunnel waits for one.
    std::int64_t freshAfter = 0;
    std::optional<std::int64_t> wakeDeadline;
    // The source address the routes gave the engine's datagrams at the last look; when it
    // moves (another network) the engine is set up again, as it keeps sending from the old one.
    std::optional<std::string> pathSource;
  };
  struct LastError {
    std::string attemptId;
    std::string message;
  };

  protocol::Answer start(const protocol::StartRequest& request, uid_t peer);
  protocol::Answer stop(const protocol::StopRequest& request, uid_t peer);
  protocol::Answer providerMessage(const protocol::ProviderMessageRequest& request, uid_t peer);
  protocol::Answer lastError(uid_t peer) const;
  [[nodiscard]] bool mayRead(uid_t peer) const;
  void fail(uid_t owner, const std::string& attemptId, const std::string& message);
  // Takes the state through `event` and the firewall with it.
  void apply(const Event& event);
  // Puts the firewall the state asks for in place; throws when nft refuses.
  void syncFirewall();
  // Removes the session's interface, routes, DNS and relay; the state is not touched.
  void tearDownSession();
  // Makes the engine drop its session keys and start a handshake now.
  void renewHandshake(std::int64_t now);
  void followNetworkChange(std::int64_t now);
  void writeKillSwitchWish(const FirewallPlan& plan);
  void removeKillSwitchWish();
  [[nodiscard]] std::filesystem::path killSwitchFile() const;

  ServiceSettings settings_;
  std::unique_ptr<WireGuardEngine> engine_;
  Clock clock_;
  UndoLog undo_;
  ConnectionState state_;
  std::uint64_t sequence_ = 1;
  std::int64_t since_ = 0;
  std::optional<Session> session_;
  // The uid the state is about (the session's owner, or the owner of a block).
  uid_t stateOwner_ = 0;
  // In TCP mode: carries the engine's datagrams to the relay endpoint; gone with the session.
  std::unique_ptr<TcpRelay> relay_;
  std::unique_ptr<Firewall> firewall_;
  std::unique_ptr<NetworkSetup> network_;
  // What the rules are made of (interface, DNS, endpoints, allowances); the policy decides
  // which rules.
  FirewallPlan plan_;
  FirewallPolicy appliedPolicy_ = FirewallPolicy::none;
  std::optional<FirewallPlan> appliedPlan_;
  std::map<uid_t, LastError> lastErrors_;
  std::uint64_t attempts_ = 0;
};

}  // namespace brem::tunneld
