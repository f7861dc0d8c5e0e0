/*
 * Builds an app bundle holding one provider and an entitlement of the same kind, and lets a
 * packaging reader draw on both. The manager under test takes that reader together with a
 * simulated profile store, an extension activator, an app group folder and ports. The parts that
 * wait share one mock-time loop, so a test hands a coroutine to the harness, which pumps that loop
 * until the task has finished. Tests may change the simulated parts directly between such calls,
 * for example by saving a profile before starting.
 */
#pragma once
// A tunnel manager wired to the simulated platform on mock time, for the host's tunnel tests.

#include <gtest/gtest.h>

#include <optional>

#include "host/core/host_error.h"
#include "host/platform/app_group_container.h"
#include "host/platform/bundle_layout.h"
#include "host/platform/code_signing_entitlements.h"
#include "host/platform/simulated_app_bundle.h"
#include "host/platform/simulated_system_extension_manager.h"
#include "host/platform/simulated_tunnel_profile_store.h"
#include "host/platform/workspace.h"
#include "host/tunnel/packaging.h"
#include "host/core/provider_contract.h"
#include "host/tunnel/system_extension_activator.h"
#include "host/tunnel/vpn_tunnel_manager.h"
#include "runtime/mock_time_event_loop.h"
#include "runtime/task.h"
#include "tests/support/temp_dir.h"

namespace brem::testing {

inline constexpr const char* kAppIdentifier = "com.halvex.zoriver.macos";
inline constexpr const char* kProviderIdentifier = "com.halvex.zoriver.macos.network-extension";
// Packaging mode and entitlement mode joined by a bar, the form PreflightSnapshot::modeSignature()
// returns.
inline constexpr const char* kAppExtensionSignature = "appex|packet-tunnel-provider";
inline constexpr const char* kSystemExtensionSignature = "systemextension|packet-tunnel-provider-systemextension";

enum class BuildKind { appExtension, systemExtension };

// The two kinds differ in folder, suffix and info dictionary: an app extension names its extension
// point directly, while a system extension maps that point to a provider class. Both carry the
// same provider identifier.
inline SimulatedAppBundle makeBundle(BuildKind kind, std::filesystem::path path = "/Applications/BREM VPN.app") {
  SimulatedAppBundle bundle(std::move(path), std::string(kAppIdentifier));
  BundleInfo provider;
  provider.bundleIdentifier = kProviderIdentifier;
  if (kind == BuildKind::appExtension) {
    provider.infoDictionary = ValueMap{{provider_contract::kAppExtensionInfoKey,
                                        ValueMap{{provider_contract::kExtensionPointIdentifierKey,
                                                  provider_contract::kPacketTunnelExtensionPoint}}}};
    bundle.addBundle(bundle_layout::kPlugInsDirectory, "BREMPacketTunnel.appex", std::move(provider));
  } else {
    provider.infoDictionary = ValueMap{
        {provider_contract::kSystemExtensionInfoKey,
         ValueMap{{provider_contract::kProviderClassesKey,
                   ValueMap{{provider_contract::kPacketTunnelExtensionPoint, "PacketTunnelProvider"}}}}}};
    bundle.addBundle(bundle_layout::kSystemExtensionsDirectory, "BREMPacketTunnel.systemextension",
                     std::move(provider));
  }
  return bundle;
}

inline ValueMap entitlementsFor(BuildKind kind) {
  return ValueMap{{kNetworkExtensionEntitlement,
                   ValueList{kind == BuildKind::appExtension ? kEntitlementModeAppExtension
                                                             : kEntitlementModeSystemExtension}}};
}

// One kind feeds both makeBundle and entitlementsFor, so packaging and signature agree unless a
// test changes them. The default is the kind that addOwnProfile's profile fits.
struct TunnelHarness {
  explicit TunnelHarness(BuildKind kind = BuildKind::appExtension,
                         std::filesystem::path bundlePath = "/Applications/BREM VPN.app")
      : bundle(makeBundle(kind, std::move(bundlePath))), entitlements(entitlementsFor(kind)) {}

  // Runs `task` on the loop (advancing mock time as needed) and returns its outcome.
  template <typename T>
  HostResult<T> run(Task<T> task) {
    std::optional<HostResult<T>> outcome;
    // The lambda captures nothing and gets the task as a parameter, because parameters are moved
    // into the coroutine frame while captures would stay behind in the lambda object.
    auto wrapper = [](Task<T> inner, std::optional<HostResult<T>>& out) -> Task<void> {
      out = co_await captureHostResult(std::move(inner));
    };
    spawn(loop, wrapper(std::move(task), outcome));
    EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    return std::move(*outcome);
  }
  std::optional<HostError> runVoid(Task<void> task) {
    // Two layers are needed: the outer one is empty while the task runs, the inner one is empty
    // when it finished without an error. With a single optional, success would look like a task
    // still running and the wait below would not see it end.
    std::optional<std::optional<HostError>> outcome;
    auto wrapper = [](Task<void> inner, std::optional<std::optional<HostError>>& out) -> Task<void> {
      out = co_await captureHostError(std::move(inner));
    };
    spawn(loop, wrapper(std::move(task), outcome));
    EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    return *outcome;
  }

  std::optional<HostError> start(const std::string& config = "[Interface]\nAddress = 10.0.0.2/32\n",
                                 std::optional<std::string> endpoint = std::nullopt) {
    return runVoid(manager.start(config, std::move(endpoint)));
  }

  // A saved profile of ours, compatible with an app-extension build.
  std::string addOwnProfile(TunnelStatus status = TunnelStatus::disconnected,
                            std::optional<ValueMap> configuration = std::nullopt) {
    TunnelProfile profile;
    profile.localizedDescription = kProfileDescription;
    profile.isEnabled = true;
    profile.providerProtocol = TunnelProviderProtocol{std::string(kProviderIdentifier),
                                                      std::string(kProfileServerAddress), std::move(configuration)};
    return store.addSavedProfile(std::move(profile), status);
  }

  // Only computes the path under the root that appGroup uses; it creates neither the folder nor
  // the file.
  [[nodiscard]] std::filesystem::path lastErrorFile() const {
    return temp.path() / provider_contract::kAppGroupIdentifier / provider_contract::kLastErrorFileName;
  }

  // Members are built in this order and destroyed in reverse, so the loop and the folder come
  // before the parts constructed from them, and the manager, which uses nearly everything, comes
  // last. Keep bundle and entitlements above packaging.
  MockTimeEventLoop loop;
  TempDir temp;
  SimulatedTunnelProfileStore store{loop};
  SimulatedSystemExtensionManager extensions{loop};
  SimulatedAppBundle bundle;
  SimulatedEntitlements entitlements;
  RecordingWorkspace workspace;
  DirectoryAppGroupContainer appGroup{temp.path()};
  Packaging packaging{bundle, entitlements};
  SystemExtensionActivator activator{loop, extensions, workspace, bundle};
  SimulatedLoopbackPorts ports;
  VpnTunnelManager manager{loop, store, packaging, activator, appGroup, ports};
};

}  // namespace brem::testing
