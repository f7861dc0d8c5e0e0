#pragma once
// MenuBarController: the tray item's menu, without any UI toolkit.
//
// The controller never decides connection matters itself. It asks the client for its state
// ("menuBarGetState" on the app channel) every second, when the menu is about to open and after
// each action, mirrors the answer, and sends the menu's actions to the client as menu-bar
// requests. When no client screen answers it falls back to what the host can do alone: draw
// from the tunnel status, start the tunnel with the last configuration the client provisioned,
// or stop it. While the client is busy it keeps one pending action and retries it every 0.12 s
// for at most 8 s. After a connect or disconnect it opens its menu again once the expected
// state is drawn (within 20 s), so the user sees the result.
//
// What the menu shows is `menu()`; the tray adapter (MenuBarView) draws it on every change and
// forwards clicks to the action methods. Everything runs on the main loop; channel replies and
// tunnel-manager results arrive there too. Delayed work (retries, reopening) belongs to the
// controller and never runs after `teardown` or destruction.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "host/app/app_delegate.h"
#include "host/app/channel_bridge.h"
#include "host/app/host_preferences.h"
#include "host/tunnel/vpn_tunnel_manager.h"
#include "runtime/task_scope.h"
#include "runtime/value.h"

namespace brem {

struct MenuBarServer {
  const char* regionId;
  const char* menuTitle;
  const char* plainLabel;
};

// The built-in server rows, in menu order. The menu always shows exactly these.
inline constexpr std::array<MenuBarServer, 11> kMenuBarServers{{
    {"Auto", "⚡ Auto (fastest)", "Auto"},
    {"us-central1", "🇺🇸 United States • Iowa", "United States • Iowa"},
    {"us-east1", "🇺🇸 United States • South Carolina", "United States • South Carolina"},
    {"us-west1", "🇺🇸 United States • Oregon", "United States • Oregon"},
    {"europe-west4", "🇳🇱 Netherlands • Amsterdam", "Netherlands • Amsterdam"},
    {"europe-west3", "🇩🇪 Germany • Frankfurt", "Germany • Frankfurt"},
    {"asia-southeast1", "🇸🇬 Singapore • Singapore", "Singapore • Singapore"},
    {"asia-northeast1", "🇯🇵 Japan • Tokyo", "Japan • Tokyo"},
    {"australia-southeast1", "🇦🇺 Australia • Sydney", "Australia • Sydney"},
    {"southamerica-east1", "🇧🇷 Brazil • Sao Paulo", "Brazil • Sao Paulo"},
    {"africa-south1", "🇿🇦 South Africa • Johannesburg", "South Africa • Johannesburg"},
}};

// The plain label of `regionId` in the server table; "Auto" for an identifier not in it.
std::string menuBarServerLabel(const std::string& regionId);

namespace menutext {
inline constexpr const char* kTitle = "BREM VPN";
inline constexpr const char* kNotConnected = "NOT CONNECTED";
inline constexpr const char* kConnecting = "CONNECTING";
inline constexpr const char* kConnected = "CONNECTED";
inline constexpr const char* kReconnecting = "RECONNECTING";
// The kill switch holds every packet outside the tunnel and no tunnel is up.
inline constexpr const char* kBlocked = "BLOCKED";
inline constexpr const char* kDisconnecting = "DISCONNECTING";
inline constexpr const char* kUnknown = "UNKNOWN";
inline constexpr const char* kSwitchingServer = "SWITCHING SERVER";
inline constexpr const char* kSecure = "Secure my connection";
inline constexpr const char* kDisconnect = "Disconnect";
// The connect item while blocked: it sends the disconnect, whose stop lifts the block.
inline constexpr const char* kUnblock = "Unblock";
inline constexpr const char* kPqOn = "Turn on Post-Quantum Cryptography";
inline constexpr const char* kPqOff = "Turn off Post-Quantum Cryptography";
inline constexpr const char* kServersHeader = "Servers";
inline constexpr const char* kOpenApp = "Open BREM VPN";
inline constexpr const char* kQuit = "Quit";
inline constexpr const char* kLocationPrefix = "Location: ";
}  // namespace menutext

// What the menu shows. Item order and the fixed texts are the adapter's (menutext above):
// title, status line, location line, separator, connect item, separator, "Servers", the server
// rows, separator, post-quantum item, separator, "Open BREM VPN", "Quit" (shortcut "q").
struct MenuBarMenu {
  std::string statusLine = menutext::kNotConnected;
  std::string locationLine = std::string(menutext::kLocationPrefix) + "Auto";
  std::string connectTitle = menutext::kSecure;
  bool connectEnabled = true;
  std::string pqTitle = menutext::kPqOn;
  bool pqChecked = false;
  // Rows whose region identifier equals this carry the checkmark (none when it matches no row).
  std::string checkedRegionId = "Auto";
  // The status icon's red dot: only while the tunnel is connected, not while it reconnects.
  bool iconConnected = false;

