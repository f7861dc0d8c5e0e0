#pragma once
// AppDelegate: the host program's launch sequence, URL events, menu-bar presence and quit.
//
// Toolkit-neutral: what it needs from the application (alerts, termination, bringing the
// window to the front, the tray item) comes through `AppShell`, which the Qt program
// implements and tests record. Everything runs on the main loop; the delayed launch steps
// (menu bar 0.25 s, autoconnect test 1.0 s) and the URL dispatch are posted to it.
//
// Linux reading of the install-location rule: a bundle path under "/Volumes/" is the mounted
// installer image of the other platform and never occurs here, but the rule is kept as is
// against the platform's bundle path, so a tree started from such a mount is refused the same way.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/app/channel_bridge.h"
#include "host/app/host_preferences.h"
#include "host/app/host_window_actions.h"
#include "host/platform/app_bundle.h"
#include "host/platform/workspace.h"
#include "host/tunnel/system_extension_activator.h"
#include "host/tunnel/vpn_tunnel_manager.h"
#include "runtime/future.h"
#include "runtime/task_scope.h"

namespace brem {

// The tray item as the delegate sees it: something it owns and tears down before dropping.
// The menu-bar controller (host/menubar) is the real one; tests hand out recording ones.
class MenuBarItem {
 public:
  virtual ~MenuBarItem() = default;
  virtual void teardown() = 0;
};

class AppShell : public HostWindowActions {
 public:
  enum class InstallAlertChoice { quit, openApplicationsFolder };
  // Shows the "Install BREM VPN" alert; the future completes with the button chosen when the
  // alert is dismissed. The shell must not run a nested event loop for it.
  virtual Future<InstallAlertChoice> showInstallAlert(const std::string& message, const std::string& informative) = 0;
  // Ends the application with `exitCode` (no further confirmation).
  virtual void terminate(int exitCode) = 0;
  virtual std::unique_ptr<MenuBarItem> createMenuBar() = 0;
};

class AppDelegate {
 public:
  static constexpr Duration kMenuBarDelay = std::chrono::milliseconds(250);
  static constexpr Duration kAutoconnectDelay = std::chrono::seconds(1);
  static constexpr Duration kLaunchStopTimeout = std::chrono::seconds(2);
  static constexpr Duration kQuitStopTimeout = std::chrono::seconds(3);

  struct Dependencies {
    EventLoop& loop;
    AppShell& shell;
    HostPreferences& preferences;
    ChannelBridge& bridge;
    VpnTunnelManager& manager;
    SystemExtensionActivator& activator;
    const AppBundle& bundle;
    Workspace& workspace;
    std::function<std::optional<std::string>(const char*)> environment;
  };

  explicit AppDelegate(Dependencies deps);
  ~AppDelegate();

  void applicationDidFinishLaunching();
  void applicationDidBecomeActive();
  void setMenuBarVisible(bool visible);
  // A URL handed over by the desktop (command line or a second launch). Empty text is ignored.
  void openUrl(const std::string& url);
  // Stops the tunnel (waiting at most 3 s), then terminates with `exitCode`.
  void requestQuit(int exitCode = 0);

  [[nodiscard]] bool hasMenuBar() const { return menuBar_ != nullptr; }

 private:
  void bringToFront();
  Task<void> refuseToRunFromInstaller();
  Task<void> autoconnectFromStoredConfiguration();
  Task<void> stopThenTerminate(int exitCode);

  Dependencies d_;
  std::unique_ptr<MenuBarItem> menuBar_;
  TaskScope scope_{d_.loop};
};

}  // namespace brem
