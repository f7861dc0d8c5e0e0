#pragma once
// TunnelService: the one tunnel of the machine — who owns it, its status, its last errors —
// and the answers to the protocol's requests. The socket server hands it parsed requests with
// the peer's uid; the loop calls `tick` often (every 100 ms while connecting, else every
// second) so the status follows the engine.
//
// Ownership: a tunnel belongs to the uid that started it. That uid (and root) may stop it and
// read its status details, runtime configuration and last error; another user sees only that
// the machine's tunnel is busy, and a start by another user is refused with EBUSY while it
// runs. Last errors are kept per uid.
//
// Firewall: every start puts the service's nftables table (firewall.h) in place before the
// interface exists — the leak guard, or with KillSwitch=1 the kill switch. The leak guard
// goes with the tunnel (an undo step). The kill switch outlives the tunnel: an engine crash, a
// failed handshake or a daemon restart leave it blocking, until a stop (the user's
// disconnect) or a start without it lifts it. The wish is kept in `killSwitchFile` before the
// table changes, so a service that died comes back blocking.
//
// Threading: the service's one thread. Blocking helper programs run inline: the service has
// one tunnel and few clients.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "provider/firewall.h"
#include "provider/network_setup.h"
#include "provider/protocol.h"
#include "provider/tcp_relay.h"
#include "provider/undo_log.h"
#include "provider/wireguard_engine.h"

namespace brem::tunneld {

enum class ServiceStatus : int { invalid = 0, disconnected = 1, connecting = 2, connected = 3, reasserting = 4, disconnecting = 5 };

struct ServiceSettings {
  std::string interfaceName = "brem0";
  std::filesystem::path stateFile = "/run/brem-vpn/tunneld.state";
  // The kill-switch wish; beside the state file unless set.
  std::filesystem::path killSwitchFile;
  std::string nftProgram = "nft";
  std::int64_t handshakeDeadlineSeconds = 20;
  EngineSettings engine;
  NetworkSettings network;
};

class TunnelService {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch

  // Without `firewall` the nft program of the settings is used.
  TunnelService(ServiceSettings settings, std::unique_ptr<WireGuardEngine> engine, Clock clock,
                std::unique_ptr<Firewall> firewall = nullptr);
  ~TunnelService();

  // Undoes what a crashed run left behind (the state file) and puts a kill switch that was
  // wished back in place.
  void restoreLeftovers();
  [[nodiscard]] protocol::Answer handle(const protocol::Request& request, uid_t peer);
  // Follows the engine; finishes a stop that was asked for.
  void tick();
  // Brings the tunnel down (daemon shutdown).
  void shutdown();

  // The status as `peer` may see it.
  [[nodiscard]] ServiceStatus statusFor(uid_t peer) const;
  [[nodiscard]] bool isConnecting() const { return session_ && status_ == ServiceStatus::connecting; }
  [[nodiscard]] bool isBlocking() const { return block_.has_value(); }

 private:
  struct Session {
    uid_t owner = 0;
    std::string attemptId;
    std::string endpoint;
    std::int64_t startedAt = 0;
    PeerState peer;
  };
  struct LastError {
    std::string attemptId;
    std::string message;
  };

  protocol::Answer start(const protocol::StartRequest& request, uid_t peer);
  protocol::Answer stop(uid_t peer);
  protocol::Answer status(uid_t peer);
  protocol::Answer providerMessage(const protocol::ProviderMessageRequest& request, uid_t peer);
  protocol::Answer lastError(uid_t peer) const;
  [[nodiscard]] bool mayRead(uid_t peer) const;
  void fail(uid_t owner, const std::string& attemptId, const std::string& message);
  void tearDown();
  // The firewall for a start: the kill switch (kept and persisted) or the leak guard.
  void applyFirewall(const FirewallPlan& plan);
  void liftBlock();
  // The kill switch for a start that cannot go on; failures only reported.
  void blockWith(const FirewallPlan& plan);
  [[nodiscard]] std::filesystem::path killSwitchFile() const;

  ServiceSettings settings_;
  std::unique_ptr<WireGuardEngine> engine_;
  Clock clock_;
  UndoLog undo_;
  std::optional<Session> session_;
  // In TCP mode: carries the engine's datagrams to the relay endpoint; gone with the session.
  std::unique_ptr<TcpRelay> relay_;
  ServiceStatus status_ = ServiceStatus::disconnected;
  bool stopRequested_ = false;
  std::unique_ptr<Firewall> firewall_;
  std::optional<FirewallPlan> block_;
  std::map<uid_t, LastError> lastErrors_;
  std::uint64_t attempts_ = 0;
};

}  // namespace brem::tunneld