  friend bool operator==(const MenuBarMenu&, const MenuBarMenu&) = default;
};

// The status line, the connect item's title and the icon's dot for one state, and what the
// reopening after an action is told (up, busy).
struct MenuBarStatusRow {
  const char* statusLine;
  const char* connectTitle;
  bool iconConnected;
  bool isConnected;
  bool isBusy;
  friend bool operator==(const MenuBarStatusRow& a, const MenuBarStatusRow& b) {
    return std::string_view(a.statusLine) == b.statusLine && std::string_view(a.connectTitle) == b.connectTitle &&
           a.iconConnected == b.iconConnected && a.isConnected == b.isConnected && a.isBusy == b.isBusy;
  }
};

// What the client's state map says about the connection ("connected" counts reconnecting as up).
struct ClientConnection {
  bool connected = false;
  bool reconnecting = false;
  bool blocking = false;
  bool busy = false;
  bool canDisconnect = false;
};

// The row for a client state, first that holds: connected (not reconnecting), reconnecting,
// blocked (blocking and not up), busy, otherwise not connected.
[[nodiscard]] MenuBarStatusRow menuBarRowFromClient(const ClientConnection& client);
// The row for the tunnel manager's status when no client screen answers; a blocking firewall
// with no tunnel up (status other than 3 and 4) is blocked.
[[nodiscard]] MenuBarStatusRow menuBarRowFromTunnel(std::int64_t status, bool blocking);

// The tray adapter as the controller sees it.
class MenuBarView {
 public:
  virtual ~MenuBarView() = default;
  virtual void render(const MenuBarMenu& menu) = 0;
  // Opens the menu again, as a click on the tray icon would.
  virtual void reopenMenu() = 0;
  // Removes the tray icon and its menu for good.
  virtual void remove() = 0;
};

// The answer to a menu-bar action request. `accepted` is empty when the reply did not say
// (no answer, an error reply, not-implemented, or a map without a usable "accepted").
struct MenuActionResult {
  std::optional<bool> accepted;
  std::optional<std::string> reason;
  std::optional<std::string> message;
};
MenuActionResult parseMenuActionResult(const std::optional<Value>& reply);

// A state map from the client, or nothing when the reply is not one.
std::optional<ValueMap> normalizeStatePayload(const std::optional<Value>& reply);

struct PendingConnect {
  std::string regionId;
  friend bool operator==(const PendingConnect&, const PendingConnect&) = default;
};
struct PendingSelectRegion {
  std::string regionId;
  bool reconnectIfConnected;
  friend bool operator==(const PendingSelectRegion&, const PendingSelectRegion&) = default;
};
struct PendingDisconnect {
  friend bool operator==(const PendingDisconnect&, const PendingDisconnect&) = default;
};
using PendingMenuAction = std::variant<PendingConnect, PendingSelectRegion, PendingDisconnect>;

enum class PostActionReopenExpectation { none, connected, disconnected };

class MenuBarController final : public MenuBarItem {
 public:
  static constexpr Duration kRefreshInterval = std::chrono::seconds(1);
  static constexpr Duration kPendingActionTtl = std::chrono::seconds(8);
  static constexpr Duration kPendingActionRetryDelay = std::chrono::milliseconds(120);
  static constexpr Duration kPostActionReopenTtl = std::chrono::seconds(20);
  static constexpr Duration kReopenAfterToggle = std::chrono::milliseconds(80);
  static constexpr Duration kReopenAfterExpectedState = std::chrono::milliseconds(140);
  static constexpr Duration kRefreshAfterReopen = std::chrono::milliseconds(80);

  struct Dependencies {
    EventLoop& loop;
    HostPreferences& preferences;
    ChannelBridge& bridge;
    VpnTunnelManager& manager;
    std::unique_ptr<MenuBarView> view;
    // Brings the application window to the front.
    std::function<void()> openApp;
    // Asks the application to quit (which stops the tunnel first).
    std::function<void()> quitApp;
  };

  // Draws the initial menu, starts the 1-second refresh and asks for the client state once.
  explicit MenuBarController(Dependencies deps);
  ~MenuBarController() override;

