#pragma once
// The tunnel sessions of the Linux host, served by brem-tunneld over its Unix socket.
//
// TunneldSession is the host's side of the service for one profile store. The service runs
// one tunnel per machine, so every profile's connection reads the same tunnel: the profile
// that started it (in this run of the host) owns it, the others read disconnected; after a
// restart of the host the running tunnel shows on every profile until one starts or stops it.
//
// The mirror. The service's state machine is the one truth; the session holds the state the
// service last pushed over a watch (a connection the service writes to on every change) and
// never derives it otherwise. The one thing the host adds is what only it knows: a start or a
// stop of its own on the way. Until the pushed state has reached the sequence number of that
// request's answer, a start reads connecting and a stop disconnecting, so an older push cannot
// undo them. While the service cannot be reached the status reads invalid and the condition
// names the service and how to start it; the watch tries again every 250 ms, and when the service
// is back its state is shown as it is (a tunnel that outlived the program reads connected).
//
// Routes. A change of the pushed state or block is announced on RouteChanges::process()
// (route_changes.h), so no HTTP client reuses a connection opened on the other side of it.
//
// Last error. When a start is refused, or a started tunnel falls into the error state, the
// session writes the provider's last-error record (provider_contract.h) into the app group —
// the cause the service pushed, or the refusal — before the status shows it, so whoever sees
// the fall finds the reason. A new start deletes the previous record.
//
// Failure: `start` throws HostError (domain kTunneldErrorDomain, code an errno value) when the
// provider configuration cannot make a request or the service's socket is not there; later
// failures show only in the status and the record. `providerMessage` throws HostError when
// the service cannot be asked or refuses.
//
// Threading: main loop only. Socket and file I/O run on the session's worker threads. The
// loop must outlive the session.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/core/host_error.h"
#include "host/platform/app_group_container.h"
#include "host/platform/tunnel_connection.h"
#include "host/platform/tunneld_client.h"
#include "runtime/event_loop.h"
#include "runtime/task_scope.h"
#include "runtime/value.h"
#include "runtime/worker_thread.h"

namespace brem {

inline constexpr const char* kTunneldErrorDomain = "brem.tunneld";

// The error that tells the user what to do when the service cannot be used.
[[nodiscard]] HostError tunneldUnavailableError(int errnoValue, const std::string& detail);
// The start request for a profile's provider configuration; throws HostError (EINVAL) when a
// key is missing or of the wrong kind.
[[nodiscard]] tunneld::protocol::StartRequest tunneldStartRequest(const std::optional<ValueMap>& providerConfiguration);
// The host and port of an http(s) address; nothing for another scheme or a malformed one.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> urlHostAndPort(std::string_view url);
// The TCP endpoints of the addresses' hosts (literal or resolved now), at most the protocol's
// limit, for the kill switch to let through: a blocked machine still reaches the VPN service
// to sign in again and provision a new session. Names that do not resolve are left out.
[[nodiscard]] std::vector<tunneld::FirewallEndpoint> killSwitchAllowancesFor(const std::vector<std::string>& urls);

// What the service last said about the machine's tunnel.
struct TunneldMirror {
  bool reachable = false;
  std::string state = "disconnected";
  TunnelStatus status = TunnelStatus::disconnected;
  bool blocking = false;
  bool busy = false;  // another user's tunnel
  std::optional<std::string> cause;
  std::uint64_t sequence = 0;
};

// The mirror a pushed status answer makes; a push without a readable sequence keeps
// `previousSequence`. Any answer gives a mirror (fields it lacks read as their defaults).
[[nodiscard]] TunneldMirror tunneldMirrorFrom(const tunneld::protocol::Answer& pushed, std::uint64_t previousSequence);

class TunneldSession {
 public:
  // A failed connect to a Unix socket costs next to nothing; a restarted service shows soon.
  static constexpr Duration kUnreachableRetry = std::chrono::milliseconds(250);

  TunneldSession(EventLoop& loop, std::filesystem::path socketPath, const AppGroupContainer& appGroup);
  ~TunneldSession();
  TunneldSession(const TunneldSession&) = delete;
  TunneldSession& operator=(const TunneldSession&) = delete;

