#include "host/app/app_delegate.h"

#include "runtime/diagnostics.h"

namespace brem {

AppDelegate::AppDelegate(Dependencies deps) : d_(std::move(deps)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  // 1. Install location.
  if (d_.bundle.bundlePath().string().rfind("/Volumes/", 0) == 0) {
    scope_.spawn(refuseToRunFromInstaller());
    return;
  }

  // 2. System extension, only in that packaging.
  if (d_.manager.preflightSnapshot().isSystemExtensionMode()) d_.activator.activateIfNeeded({});

  // 3. Stop any tunnel left running; launch does not wait for it. A block the user wanted
  // stays (the state then reads blocked), so nothing leaks before the auto-connect.
  scope_.spawn(d_.manager.stopAndWait(kLaunchStopTimeout, StopBlock::keep), [](std::exception_ptr) {});

  // 4. Dock presence.
  bool showInDock = d_.preferences.showInDock();
  d_.shell.setActivationPolicy(showInDock ? ActivationPolicy::regular : ActivationPolicy::accessory);

  // 5. Menu bar: the application must stay reachable through the taskbar or the tray.
  std::optional<bool> storedMenuBar;
  try {
    storedMenuBar = d_.preferences.store().getBool(hostkeys::kShowInMenuBar);
  } catch (const TypeError&) {
  }
  bool createMenuBar = true;
  if (storedMenuBar == false) {
    if (showInDock) {
      createMenuBar = false;
    } else {
      d_.preferences.writeBool(hostkeys::kShowInMenuBar, true);
    }
  }
  if (createMenuBar) {
    scope_.postDelayed(kMenuBarDelay, [this] {
      if (!menuBar_) menuBar_ = d_.shell.createMenuBar();
    });
  }

  // 6. Autoconnect test.
  if (d_.environment && d_.environment("ZORIVER_AUTOCONNECT_TEST") == std::optional<std::string>("1")) {
    scope_.spawn(autoconnectFromStoredConfiguration());
  }
}

Task<void> AppDelegate::refuseToRunFromInstaller() {
  AppShell::InstallAlertChoice choice = co_await d_.shell.showInstallAlert(
      "Install BREM VPN",
      "To enable the VPN, drag BREM VPN into your Applications folder, then open it from there.\n\n"
      "Running from the installer disk can prevent the VPN profile from saving correctly.");
  if (choice == AppShell::InstallAlertChoice::openApplicationsFolder) {
    (void)d_.workspace.openUrl("file:///Applications/");
  }
  d_.shell.terminate(0);
}

Task<void> AppDelegate::autoconnectFromStoredConfiguration() {
  co_await sleepFor(d_.loop, kAutoconnectDelay);
  std::optional<std::string> config = d_.preferences.readString(hostkeys::kLastWgQuickConfig);
  if (!config || config->empty()) co_return;
  std::optional<std::string> tcp = d_.preferences.readString(hostkeys::kLastTransportTcpEndpoint);
  if (tcp && tcp->empty()) tcp.reset();
  std::optional<HostError> failure = co_await captureHostError(
      d_.manager.start(std::move(*config), std::move(tcp), killSwitchFrom(d_.preferences.lastKillSwitchEnabled())));
  if (failure) {
    diagnostic("Autoconnect failed: " + failure->localizedDescription() + " (domain=" + failure->domain() +
               " code=" + std::to_string(failure->code()) + ")");
  } else {
    diagnostic("Autoconnect started");
  }
}

void AppDelegate::applicationDidBecomeActive() {
  std::optional<bool> stored;
  try {
    stored = d_.preferences.store().getBool(hostkeys::kShowInMenuBar);
  } catch (const TypeError&) {
  }
  if (stored == false) return;
  if (!menuBar_) menuBar_ = d_.shell.createMenuBar();
}

void AppDelegate::setMenuBarVisible(bool visible) {
  d_.preferences.writeBool(hostkeys::kShowInMenuBar, visible);
  if (visible) {
    if (!menuBar_) menuBar_ = d_.shell.createMenuBar();
  } else if (menuBar_) {
    menuBar_->teardown();
    menuBar_.reset();
  }
}

void AppDelegate::openUrl(const std::string& url) {
  if (url.empty()) return;
  // Every URL reaches the client unchanged; the client decides what it means.
  d_.bridge.dispatchAuthCallback(url);
  scope_.post([this] { bringToFront(); });
}

void AppDelegate::bringToFront() { d_.shell.showAndFocusWindow(); }

void AppDelegate::requestQuit(int exitCode) { scope_.spawn(stopThenTerminate(exitCode)); }

Task<void> AppDelegate::stopThenTerminate(int exitCode) {
  try {
    d_.manager.refuseStarts();
    co_await d_.manager.stopAndWait(kQuitStopTimeout);
    std::int64_t status = co_await d_.manager.status();
    // One line a user (or a test) can read after the process is gone.
    diagnostic(status <= 1 ? std::string("Quit: tunnel stopped")
                           : "Quit: tunnel status " + std::to_string(status) + " after waiting for the stop");
  } catch (...) {
    // Quitting goes on whatever the stop did.
  }
  d_.shell.terminate(exitCode);
}

}  // namespace brem
