#pragma once
// VpnTunnelManager: the host's one VPN profile and its tunnel — recognising our profiles among
// the system's, writing and (when the system rejects a stale one) rebuilding the profile with
// the provider configuration, starting, stopping and reporting the tunnel, and the preflight
// of the packaging.
//
// One shared instance, created once with the platform pieces and the activator and handed to
// whoever needs it (channel handlers, menu bar, application lifecycle).
//
// Results and failures. Operations are coroutines. `start`, `ensureConfigured`, `resetProfile`
// and `loadAllOurManagers` throw HostError: errors of the platform's profile and tunnel calls
// pass through unchanged, the manager's own are:
//   "zoriver.preflight" 4  the snapshot's preflight message (user-info "packagingMode",
//                          "entitlementMode")
//   "zoriver" 1            "Missing bundle identifier"
//   "zoriver" 2            "No manager available"
//   "zoriver" 3            the system-extension start time-out (user-info "packagingMode",
//                          "entitlementMode"), with " Provider last error: <message>" appended
//                          when the provider left one
//   "zoriver" 5            a stop came before the start reached the tunnel
//   "zoriver.system_extension" 1, 6, 9  from activation (system_extension_errors.h)
// `stop`, `stopAndWait`, `status`, `statusDetailed` and `runtimeConfiguration` never fail: a
// profile list that cannot be loaded reads as empty.
//
// Threading and time. Main loop only. `start` always completes through a post to the loop,
// never directly inside the step that finished it. The start wait and the stop wait poll the
// connection status every 0.15 s on the loop. Overlapping `ensureConfigured` runs (two starts
// in quick succession) are serialised, so they never create two profiles side by side.
//
// Lifetime: the manager and the platform objects must outlive the operations in flight; the
// owner destroys the loop (which drops suspended operations) or lets them finish first.
//
// No key material is logged or put into an error: errors may name configuration keys only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/core/host_error.h"
#include "host/platform/app_group_container.h"
#include "host/platform/loopback_ports.h"
#include "host/platform/tunnel_profile_store.h"
#include "runtime/task_scope.h"
#include "host/tunnel/detailed_status.h"
#include "host/tunnel/last_error_record.h"
#include "host/tunnel/packaging.h"
#include "host/tunnel/system_extension_activator.h"
#include "runtime/event_loop.h"
#include "runtime/future.h"
#include "runtime/task.h"

namespace brem {

inline constexpr const char* kHostErrorDomain = "zoriver";
inline constexpr const char* kPreflightErrorDomain = "zoriver.preflight";
inline constexpr std::int64_t kMissingBundleIdentifierCode = 1;
inline constexpr std::int64_t kNoManagerAvailableCode = 2;
inline constexpr std::int64_t kSystemExtensionStartupTimeoutCode = 3;
inline constexpr std::int64_t kPreflightErrorCode = 4;
// A stop came before the start reached the tunnel (our own code, beside the ones above).
inline constexpr std::int64_t kStartCancelledCode = 5;

inline constexpr const char* kProfileDescription = "BREM VPN";
inline constexpr const char* kProfileServerAddress = "BREM VPN";
inline constexpr const char* kSystemExtensionStartupTimeoutMessage =
    "VPN connect timed out while waiting for system extension startup. If this is a fresh install, open System "
    "Settings > VPN, allow BREM VPN Network Extension, then retry. If it still fails, reinstall and try again.";

struct DesiredProviderConfiguration {
  std::string effectiveWgQuick;  // the WireGuard text to store
  ValueMap providerConfig;
};

class VpnTunnelManager {
 public:
  static constexpr Duration kStatusPollInterval = std::chrono::milliseconds(150);
  static constexpr Duration kSystemExtensionStartupTimeout = std::chrono::seconds(20);

  VpnTunnelManager(EventLoop& mainLoop, TunnelProfileStore& profiles, Packaging& packaging,
                   SystemExtensionActivator& activator, const AppGroupContainer& appGroup, LoopbackPorts& ports);
  VpnTunnelManager(const VpnTunnelManager&) = delete;
  VpnTunnelManager& operator=(const VpnTunnelManager&) = delete;

  // --- Operations the rest of the host calls ---

  // Starts the tunnel with `wgQuickConfig`; `transportTcpEndpoint` absent or empty means plain
  // UDP. App-extension mode: done once the start request is accepted. System-extension mode:
  // done once the status reads connecting, connected or reasserting, or fails with code 3
  // after 20 s. Throws HostError (see above).
  // `KillSwitch::on` asks the provider to block everything outside the tunnel from now until
  // a stop.
  Task<void> start(std::string wgQuickConfig, std::optional<std::string> transportTcpEndpoint,
                   KillSwitch killSwitch = KillSwitch::off);
  // Ends every start still on its way (its caller gets code 5), then asks every own profile's
  // tunnel to stop — or, without a profile, the platform's tunnel, so a block is lifted even
  // then. Reports nothing. `block`: whether the stop lifts the kill switch's block.
  void stop(StopBlock block = StopBlock::lift);
  // For the program's quit: every start from now on fails (code 5) before it reaches the
  // tunnel, so a connect still on its way in the client cannot bring the tunnel up behind the
  // quit's stop.
  void refuseStarts() { refusingStarts_ = true; }
  // Stops, then waits until every own profile reads invalid or disconnected, or `timeout` has
  // passed (not an error).
  Task<void> stopAndWait(Duration timeout, StopBlock block = StopBlock::lift);
  // The preferred own profile's status (0 without a profile).
  Task<std::int64_t> status();
  Task<DetailedStatus> statusDetailed();
  // The provider's live runtime configuration, or nothing.
  Task<std::optional<std::string>> runtimeConfiguration();
  // Stops and removes every own profile. Throws the load error or one removal error.
  Task<void> resetProfile();
  // The message part of the provider's last-error record, or "".
  [[nodiscard]] std::string readPacketTunnelLastError() const;
  [[nodiscard]] std::optional<LastErrorPayload> lastErrorPayload() const;
  void clearLastError() const;