  [[nodiscard]] TunnelStatus statusFor(const std::string& profileIdentifier) const;
  [[nodiscard]] TunnelCondition condition() const;
  [[nodiscard]] const TunneldMirror& mirror() const { return mirror_; }
  void start(const std::string& profileIdentifier, const std::optional<ValueMap>& providerConfiguration);
  // `profileIdentifier` empty: whoever owns it (a block outlives every profile's session).
  void stop(const std::string& profileIdentifier, StopBlock block = StopBlock::lift);
  Task<std::optional<ByteBuffer>> providerMessage(ByteBuffer message);
  // A removed profile takes the tunnel it owns down with it.
  void forget(const std::string& profileIdentifier);

  [[nodiscard]] TaskScope& scope() { return scope_; }
  // The service addresses (API, identity) a kill switch must keep reachable.
  void setKillSwitchServiceUrls(std::vector<std::string> urls) { killSwitchServiceUrls_ = std::move(urls); }
  [[nodiscard]] const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  Task<void> watch();
  // Runs one watch connection until it ends; completes with why it ended.
  Future<int> runWatch();
  void follow(const tunneld::protocol::Answer& pushed);
  void show(TunneldMirror next);
  void settlePending();
  Task<void> sendStart(tunneld::protocol::StartRequest request);
  Task<void> writeLastError(std::string attemptId, std::string message);
  Task<tunneld::protocol::Answer> ask(tunneld::protocol::Request request);
  [[nodiscard]] std::optional<std::filesystem::path> lastErrorFile() const;

  // A start or stop of ours whose effect the mirror has not shown yet: until the pushed
  // sequence reaches `sequence` (unknown while the answer is on its way).
  struct Pending {
    enum class Kind { start, stop } kind;
    std::optional<std::uint64_t> sequence;
  };

  EventLoop& loop_;
  std::filesystem::path socketPath_;
  const AppGroupContainer& appGroup_;
  std::shared_ptr<TunneldClient> watchClient_;
  std::unique_ptr<WorkerThread> watchWorker_;
  std::unique_ptr<WorkerThread> requestWorker_;
  TunneldMirror mirror_;
  // A fall into error whose last-error record is being written, and the latest push since.
  bool recording_ = false;
  std::optional<TunneldMirror> held_;
  std::optional<std::string> unreachable_;  // why the watch cannot reach the service
  std::optional<std::string> owner_;
  std::optional<Pending> pending_;
  std::string attemptId_;
  std::vector<std::string> killSwitchServiceUrls_;
  // Declared last: the watch's pushes, posted through it from the watch's thread, and every
  // coroutine of the session end with it.
  TaskScope scope_{loop_};
  // The start being prepared (last error removed, the kill switch's addresses resolved): a
  // later stop or start ends it, so it cannot reach the service after the request that
  // replaced it. One already on its way to the service stays ahead of what follows it.
  TaskScope startScope_{loop_};
};

// One profile's connection. Holds its session weakly: once the store is gone it reads invalid.
class TunneldConnection final : public TunnelConnection {
 public:
  TunneldConnection(std::weak_ptr<TunneldSession> session, std::string identifier,
                    std::optional<ValueMap> providerConfiguration)
      : session_(std::move(session)),
        identifier_(std::move(identifier)),
        providerConfiguration_(std::move(providerConfiguration)) {}

  [[nodiscard]] TunnelStatus status() const override;
  [[nodiscard]] TunnelCondition condition() const override;
  void startTunnel() override;
  void stopTunnel(StopBlock block) override;
  using TunnelConnection::stopTunnel;
  [[nodiscard]] bool isProviderSession() const override { return true; }
  Task<std::optional<ByteBuffer>> sendProviderMessage(ByteBuffer message) override;

  // The store keeps the saved configuration here; a start sends the latest.
  void setProviderConfiguration(std::optional<ValueMap> configuration) {
    providerConfiguration_ = std::move(configuration);
  }
  void markRemoved() { removed_ = true; }

 private:
  std::weak_ptr<TunneldSession> session_;
  std::string identifier_;
  std::optional<ValueMap> providerConfiguration_;
  bool removed_ = false;
};

}  // namespace brem
