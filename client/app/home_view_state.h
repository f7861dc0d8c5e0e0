#pragma once
// HomeViewState: everything the home screen shows, as its controller keeps it. The view draws
// it and nothing else; it changes only on the loop's thread, and each change is followed by the
// controller's change notification.

#include <optional>
#include <string>
#include <vector>

#include "client/models/entitlement.h"
#include "runtime/event_loop.h"
#include "runtime/json.h"

namespace brem {

struct HomeViewState {
  // Last entitlement read; absent until the first refresh succeeds.
  std::optional<Entitlement> entitlement;
  // A connect, disconnect, refresh, subscribe/manage or account deletion is running.
  bool busy = false;
  // The client's belief that the tunnel is up (the host's status 3 or 4).
  bool connected = false;
  // Chosen by the user or the menu bar; "Auto" for the automatic choice.
  std::string selectedRegionId = "Auto";
  // The one user-facing message line.
  std::optional<std::string> message;
  // Last region list read (entries as the service sends them).
  std::vector<Json> regions;
  bool pqEnabled = false;
  bool tcpMode = false;
  bool killSwitchEnabled = true;
  bool autoConnectEnabled = false;
  // Region of the running tunnel; "Auto" while down.
  std::string connectedRegionId = "Auto";
  // Mirrors of the host's preferences.
  bool showInDock = true;
  bool showInMenuBar = true;
  bool launchAtLogin = false;
  // The host's desktop shows a tray; without one the host keeps the taskbar entry whatever
  // `showInDock` says. True until the host says otherwise.
  bool trayAvailable = true;
  // The settings panel replaces the dashboard.
  bool showSettings = false;
  // Last refresh started by a resume.
  std::optional<TimePoint> lastResumeRefreshAt;

  // Update checks (update_checks.h). A failed check leaves the previous result in place.
  bool checkingUpdates = false;
  bool updateAvailable = false;
  // The running application's version; "0.0.0+0" until read.
  std::string installedVersion = "0.0.0+0";
  std::optional<std::string> latestVersion;
  std::optional<std::string> downloadUrl;
  std::optional<std::string> releaseNotes;
  // When the last check succeeded (wall clock, shown in local time).
  std::optional<WallTimePoint> lastUpdateCheckAt;
};

}  // namespace brem
