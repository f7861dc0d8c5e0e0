#pragma once
// The tunnel sessions of the Linux host, served by brem-tunneld over its Unix socket.
//
// TunneldSession is the host's side of the service for one profile store. The service runs
// one tunnel per machine, so every profile's connection reads the same tunnel: the profile
// that started it (in this run of the host) owns it, the others read disconnected; after a
// restart of the host the running tunnel shows on every profile until one starts or stops it.
//
// Status. `status()` is synchronous, so the session keeps the service's status in a cache
// that a watch keeps fresh: a status request parked on the service until the status changes
// (or a second passes), on its own worker thread. While a start request is on its way the
// status reads connecting; right after a stop it reads disconnecting. A watch answer that
// was asked before the latest start or stop is dropped, so it cannot undo them. While the
// service cannot be reached the status reads disconnected and the watch retries every 2 s.
//
// Last error. When a start is refused, or a started tunnel falls to disconnected without a
// stop, the session writes the provider's last-error record (provider_contract.h) into the
// app group — the service's own record of that attempt when it has one, else the refusal —
// before the status changes, so whoever sees the fall finds the reason. A new start deletes
// the previous record, as the service forgets its own.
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

class TunneldSession {
 public:
  static constexpr int kWatchWaitMilliseconds = 1000;
  static constexpr Duration kUnreachableRetry = std::chrono::seconds(2);

  TunneldSession(EventLoop& loop, std::filesystem::path socketPath, const AppGroupContainer& appGroup,
                 int watchWaitMilliseconds = kWatchWaitMilliseconds);
  ~TunneldSession();
  TunneldSession(const TunneldSession&) = delete;
  TunneldSession& operator=(const TunneldSession&) = delete;

  [[nodiscard]] TunnelStatus statusFor(const std::string& profileIdentifier) const;
  void start(const std::string& profileIdentifier, const std::optional<ValueMap>& providerConfiguration);
  void stop(const std::string& profileIdentifier);
  Task<std::optional<ByteBuffer>> providerMessage(ByteBuffer message);
  // A removed profile takes the tunnel it owns down with it.
  void forget(const std::string& profileIdentifier);

  [[nodiscard]] TaskScope& scope() { return scope_; }
  // The service addresses (API, identity) a kill switch must keep reachable.
  void setKillSwitchServiceUrls(std::vector<std::string> urls) { killSwitchServiceUrls_ = std::move(urls); }
  [[nodiscard]] const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  Task<void> watch();
  Future<tunneld::protocol::Answer> askWatch(int from);
  Task<void> follow(TunnelStatus seen);
  Task<void> sendStart(tunneld::protocol::StartRequest request, std::uint64_t generation);
  Task<void> writeLastError(std::string attemptId, std::string message);
  Task<tunneld::protocol::Answer> ask(tunneld::protocol::Request request);
  [[nodiscard]] std::optional<std::filesystem::path> lastErrorFile() const;

  EventLoop& loop_;
  std::filesystem::path socketPath_;
  const AppGroupContainer& appGroup_;
  int watchWaitMilliseconds_;
  std::shared_ptr<TunneldClient> watchClient_;
  std::unique_ptr<WorkerThread> watchWorker_;
  std::unique_ptr<WorkerThread> requestWorker_;
  TunnelStatus serviceStatus_ = TunnelStatus::disconnected;
  std::optional<std::string> owner_;
  bool startInFlight_ = false;
  bool stopRequested_ = false;
  std::string attemptId_;
  // Moves on every start and stop; answers asked under an older value are stale.
  std::uint64_t generation_ = 0;
  std::vector<std::string> killSwitchServiceUrls_;
  TaskScope scope_{loop_};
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
  void startTunnel() override;
  void stopTunnel() override;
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
