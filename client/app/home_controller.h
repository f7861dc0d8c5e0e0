#pragma once
// HomeController: the home screen's logic without widgets — connect and disconnect, status
// sync with the host, refresh of entitlement and regions, the menu bar's requests, the
// settings and the account actions. The view draws `state()` (plus the derived values below),
// redraws on the change notification and forwards the user's actions; dialogs go through
// HomeDialogs.
//
// Lifecycle. Construction does nothing visible; `start()` runs the screen's start-up: it
// installs the app-channel handler, loads the client's and the host's preferences, refreshes,
// drains pending auth callbacks, syncs the tunnel status and then syncs every second; it also
// starts the update checks (now, then every three hours until the controller goes).
//
// Auto-connect. The first home screen of a program start (AppStorage's claim; a start that
// showed the login screen first has none) connects once, when "auto_connect_enabled" is on,
// the start-up refresh found the session entitled, nothing is connected or busy and the host
// reports the tunnel down. It goes to the remembered region ("selected_region_id"), or Auto
// when none is remembered or the service no longer offers it. A disconnect, a later home
// screen or a sign-in later in the run never connects by itself.
//
// The view forwards "the application became active again" as `handleResumeState()`. Destruction
// is the screen's shut-down: the timer stops and the app-channel handler is removed only while
// it is still this controller's own (a login screen that took over keeps its handler).
//
// Concurrency. Loop thread only. Operations interleave at every wait; `busy` is the only guard,
// and it is checked by the entry points that the view disables while busy and by the menu
// bar's requests — the flows themselves do not check it. Every operation runs in the
// controller's TaskScope: once the controller is destroyed, each one ends at its next
// resumption without changing anything more (the tunnel and the host are left as they are);
// its caller's wait then ends as if the operation had finished. Two things run to their end
// anyway, because they belong to the session and not to the screen: the sign-out itself and
// an account deletion already sent.
//
// Failures. Flows never fail to their caller; their outcome is in the state (`connected`,
// `connectedRegionId`, `message`). Listeners run synchronously on the loop after each change
// and must not destroy the controller.
//
// The logic lives in free coroutines over a HomeContext: the connect flow (connect_flow.h),
// the menu-bar requests (menu_bar_requests.h), the settings (home_settings.h) and the account
// actions (account_actions.h).

#include <string>

#include "client/app/account_actions.h"
#include "client/app/connect_flow.h"
#include "client/app/home_context.h"
#include "client/app/home_settings.h"
#include "client/app/menu_bar_requests.h"
#include "client/app/update_checks.h"
#include "runtime/binary_messenger.h"
#include "runtime/listener_list.h"
#include "runtime/task_scope.h"

namespace brem {

// The account menu's choices, in menu order.
enum class DesktopAccountAction { account, settings, help, logout };

inline constexpr Duration kStatusSyncInterval = std::chrono::seconds(1);
inline constexpr Duration kResumeRefreshWindow = std::chrono::seconds(12);

class HomeController {
 public:
  using Listener = ListenerList::Listener;
  using ListenerId = ListenerList::Id;

  struct Dependencies {
    EventLoop& loop;
    // Lives for the process; its settings store holds the client preferences.
    AuthController& auth;
    HttpClient& http;
    BuildSettings settings;
    // The client's endpoint; both channels are made on it.
    BinaryMessenger& messenger;
    HomeDialogs& dialogs;
    UrlLauncher& urls;
    HomeAuthCallbackHooks authCallbacks;
  };

  explicit HomeController(Dependencies deps);
  ~HomeController();
  HomeController(const HomeController&) = delete;
  HomeController& operator=(const HomeController&) = delete;

  // The screen's start-up; call once.
  void start();

  [[nodiscard]] const HomeViewState& state() const { return home_.state; }
  // The loop the controller runs on; a view starts the controller's tasks there.
  [[nodiscard]] EventLoop& loop() const { return home_.loop; }
  ListenerId addListener(Listener listener) { return home_.listeners.add(std::move(listener)); }
  void removeListener(ListenerId id) { home_.listeners.remove(id); }

