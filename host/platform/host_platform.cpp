#include "host/platform/host_platform.h"

#include <unistd.h>

#include "host/platform/bundle_layout.h"
#include "host/platform/profile_store_file.h"
#include "host/platform/simulated_app_bundle.h"
#include "host/platform/simulated_system_extension_manager.h"
#include "host/platform/simulated_tunnel_profile_store.h"
#include "host/platform/tunneld_profile_store.h"
#include "host/platform/tunneld_provider_bundle.h"
#include "host/platform/tunneld_system_extension_manager.h"
#include "host/core/provider_contract.h"
#include "runtime/build_settings.h"

namespace brem {

namespace {

std::filesystem::path runningExecutable() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : executable;
}

}  // namespace

std::optional<PlatformKind> platformKindFromName(std::string_view name) {
  if (name == "simulated") return PlatformKind::simulated;
  if (name == "linux") return PlatformKind::linuxDesktop;
  return std::nullopt;
}

HostPlatform makeHostPlatform(EventLoop& mainLoop, PlatformKind kind) {
  HostPlatform platform;
  platform.kind = kind;
  platform.appGroup = std::make_unique<DirectoryAppGroupContainer>(DirectoryAppGroupContainer::defaultBase());

  if (kind == PlatformKind::simulated) {
    platform.profiles =
        std::make_unique<SimulatedTunnelProfileStore>(mainLoop, ProfileStoreFile(ProfileStoreFile::defaultPath()));
    platform.systemExtensions = std::make_unique<SimulatedSystemExtensionManager>(mainLoop);
    platform.bundle = std::make_unique<SimulatedAppBundle>(SimulatedAppBundle::healthyAppExtensionBuild());
    platform.entitlements = std::make_unique<SimulatedEntitlements>(
        ValueMap{{kNetworkExtensionEntitlement, ValueList{kEntitlementModeAppExtension}}});
    platform.workspace = std::make_unique<RecordingWorkspace>();
    platform.loopbackPorts = std::make_unique<SimulatedLoopbackPorts>();
    return platform;
  }

  std::filesystem::path executable = runningExecutable();
  std::filesystem::path root =
      bundle_layout::bundleContainingExecutable(executable).value_or(executable.parent_path());
  std::filesystem::path socket = tunneldSocketPath();
  auto session = std::make_shared<TunneldSession>(mainLoop, socket, *platform.appGroup);
  // Read once here, at start-up; a kill switch keeps these reachable for a reconnect.
  BuildSettings settings = BuildSettings::fromEnvironment();
  session->setKillSwitchServiceUrls({settings.apiBaseUrl, settings.identityToolkitUrl, settings.secureTokenUrl});
  platform.profiles =
      std::make_unique<TunneldProfileStore>(mainLoop, ProfileStoreFile(ProfileStoreFile::defaultPath()), session);
  platform.systemExtensions = std::make_unique<TunneldSystemExtensionManager>(mainLoop, socket);
  platform.bundle = std::make_unique<TunneldProviderBundle>(
      root, TunneldProviderBundle::defaultProgramCandidates(executable), socket);
  // brem-tunneld is the system-extension provider: the system runs it, the host asks it.
  platform.entitlements = std::make_unique<SimulatedEntitlements>(
      ValueMap{{kNetworkExtensionEntitlement, ValueList{kEntitlementModeSystemExtension}}});
  platform.workspace = std::make_unique<XdgWorkspace>();
  platform.loopbackPorts = std::make_unique<SystemLoopbackPorts>();
  // Where packages put the install tree on Linux, besides the development marker.
  platform.installLocation.installedPrefixes = {"/opt/", "/usr/"};
  return platform;
}

}  // namespace brem
