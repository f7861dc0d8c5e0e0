#pragma once
// TunnelServices: the host's process-wide tunnel objects wired to one HostPlatform — the
// packaging reader, the system-extension activator and the tunnel manager. Created once at
// start-up; hand `manager` and `activator` by reference to the channel handlers, the menu bar
// and the application lifecycle.
//
// The platform must outlive this object; the loop must outlive both, or be destroyed first
// together with the operations still suspended on it.

#include "host/platform/host_platform.h"
#include "host/tunnel/packaging.h"
#include "host/tunnel/system_extension_activator.h"
#include "host/tunnel/vpn_tunnel_manager.h"

namespace brem {

struct TunnelServices {
  TunnelServices(EventLoop& mainLoop, HostPlatform& platform)
      : packaging(*platform.bundle, *platform.entitlements),
        activator(mainLoop, *platform.systemExtensions, *platform.workspace, *platform.bundle,
                  platform.installLocation),
        manager(mainLoop, *platform.profiles, packaging, activator, *platform.appGroup, *platform.loopbackPorts) {}
  TunnelServices(const TunnelServices&) = delete;
  TunnelServices& operator=(const TunnelServices&) = delete;

  Packaging packaging;
  SystemExtensionActivator activator;
  VpnTunnelManager manager;
};

}  // namespace brem