  // --- Derived values the view shows ---
  [[nodiscard]] bool isSignedIn() const { return home_.isSignedIn(); }
  // The signed-in e-mail address; "" when the session has none.
  [[nodiscard]] std::string signedInEmail() const { return home_.auth.state().email.value_or(""); }
  // The entitlement allows connecting (false while none was read).
  [[nodiscard]] bool isEntitled() const { return home_.isEntitled(); }
  // The entitlement's status; "loading" while none was read and busy, else "unknown".
  [[nodiscard]] std::string subscriptionText() const;
  [[nodiscard]] ConnectionDisplay connectionDisplay() const;
  // Where the globe points: the connected or selected region, "Auto" resolved.
  [[nodiscard]] std::string shownRegionId() const;
  // The one-line label of a region ("Auto" for Auto).
  [[nodiscard]] std::string regionLabel(const std::string& regionId) const { return home_.regionLabel(regionId); }
  // The region a connect would provision now ("Auto" resolved).
  [[nodiscard]] std::string resolveProvisionRegion() const { return home_.resolveProvisionRegion(); }
  // The reply to "menuBarGetState".
  [[nodiscard]] ValueMap menuBarState() const { return brem::menuBarState(home_); }

  // --- Flows (each starts at once and runs in the controller's scope) ---
  Task<void> connectWireGuard();
  Task<void> disconnectWireGuard();
  Task<void> syncTunnelStatus();
  Task<void> refresh();
  Task<void> handleResumeState();
  // Once the controller is gone the reply is menu_bar_requests.h's `notMountedReply`.
  Task<Value> handleNativeAppCall(MethodCall call);

  // --- Settings (home_settings.h) ---
  Task<void> loadPrefs();
  Task<void> loadNativePrefs();
  Task<void> setPqEnabled(bool enabled);
  Task<void> setTcpMode(bool enabled);
  Task<void> setKillSwitchEnabled(bool enabled);
  Task<void> setAutoConnectEnabled(bool enabled);
  Task<void> setShowInDock(bool show);
  Task<void> setShowInMenuBar(bool show);
  Task<void> setLaunchAtLogin(bool enabled);

  // --- Account (account_actions.h) ---
  Task<void> subscribeOrManage();
  Task<void> deleteAccount(DeleteConfirmation confirmation = DeleteConfirmation::ask);
  Task<void> performSignOut();
  Task<void> promptSubscribeRequired();
  void openHelp() { brem::openHelp(home_); }

  // --- Update checks (update_checks.h) ---
  Task<void> checkForUpdates(UpdateCheckMode mode);
  // The notifications button: a silent check, then the update center.
  Task<void> openUpdateCenter();

  // --- What the view's controls do (each ignored where the control is disabled) ---
  // Connect/Disconnect: disconnect when connected, else connect when entitled, else the
  // subscription prompt.
  Task<void> onConnectPressed();
  // Globe switch: when entitled, disconnect first if connected, then apply; else the prompt.
  Task<void> onPqSwitchChanged(bool enabled);
  // Unblock (shown while blocked): the same "stop" as the disconnect, which lifts the kill
  // switch's block; busy until the tunnel reads down and unblocked, the failure in the message.
  Task<void> onUnblockPressed();
  // Settings switches (enabled only when entitled); kill switch and TCP mode disconnect first.
  // Turning the kill switch off while it blocks (and no tunnel is up) also lifts the block.
  Task<void> onKillSwitchChanged(bool enabled);
  Task<void> onTcpModeChanged(bool enabled);
  Task<void> onAutoConnectChanged(bool enabled);
  Task<void> onDesktopAccountAction(DesktopAccountAction action);
  // Location menu and server rows; inert while busy or connected; "" selects Auto.
  void selectRegion(std::string regionId);
  void setShowSettings(bool show);

 private:
  // Runs `task` in the scope; the caller's wait ends quietly if the controller goes first.
  Task<void> inScope(Task<void> task);
  Task<void> startUpRefresh(bool autoConnectDue, std::optional<std::string> restoredRegion);
  Task<void> autoConnectAtStartUp();
  Task<void> statusSyncTicks();
  Task<void> syncOnce();
  Task<void> resume();

  HomeContext home_;
  std::optional<HandlerRegistration> appRegistration_;
  TaskScope scope_;
};

}  // namespace brem