  // --- Menu actions ---
  void menuWillOpen();
  void toggleConnect();
  void selectServer(const std::string& regionId) { selectRegion(regionId, true); }
  void selectRegion(const std::string& regionId, bool reconnectIfConnected);
  void togglePq();
  void openApp();
  void quitApp();

  // Stops the timer and every delayed step, and removes the tray icon. Not reusable after.
  void teardown() override;

  // --- Observation ---
  [[nodiscard]] const MenuBarMenu& menu() const { return menu_; }
  [[nodiscard]] bool hasClientState() const { return hasClientState_; }
  [[nodiscard]] const std::optional<PendingMenuAction>& pendingMenuAction() const { return pending_; }
  [[nodiscard]] PostActionReopenExpectation postActionReopenExpectation() const { return reopenExpectation_; }
  [[nodiscard]] bool regionSwitchInFlight() const { return regionSwitchInFlight_; }

  // Asks for the client state (or reads the tunnel) and redraws; done once drawn.
  Task<void> syncFromClientState();

 private:
  struct ClientMirror {
    std::string screen = "login";
    bool connected = false;
    bool reconnecting = false;
    bool blocking = false;
    bool busy = false;
    std::string selectedRegionId = "Auto";
    std::string selectedRegionLabel = "Auto";
    bool canConnect = false;
    bool canDisconnect = false;
    std::optional<std::string> reason;
  };
  struct OkReason {
    bool ok;
    std::optional<std::string> reason;
  };

  void startTask(Task<void> task);
  void refresh();
  void refreshAndReopen();
  void render();
  Task<void> refreshTimer();

  void applyClientState(const ValueMap& state);
  struct TunnelSnapshot {
    std::int64_t status = 0;
    bool runtimeConfigPresent = false;
    bool blocking = false;
  };
  Task<TunnelSnapshot> fetchTunnelSnapshot();
  // Blocking and not up, as the mirror says.
  [[nodiscard]] bool clientBlocked() const { return client_.blocking && !client_.connected; }
  Task<void> refreshStatusFromTunnelSnapshot();
  void updatePqItem();
  void renderRegionSwitchPendingState();
  void beginRegionSwitchState(const std::string& targetId, const std::string& label);
  void endRegionSwitch();
  [[nodiscard]] bool shouldTreatRegionSelectionAsConnectedSwitch() const;

  Task<void> toggleConnectSteps(bool disconnectWish);
  Task<void> toggleUsingTunnelSnapshot(bool disconnectWish);
  void dispatchConnect(const std::string& regionId);
  void dispatchDisconnect();
  Task<void> dispatchConnectSteps(std::string regionId);
  Task<void> dispatchDisconnectSteps();
  Task<void> selectRegionSteps(std::string regionId, bool reconnectIfConnected);
  Task<void> setPqSteps(bool enabled);
  Task<OkReason> requestMenuBarConnect(std::string regionId);
  Task<OkReason> requestMenuBarDisconnect();
  Task<OkReason> requestMenuBarSelectRegion(std::string regionId, bool reconnectIfConnected);
  void connectUsingLastProvisionedConfig();

  void enqueuePendingMenuAction(PendingMenuAction action);
  void dropPendingMenuAction();
  void schedulePendingMenuActionRetry();
  void tryExecutePendingActionFromState();
  Task<void> finishPendingConnectOrDisconnect(Task<OkReason> request, PostActionReopenExpectation kind);
  Task<void> finishPendingSelectRegion(std::string regionId, bool reconnectIfConnected);

  void expect(PostActionReopenExpectation expectation);
  void maybeReopenMenuAfterActionCompletion(bool isConnected, bool isBusy);
  void reopenMenuAfterAction(Duration delay);

  [[nodiscard]] std::string storedSelectedRegionId() const;

  Dependencies d_;
  MenuBarMenu menu_;
  bool tornDown_ = false;

  bool hasClientState_ = false;
  ClientMirror client_;

  std::optional<PendingMenuAction> pending_;
  std::optional<TimePoint> pendingQueuedAt_;
  bool pendingActionInFlight_ = false;
  bool pendingActionRetryScheduled_ = false;
  PostActionReopenExpectation reopenExpectation_ = PostActionReopenExpectation::none;
  std::optional<TimePoint> reopenQueuedAt_;
  bool regionSwitchInFlight_ = false;
  std::optional<std::string> pendingRegionSwitchTargetId_;
  std::optional<std::string> pendingRegionSwitchTargetLabel_;

  TaskScope scope_{d_.loop};
};

}  // namespace brem
