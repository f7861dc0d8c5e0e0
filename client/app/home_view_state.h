#pragma once
// HomeViewState: everything the home screen shows, as its controller keeps it. The view draws
// it and nothing else; it changes only on the loop's thread, and each change is followed by the
// controller's change notification.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/models/entitlement.h"
#include "runtime/event_loop.h"
#include "runtime/json.h"

namespace brem {

// What the screen says about the tunnel (HomeController::connectionDisplay). Only a tunnel the
// host reports connected (3) is protected; one that is up but reconnecting (4) is not; a kill
// switch holding every packet while no tunnel is up is blocked.
enum class ConnectionDisplay { notConnected, protectedConnection, reconnecting, blocked };

struct HomeViewState {
  // Last entitlement read; absent until the first refresh succeeds.
  std::optional<Entitlement> entitlement;
  // A connect, disconnect, refresh, subscribe/manage or account deletion is running.
  bool busy = false;
  // The client's belief that the tunnel is up (the host's status 3 or 4).
  bool connected = false;
  // The host's last reported tunnel status (tunnel_status_reader.h): only 3 is protected, 4 is
  // up but reconnecting. 0 until the first reading.
  std::int64_t tunnelStatusRaw = 0;
  // The kill switch holds every packet outside the tunnel (as last reported by the host).
  bool blocking = false;
  // Why the tunnel is not what was asked for, as last reported; shown once in `message`.
  std::optional<std::string> cause;
  // The cause last put into `message`, so the once-a-second sync does not repeat it; forgotten
  // when the host reports no cause.
  std::optional<std::string> shownCause;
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