  // --- Packaging and preflight ---
  [[nodiscard]] PreflightSnapshot preflightSnapshot() { return packaging_.preflightSnapshot(); }
  [[nodiscard]] std::optional<std::string> providerBundleIdentifier() const {
    return packaging_.providerBundleIdentifier();
  }

  // --- Profile management (public for the tests and for diagnostics) ---

  // Own profiles in the store's order: named "BREM VPN", or whose provider is the expected
  // one. Throws the load error.
  Task<std::vector<TunnelProfile>> loadAllOurManagers();
  [[nodiscard]] static bool isManagerCompatible(const TunnelProfile& profile,
                                                const std::optional<std::string>& providerBundleIdentifier,
                                                const std::string& modeSignature);
  [[nodiscard]] static std::optional<TunnelProfile> preferredManager(const std::vector<TunnelProfile>& profiles);
  [[nodiscard]] DesiredProviderConfiguration desiredProviderConfiguration(
      const std::string& wgQuickConfig, const std::optional<std::string>& transportTcpEndpoint,
      const std::string& modeSignature, const TunnelProfile* existingManager, KillSwitch killSwitch = KillSwitch::off) const;
  [[nodiscard]] static bool configurationMatches(const TunnelProfile& profile,
                                                 const std::optional<std::string>& providerBundleIdentifier,
                                                 const ValueMap& providerConfiguration);
  // The saved profile, or nothing; throws the platform's error.
  Task<std::optional<TunnelProfile>> ensureConfigured(std::string wgQuickConfig,
                                                      std::optional<std::string> transportTcpEndpoint,
                                                      std::string modeSignature,
                                                      std::optional<std::string> providerBundleIdentifier,
                                                      KillSwitch killSwitch = KillSwitch::off);
  [[nodiscard]] static bool shouldRecreateManager(const HostError& error);
  [[nodiscard]] static HostError classifiedSystemExtensionActivationError(const HostError& error);

  // Polls `connection` until it reads started (true) or `timeout` has passed (false).
  Task<bool> waitForStart(std::shared_ptr<TunnelConnection> connection, Duration timeout);
  Task<std::optional<std::string>> readRuntimeConfiguration(std::optional<TunnelProfile> profile);

 private:
  struct EnsureRequest {
    std::string wgQuickConfig;
    std::optional<std::string> transportTcpEndpoint;
    std::string modeSignature;
    std::optional<std::string> providerBundleIdentifier;
    KillSwitch killSwitch = KillSwitch::off;
  };
  enum class Recreate { allowed, notAllowed };

  Task<void> startSteps(std::string wgQuickConfig, std::optional<std::string> transportTcpEndpoint,
                        KillSwitch killSwitch);
  Task<std::optional<TunnelProfile>> ensureConfiguredSteps(const EnsureRequest& request);
  Task<std::optional<TunnelProfile>> createFresh(const EnsureRequest& request);
  Task<std::optional<TunnelProfile>> persistConfiguredManager(TunnelProfile profile, const EnsureRequest& request,
                                                              Recreate recreate,
                                                              std::vector<TunnelProfile> existingManagers);
  Task<std::optional<TunnelProfile>> removeManagersAndCreateFresh(std::vector<TunnelProfile> managers,
                                                                  const EnsureRequest& request);
  void applyProfileValues(TunnelProfile& profile, const std::optional<std::string>& providerBundleIdentifier,
                          ValueMap providerConfiguration) const;
  // Own profiles, or none when the list cannot be loaded.
  Task<std::vector<TunnelProfile>> loadOwnProfilesIgnoringErrors();
  [[nodiscard]] std::optional<std::string> expectedProviderIdentifier() const;
  [[nodiscard]] bool isOwnProfile(const TunnelProfile& profile, const std::optional<std::string>& expected) const;
  Task<void> stopOwnProfiles(StopBlock block);
  void stopAll(const std::vector<TunnelProfile>& own, StopBlock block);
  // Removes all at once; the failures in the order they finished.
  Task<std::vector<HostError>> removeAll(const std::vector<TunnelProfile>& profiles);

  EventLoop& loop_;
  TunnelProfileStore& profiles_;
  Packaging& packaging_;
  SystemExtensionActivator& activator_;
  const AppGroupContainer& appGroup_;
  LoopbackPorts& ports_;
  // The end of the latest ensureConfigured run; the next one waits for it.
  Future<void> ensureTail_;
  TaskScope scope_{loop_};
  // Set by refuseStarts(), for good.
  bool refusingStarts_ = false;
  // Starts on their way; a stop cancels them all.
  TaskScope startScope_{loop_};
};

}  // namespace brem
