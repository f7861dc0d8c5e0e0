#pragma once
// HostChannelHandlers: the host's side of both method channels.
//
// Construction creates the tunnel channel "com.zoriver.vpn/tunnel" and the app channel
// "com.zoriver.vpn/app" on the host's messenger, in that order: the tunnel handler is
// installed, then the app channel is stored in the bridge, the bridge's queued auth callbacks
// are flushed, and the app handler is installed. Every handler runs on the main loop, checks
// its arguments (error code "bad_args"), does its work and replies with the values and error
// replies the client expects. Window and presence changes are posted to the main loop and the
// reply goes first.
//
// All borrowed objects must outlive the handlers. Destroying the handlers removes them.

#include <memory>

#include "host/app/channel_bridge.h"
#include "host/app/desktop_programs.h"
#include "host/app/host_preferences.h"
#include "host/app/host_window_actions.h"
#include "host/platform/login_items.h"
#include "host/platform/workspace.h"
#include "host/tunnel/vpn_tunnel_manager.h"
#include "contract/native_channels.h"
#include "runtime/method_channel.h"
#include "runtime/task_scope.h"

namespace brem {

class HostChannelHandlers {
 public:
  struct Dependencies {
    EventLoop& loop;
    BinaryMessenger& messenger;
    VpnTunnelManager& manager;
    HostPreferences& preferences;
    ChannelBridge& bridge;
    Workspace& workspace;
    LoginItems& loginItems;
    HostWindowActions& window;
    DesktopPrograms& programs;
  };

  explicit HostChannelHandlers(Dependencies deps);
  ~HostChannelHandlers();
  HostChannelHandlers(const HostChannelHandlers&) = delete;
  HostChannelHandlers& operator=(const HostChannelHandlers&) = delete;

  Task<Value> handleTunnelCall(MethodCall call);
  Task<Value> handleAppCall(MethodCall call);

 private:
  Task<Value> start(Value arguments);
  Task<Value> statusDetailed();
  Value openSystemSettings();
  Value setLaunchAtLogin(const Value& arguments);

  Dependencies d_;
  MethodChannel tunnelChannel_;
  std::shared_ptr<MethodChannel> appChannel_;
  HandlerRegistration tunnelRegistration_ = 0;
  HandlerRegistration appRegistration_ = 0;
  TaskScope scope_{d_.loop};
};

}  // namespace brem
