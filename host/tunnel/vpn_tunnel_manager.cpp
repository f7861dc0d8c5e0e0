/*
 * Turns a WireGuard text into a saved VPN profile and drives that profile's tunnel. A start passes
 * preflight, activates the system extension where that mode needs it, ensures a matching profile
 * and then starts the profile's connection. Ensuring reuses, updates or rebuilds the profile, and
 * its runs queue behind one another through ensureTail_. Starts run in startScope_ so that a stop
 * can cancel them, while stops and profile removals run in scope_ and are left alone by that
 * cancelling. Stop, status and runtime queries load the own profiles afresh and treat a failed
 * load as an empty list.
 */
#include "host/tunnel/vpn_tunnel_manager.h"

#include <unistd.h>

#include <algorithm>

#include "host/core/text.h"
#include "host/core/value_json.h"
#include "host/core/provider_contract.h"
#include "host/tunnel/system_extension_errors.h"
#include "host/tunnel/tcp_loopback_port.h"

namespace brem {

namespace contract = provider_contract;

namespace {

// Gives the first ensureConfigured run a predecessor that is already done, so it needs no special
// case.
Future<void> completedFuture(EventLoop& loop) {
  Completer<void> done(loop);
  done.complete();
  return done.future();
}

// Orders profiles by how alive their tunnel is, for preferredManager. This is a separate scale
// from the raw status values, which stopAndWait compares and statusDetailed reports.
int rank(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::connected:
      return 60;
    case TunnelStatus::reasserting:
      return 50;
    case TunnelStatus::connecting:
      return 40;
    case TunnelStatus::disconnecting:
      return 30;
    case TunnelStatus::disconnected:
      return 20;
    case TunnelStatus::invalid:
      return 10;
  }
  return 0;
}

ByteBuffer runtimeConfigurationMessage() { return ByteBuffer(1, contract::kRuntimeConfigurationMessageByte); }

// A missing reply, an empty one and one that is not valid UTF-8 all become nothing, so callers
// have a single case to handle.
std::optional<std::string> decodeUtf8(const std::optional<ByteBuffer>& reply) {
  if (!reply || reply->empty()) return std::nullopt;
  std::string text(reply->begin(), reply->end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

}  // namespace

VpnTunnelManager::VpnTunnelManager(EventLoop& mainLoop, TunnelProfileStore& profiles, Packaging& packaging,
                                   SystemExtensionActivator& activator, const AppGroupContainer& appGroup,
                                   LoopbackPorts& ports)
    : loop_(mainLoop),
      profiles_(profiles),
      packaging_(packaging),
      activator_(activator),
      appGroup_(appGroup),
      ports_(ports),
      ensureTail_(completedFuture(mainLoop)) {}

// ---------------------------------------------------------------------------------------------
// Own profiles

std::optional<std::string> VpnTunnelManager::expectedProviderIdentifier() const {
  return packaging_.providerBundleIdentifier();
}

// The description alone is enough, so our profiles are still recognised when the expected provider
// identifier is unknown. The provider identifier in turn catches a profile whose description has
// been changed.
bool VpnTunnelManager::isOwnProfile(const TunnelProfile& profile, const std::optional<std::string>& expected) const {
  if (profile.localizedDescription == kProfileDescription) return true;
  return expected && profile.providerProtocol && profile.providerProtocol->providerBundleIdentifier == *expected;
}

Task<std::vector<TunnelProfile>> VpnTunnelManager::loadAllOurManagers() {
  std::vector<TunnelProfile> all = co_await profiles_.loadAllFromPreferences();
  std::optional<std::string> expected = expectedProviderIdentifier();
  std::vector<TunnelProfile> own;
  for (auto& profile : all) {
    if (isOwnProfile(profile, expected)) own.push_back(std::move(profile));
  }
  co_return own;
}

Task<std::vector<TunnelProfile>> VpnTunnelManager::loadOwnProfilesIgnoringErrors() {
  std::optional<std::vector<TunnelProfile>> own;
  // Only HostError becomes an empty list; any other exception leaves the coroutine, so `own` holds
  // a value whenever the return is reached.
  try {
    own = co_await loadAllOurManagers();
  } catch (const HostError&) {
    own.emplace();
  }
  co_return std::move(*own);
}

bool VpnTunnelManager::isManagerCompatible(const TunnelProfile& profile,
                                           const std::optional<std::string>& providerBundleIdentifier,
                                           const std::string& modeSignature) {
  if (!profile.providerProtocol || !providerBundleIdentifier) return false;
  const auto& protocol = *profile.providerProtocol;
  if (protocol.providerBundleIdentifier != *providerBundleIdentifier) return false;
  // A profile without a configuration or without a signature counts as compatible and is updated
  // in place. Only a non-empty signature that differs from the current one rules it out.
  if (!protocol.providerConfiguration || protocol.providerConfiguration->empty()) return true;
  const Value* signature = protocol.providerConfiguration->find(contract::kModeSignatureKey);
  if (signature == nullptr || !signature->isString() || signature->asString()->empty()) return true;
  return *signature->asString() == modeSignature;
}

std::optional<TunnelProfile> VpnTunnelManager::preferredManager(const std::vector<TunnelProfile>& profiles) {
  std::optional<TunnelProfile> kept;
  int keptRank = 0;
  for (const auto& profile : profiles) {
    int profileRank = rank(profile.status());
    // The comparison is strict, so among equal ranks the earliest profile stays. With
    // disconnected, connected, connected (20, 60, 60) the second one is kept.
    if (!kept || profileRank > keptRank) {
      kept = profile;
      keptRank = profileRank;
    }
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// The profile's contents

DesiredProviderConfiguration VpnTunnelManager::desiredProviderConfiguration(
    const std::string& wgQuickConfig, const std::optional<std::string>& transportTcpEndpoint,
    const std::string& modeSignature, const TunnelProfile* existingManager, KillSwitch killSwitch) const {
  DesiredProviderConfiguration desired;
  desired.effectiveWgQuick = wgQuickConfig;
  bool tcp = transportTcpEndpoint && !transportTcpEndpoint->empty();
  std::optional<std::uint16_t> port;
  if (tcp) {
    // Reusing the stored port comes first because a new port would change both the text and the
    // stored value, and configurationMatches would then force a save on a start that changed
    // nothing.
    port = reuseTcpLocalUdpPort(existingManager, transportTcpEndpoint);
    if (!port) port = ports_.allocateUdpPort();
    // The text and the stored port key must carry the same number. When no port can be had, the
    // text stays as given and the key is left out below.
    if (port) desired.effectiveWgQuick = rewriteWgQuickLoopbackEndpointPort(wgQuickConfig, *port);
  }
  desired.providerConfig.set(contract::kWgQuickConfigKey, desired.effectiveWgQuick);
  desired.providerConfig.set(contract::kUidKey, Value(static_cast<std::int64_t>(::getuid())));
  desired.providerConfig.set(contract::kModeSignatureKey, modeSignature);
  if (tcp) {
    desired.providerConfig.set(contract::kTransportTcpEndpointKey, *transportTcpEndpoint);
    if (port) desired.providerConfig.set(contract::kTransportTcpLocalUdpPortKey, Value(static_cast<std::int64_t>(*port)));
  }
  // Only when on, so profiles saved before the key existed still match a start without it.
  if (killSwitch == KillSwitch::on) desired.providerConfig.set(contract::kKillSwitchEnabledKey, Value(true));
  return desired;
}

bool VpnTunnelManager::configurationMatches(const TunnelProfile& profile,
                                            const std::optional<std::string>& providerBundleIdentifier,
                                            const ValueMap& providerConfiguration) {
  if (!profile.providerProtocol || !providerBundleIdentifier) return false;
  const auto& protocol = *profile.providerProtocol;
  if (protocol.providerBundleIdentifier != *providerBundleIdentifier) return false;
  if (protocol.serverAddress != kProfileServerAddress) return false;
  if (profile.localizedDescription != kProfileDescription) return false;
  if (!profile.isEnabled) return false;
  // A missing configuration compares as an empty one. Every key takes part, so a new kill switch
  // setting or user id also leads to a save.
  return propertyListEqual(protocol.providerConfiguration.value_or(ValueMap{}), providerConfiguration);
}

void VpnTunnelManager::applyProfileValues(TunnelProfile& profile,
                                          const std::optional<std::string>& providerBundleIdentifier,
                                          ValueMap providerConfiguration) const {
  profile.localizedDescription = kProfileDescription;
  profile.isEnabled = true;
  // An existing protocol object is kept and only the three fields below are overwritten, so
  // whatever else it holds survives an update.
  if (!profile.providerProtocol) profile.providerProtocol.emplace();
  profile.providerProtocol->providerBundleIdentifier = providerBundleIdentifier;
  profile.providerProtocol->serverAddress = kProfileServerAddress;
  profile.providerProtocol->providerConfiguration = std::move(providerConfiguration);
}

// Judges by words, because the decision covers errors from different domains. The domain is part
// of the searched text: an error whose domain contains "VPN" and whose message mentions a
// configuration counts as a reason to recreate the profile.
bool VpnTunnelManager::shouldRecreateManager(const HostError& error) {
  std::string text = error.domain() + " " + error.localizedDescription() + " " +
                     error.localizedFailureReason().value_or("") + " " +
                     error.localizedRecoverySuggestion().value_or("");
  // The lambda takes an unsigned char because tolower is undefined for negative values, which the
  // bytes of non-ASCII text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto contains = [&](const char* word) { return text.find(word) != std::string::npos; };
  return contains("stale") || contains("invalid") || (contains("configuration") && contains("vpn"));
}

HostError VpnTunnelManager::classifiedSystemExtensionActivationError(const HostError& error) {
  return brem::classifiedSystemExtensionActivationError(error);
}

// ---------------------------------------------------------------------------------------------
// Ensuring the profile

Task<std::optional<TunnelProfile>> VpnTunnelManager::ensureConfigured(
    std::string wgQuickConfig, std::optional<std::string> transportTcpEndpoint, std::string modeSignature,
    std::optional<std::string> providerBundleIdentifier, KillSwitch killSwitch) {
  // The request lives in this coroutine's frame, which stays alive across the awaits below; that
  // is why the steps may take it by reference.
  EnsureRequest request{std::move(wgQuickConfig), std::move(transportTcpEndpoint), std::move(modeSignature),
                        std::move(providerBundleIdentifier), killSwitch};
  // Runs one at a time: two overlapping runs would each find no profile and create one.
  Future<void> previous = ensureTail_;
  Completer<void> finished(loop_);
  // The tail is replaced before the first suspension. A third caller therefore waits for the
  // second and not for the first, which keeps the runs in the order of their calls.
  ensureTail_ = finished.future();
  try {
    co_await previous;
  } catch (const BrokenPromiseError&) {
    // The run before was cancelled by a stop; its turn is over all the same.
  }
  std::optional<TunnelProfile> profile;
  try {
    profile = co_await ensureConfiguredSteps(request);
  } catch (...) {
    // A failed run also ends its turn normally: the error goes to this caller alone, and the next
    // run proceeds.
    finished.complete();
    throw;
  }
  finished.complete();
  co_return profile;
}

// Chooses between three ways. Without any own profile it creates one; with only incompatible ones
// it removes them all and creates one; otherwise it keeps the preferred compatible one and saves
// it only if something differs. A changed WireGuard text under the same mode signature is thus an
// update in place, while a changed signature means a rebuild.
Task<std::optional<TunnelProfile>> VpnTunnelManager::ensureConfiguredSteps(const EnsureRequest& request) {
  std::vector<TunnelProfile> managers = co_await loadAllOurManagers();
  if (managers.empty()) co_return co_await createFresh(request);

  // Holds copies, since the full list is still needed if all own profiles have to be removed.
  std::vector<TunnelProfile> compatible;
  for (const auto& manager : managers) {
    if (isManagerCompatible(manager, request.providerBundleIdentifier, request.modeSignature)) {
      compatible.push_back(manager);
    }
  }
  std::optional<TunnelProfile> preferred = preferredManager(compatible);
  if (!preferred) co_return co_await removeManagersAndCreateFresh(managers, request);

  DesiredProviderConfiguration desired = desiredProviderConfiguration(
      request.wgQuickConfig, request.transportTcpEndpoint, request.modeSignature, &*preferred,
      request.killSwitch);
  if (configurationMatches(*preferred, request.providerBundleIdentifier, desired.providerConfig)) {
    co_return preferred;
  }
  applyProfileValues(*preferred, request.providerBundleIdentifier, std::move(desired.providerConfig));
  // Passes every own profile, not just the preferred one, so that a rebuild after a rejected save
  // also clears the incompatible ones.
  co_return co_await persistConfiguredManager(std::move(*preferred), request, Recreate::allowed, managers);
}

Task<std::optional<TunnelProfile>> VpnTunnelManager::createFresh(const EnsureRequest& request) {
  TunnelProfile profile = profiles_.makeProfile();
  DesiredProviderConfiguration desired = desiredProviderConfiguration(
      request.wgQuickConfig, request.transportTcpEndpoint, request.modeSignature, &profile,
      request.killSwitch);
  if (configurationMatches(profile, request.providerBundleIdentifier, desired.providerConfig)) co_return profile;
  applyProfileValues(profile, request.providerBundleIdentifier, std::move(desired.providerConfig));
  // Recreating is not allowed from here. This ends the cycle of persisting, removing and creating
  // after one round: if the fresh profile is rejected too, its error reaches the caller.
  co_return co_await persistConfiguredManager(std::move(profile), request, Recreate::notAllowed, {});
}

Task<std::optional<TunnelProfile>> VpnTunnelManager::persistConfiguredManager(
    TunnelProfile profile, const EnsureRequest& request, Recreate recreate,
    std::vector<TunnelProfile> existingManagers) {
  // The error is carried out of the handler because co_await is not permitted inside a catch
  // block, and the recovery below has to await.
  std::optional<HostError> failure;
  try {
    co_await profiles_.saveToPreferences(profile);
    // The caller gets the reloaded profile, and startSteps starts the tunnel on that one's
    // connection. A failed reload is handled exactly like a failed save.
    TunnelProfile reloaded = co_await profiles_.loadFromPreferences(profile);
    co_return reloaded;
  } catch (const HostError& error) {
    failure = error;
  }
  if (recreate == Recreate::allowed && shouldRecreateManager(*failure)) {
    if (existingManagers.empty()) co_return co_await createFresh(request);
    co_return co_await removeManagersAndCreateFresh(std::move(existingManagers), request);
  }
  throw *failure;
}

Task<std::optional<TunnelProfile>> VpnTunnelManager::removeManagersAndCreateFresh(
    std::vector<TunnelProfile> managers, const EnsureRequest& request) {
  std::vector<HostError> failures = co_await removeAll(managers);
  // Stops before creating anything, so a new profile is not placed beside one that could not be
  // removed. The failure that finished first is the one thrown.
  if (!failures.empty()) throw failures.front();
  co_return co_await createFresh(request);
}

Task<std::vector<HostError>> VpnTunnelManager::removeAll(const std::vector<TunnelProfile>& profiles) {
  struct Batch {
    explicit Batch(EventLoop& loop, std::size_t count) : remaining(count), done(loop) {}
    std::vector<HostError> failures;
    std::size_t remaining;
    Completer<void> done;
  };
  // Needed for more than speed: with a count of zero no removal would ever complete the batch, and
  // the wait below would not end.
  if (profiles.empty()) co_return std::vector<HostError>{};
  // The count starts at the full number, so a removal that finishes while others are still being
  // spawned cannot complete the batch early. Shared ownership keeps the batch alive for the
  // removals even if the waiting coroutine is cancelled, for example by a stop during a start.
  auto batch = std::make_shared<Batch>(loop_, profiles.size());
  for (const auto& profile : profiles) {
    // The lambda captures nothing and takes its data as parameters. A coroutine keeps its
    // parameters in its own frame, whereas captures would be gone with the lambda object at the
    // end of each loop pass.
    auto removal = [](TunnelProfileStore& store, TunnelProfile target, std::shared_ptr<Batch> shared) -> Task<void> {
      try {
        co_await store.removeFromPreferences(target);
      } catch (const HostError& error) {
        shared->failures.push_back(error);
      } catch (const std::exception& error) {
        shared->failures.push_back(HostError(kHostErrorDomain, 0, error.what()));
      }
      // Reached after success and after a recorded failure alike, so one failed removal does not
      // leave the others' result waiting.
      if (--shared->remaining == 0) shared->done.complete();
    };
    scope_.spawn(removal(profiles_, profile, batch));
  }
  co_await batch->done.future();
  co_return batch->failures;
}

// ---------------------------------------------------------------------------------------------
// Start

Task<void> VpnTunnelManager::start(std::string wgQuickConfig, std::optional<std::string> transportTcpEndpoint,
                                   KillSwitch killSwitch) {
  // Outcomes are stored first and thrown at the end, because the yield to the loop must be awaited
  // outside the catch blocks.
  std::optional<HostError> failure;
  std::exception_ptr unexpected;
  try {
    if (refusingStarts_) throw HostError(kHostErrorDomain, kStartCancelledCode, "The program is quitting.");
    // In the start scope, so a stop that comes first ends the start before it reaches the
    // tunnel: no tunnel may come up after the stop that was meant to end it.
    Task<void> steps = startScope_.run(startSteps(std::move(wgQuickConfig), std::move(transportTcpEndpoint),
                                                  killSwitch));
    co_await std::move(steps);
  } catch (const HostError& error) {
    failure = error;
  } catch (const BrokenPromiseError&) {
    // Cancelling startScope_ drops the steps, and the await above then sees a broken promise; here
    // it becomes an error the caller can tell apart by its code.
    failure = HostError(kHostErrorDomain, kStartCancelledCode, "The connect was cancelled by a disconnect.");
  } catch (...) {
    unexpected = std::current_exception();
  }
  // The outcome always reaches the caller through a post to the main loop.
  co_await yieldToLoop(loop_);
  if (unexpected) std::rethrow_exception(unexpected);
  if (failure) throw *failure;
}

// The order matters: preflight may refuse before anything is touched, activation precedes the
// profile, and the tunnel is started only on a profile that has been saved or already matched. Any
// step may throw, and start hands the error on.
Task<void> VpnTunnelManager::startSteps(std::string wgQuickConfig, std::optional<std::string> transportTcpEndpoint,
                                        KillSwitch killSwitch) {
  PreflightSnapshot snapshot = packaging_.preflightSnapshot();
  bool systemExtensionMode = snapshot.isSystemExtensionMode();
  ValueMap modeInfo{{"packagingMode", snapshot.packagingMode}, {"entitlementMode", snapshot.entitlementMode}};
  if (snapshot.preflightError) {
    throw HostError(kPreflightErrorDomain, kPreflightErrorCode, *snapshot.preflightError, modeInfo);
  }

  if (systemExtensionMode) {
    // The error is captured as a value so that one particular code can be let through without
    // leaving the sequence.
    std::optional<HostError> activation = co_await captureHostError(activator_.activateIfNeeded());
    // A build outside the install location cannot activate, but an extension activated
    // earlier may still serve the tunnel, so the start goes on.
    if (activation && !activation->is(kSystemExtensionErrorDomain, kInstallLocationCode)) {
      throw brem::classifiedSystemExtensionActivationError(*activation);
    }
  }

  // Activation may have suspended for a while, so the mode signature stored in the profile comes
  // from a new snapshot. The choice of mode and the error details still come from the first one.
  PreflightSnapshot current = packaging_.preflightSnapshot();
  std::optional<std::string> providerIdentifier = packaging_.providerBundleIdentifier();
  if (!providerIdentifier) throw HostError(kHostErrorDomain, kMissingBundleIdentifierCode, "Missing bundle identifier");

  std::optional<TunnelProfile> profile = co_await ensureConfigured(
      std::move(wgQuickConfig), std::move(transportTcpEndpoint), current.modeSignature(), providerIdentifier,
      killSwitch);
  if (!profile) throw HostError(kHostErrorDomain, kNoManagerAvailableCode, "No manager available");

  profile->connection->startTunnel();
  if (!systemExtensionMode) co_return;

  if (co_await waitForStart(profile->connection, kSystemExtensionStartupTimeout)) co_return;
  std::string description = kSystemExtensionStartupTimeoutMessage;
  std::string providerMessage = readPacketTunnelLastError();
  if (!providerMessage.empty()) description += " Provider last error: " + providerMessage;
  throw HostError(kHostErrorDomain, kSystemExtensionStartupTimeoutCode, description, modeInfo);
}

// The status is read before the deadline is checked, so even a zero time-out looks once and a
// start during the last sleep still counts. With 20 s and steps of 150 ms the last look comes at
// about 20.1 s. A disconnected reading does not end the wait.
Task<bool> VpnTunnelManager::waitForStart(std::shared_ptr<TunnelConnection> connection, Duration timeout) {
  TimePoint deadline = loop_.now() + timeout;
  for (;;) {
    if (isStartedStatus(connection->status())) co_return true;
    if (loop_.now() >= deadline) co_return false;
    co_await sleepFor(loop_, kStatusPollInterval);
  }
}

// ---------------------------------------------------------------------------------------------
// Stop

void VpnTunnelManager::stop(StopBlock block) {
  // Cancelling comes before the profiles are loaded. Otherwise a pending start could reach the
  // tunnel while the load is suspended, after the caller has already asked for the stop.
  startScope_.cancelAll();
  // Spawned in scope_ rather than startScope_, since a second stop cancels everything in the
  // latter and would take this one with it.
  scope_.spawn(stopOwnProfiles(block));
}

void VpnTunnelManager::stopAll(const std::vector<TunnelProfile>& own, StopBlock block) {
  // Without a profile a block can still hold (it outlives the session and a reset): the stop
  // goes to the platform all the same.
  if (own.empty()) {
    profiles_.stopMachineTunnel(block);
    return;
  }
  for (const auto& profile : own) profile.connection->stopTunnel(block);
}

Task<void> VpnTunnelManager::stopOwnProfiles(StopBlock block) {
  stopAll(co_await loadOwnProfilesIgnoringErrors(), block);
}

Task<void> VpnTunnelManager::stopAndWait(Duration timeout, StopBlock block) {
  startScope_.cancelAll();
  std::vector<TunnelProfile> own = co_await loadOwnProfilesIgnoringErrors();
  stopAll(own, block);
  // With no own profile the platform has been asked to stop, but there is no connection to watch,
  // so nothing is waited for.
  if (own.empty()) co_return;
  TimePoint startedAt = loop_.now();
  for (;;) {
    bool allDown = std::all_of(own.begin(), own.end(), [](const TunnelProfile& profile) {
      // Relies on the raw values of invalid and disconnected lying below that of connecting. A
      // tunnel that is still disconnecting is meant to keep the wait going.
      return rawValue(profile.status()) < rawValue(TunnelStatus::connecting);
    });
    if (allDown || loop_.now() - startedAt >= timeout) co_return;
    co_await sleepFor(loop_, kStatusPollInterval);
  }
}

// ---------------------------------------------------------------------------------------------
// Status

Task<DetailedStatus> VpnTunnelManager::statusDetailed() {
  PreflightSnapshot snapshot = packaging_.preflightSnapshot();
  std::optional<TunnelProfile> preferred = preferredManager(co_await loadOwnProfilesIgnoringErrors());
  DetailedStatus record;
  record.packagingMode = snapshot.packagingMode;
  record.entitlementMode = snapshot.entitlementMode;
  record.preflightError = snapshot.preflightError;
  TunnelStatus status = preferred ? preferred->status() : TunnelStatus::invalid;
  record.statusRaw = rawValue(status);
  // Without a profile or a connection the blocking state is taken from the machine as a whole, so
  // a block that outlived its profile is still reported.
  TunnelCondition condition =
      preferred && preferred->connection ? preferred->connection->condition() : profiles_.machineCondition();
  record.blocking = condition.blocking;
  record.cause = condition.cause;
  // The provider is asked only while its tunnel counts as started and the connection is a provider
  // session; in other cases the record is returned without an answer about the runtime
  // configuration.
  if (!preferred || !isStartedStatus(status) || !preferred->connection->isProviderSession()) co_return record;

  std::optional<ByteBuffer> reply;
  try {
    reply = co_await preferred->connection->sendProviderMessage(runtimeConfigurationMessage());
  } catch (const HostError&) {
    // A provider that does not answer costs only this last field; the status and condition
    // gathered so far are still returned.
    co_return record;
  }
  std::optional<std::string> text = decodeUtf8(reply);
  // A reply of nothing but white space counts as no configuration.
  record.runtimeConfigPresent = text && !trimWhitespaceAndNewlines(*text).empty();
  co_return record;
}

// Takes the full path of statusDetailed, so for a started tunnel it also waits for the provider's
// reply before giving the number.
Task<std::int64_t> VpnTunnelManager::status() {
  DetailedStatus record = co_await statusDetailed();
  co_return record.statusRaw;
}

Task<std::optional<std::string>> VpnTunnelManager::runtimeConfiguration() {
  std::optional<TunnelProfile> preferred = preferredManager(co_await loadOwnProfilesIgnoringErrors());
  co_return co_await readRuntimeConfiguration(std::move(preferred));
}

// Returns the reply untrimmed, so white space alone comes back as text here although
// statusDetailed reports it as absent. A failed message reads as nothing.
Task<std::optional<std::string>> VpnTunnelManager::readRuntimeConfiguration(std::optional<TunnelProfile> profile) {
  if (!profile || !profile->connection || !profile->connection->isProviderSession()) co_return std::nullopt;
  std::optional<ByteBuffer> reply;
  try {
    reply = co_await profile->connection->sendProviderMessage(runtimeConfigurationMessage());
  } catch (const HostError&) {
    co_return std::nullopt;
  }
  co_return decodeUtf8(reply);
}

// ---------------------------------------------------------------------------------------------
// Reset

Task<void> VpnTunnelManager::resetProfile() {
  // Uses the loader that throws, unlike the stop operations: a reset that could not see the
  // profiles must not look like one that found none.
  std::vector<TunnelProfile> own = co_await loadAllOurManagers();
  if (own.empty()) co_return;
  // The stop requests go out while the profiles still exist, and each lifts the block. The
  // removals follow without waiting for the tunnels to go down.
  for (const auto& profile : own) profile.connection->stopTunnel(StopBlock::lift);
  std::vector<HostError> failures = co_await removeAll(own);
  // Of several failed removals, the one that finished last is reported.
  if (!failures.empty()) throw failures.back();
}

// ---------------------------------------------------------------------------------------------
// Last-error record

std::optional<LastErrorPayload> VpnTunnelManager::lastErrorPayload() const {
  return packetTunnelLastErrorPayload(appGroup_);
}

std::string VpnTunnelManager::readPacketTunnelLastError() const {
  auto payload = lastErrorPayload();
  // The empty string lets startSteps leave out the provider part of its time-out message.
  return payload ? payload->message : std::string();
}

void VpnTunnelManager::clearLastError() const { packetTunnelClearLastError(appGroup_); }

}  // namespace brem
