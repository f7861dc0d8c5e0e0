#pragma once
// HostPlatform: the operating-system pieces the host's tunnel code works through, chosen once
// at start-up by `makeHostPlatform`.
//
//   simulated  a healthy system in memory: an app-extension build under "/Applications/",
//              tunnel sessions that connect within about a second, activation requests that
//              finish at once, a workspace that only records. Profiles persist to
//              $XDG_DATA_HOME/brem-vpn/vpn-profiles.json and the app group lives under
//              $XDG_DATA_HOME/brem-vpn/app-groups/, so both survive a restart.
//   linuxDesktop tunnel sessions served by brem-tunneld over its Unix socket
//              ($BREM_TUNNELD_SOCKET, default /run/brem-vpn/tunneld.sock; tunneld_connection.h),
//              activation = the service answers with our protocol version, the provider
//              "packaged" when the brem-tunneld program and the service are present
//              (tunneld_provider_bundle.h), xdg-open for addresses, and the same on-disk
//              profile store and app group.
//
// The pieces live as long as the returned object; the tunnel manager and the activator borrow
// them.

#include <memory>
#include <optional>
#include <string_view>

#include "host/platform/app_bundle.h"
#include "host/platform/app_group_container.h"
#include "host/platform/code_signing_entitlements.h"
#include "host/platform/system_extension_manager.h"
#include "host/platform/tunnel_profile_store.h"
#include "host/platform/workspace.h"
#include "host/platform/install_location_policy.h"
#include "host/platform/loopback_ports.h"
#include "runtime/event_loop.h"

namespace brem {

enum class PlatformKind { simulated, linuxDesktop };

struct HostPlatform {
  PlatformKind kind = PlatformKind::simulated;
  std::unique_ptr<TunnelProfileStore> profiles;
  std::unique_ptr<SystemExtensionManager> systemExtensions;
  std::unique_ptr<CodeSigningEntitlements> entitlements;
  std::unique_ptr<AppBundle> bundle;
  std::unique_ptr<AppGroupContainer> appGroup;
  std::unique_ptr<Workspace> workspace;
  std::unique_ptr<LoopbackPorts> loopbackPorts;
  InstallLocationPolicy installLocation;
};

// "simulated" or "linux"; nothing for any other text.
std::optional<PlatformKind> platformKindFromName(std::string_view name);

HostPlatform makeHostPlatform(EventLoop& mainLoop, PlatformKind kind);

}  // namespace brem
