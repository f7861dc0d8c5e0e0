#include "client/app/home_controller.h"

#include "contract/native_channels.h"
#include "client/app/tunnel_status_reader.h"
#include "runtime/errors.h"

namespace brem {
namespace {

Task<void> nothing() { co_return; }

// The caller's side of a scoped flow: a flow ended by the controller's destruction is simply over.
Task<void> endingQuietly(Task<void> scoped) {
  try {
    co_await std::move(scoped);
  } catch (const BrokenPromiseError&) {
  }
}

Task<Value> replyOrNotMounted(Task<Value> scoped, std::string method) {
  try {
    co_return co_await std::move(scoped);
  } catch (const BrokenPromiseError&) {
  }
  co_return notMountedReply(method);
}

// The sign-out belongs to the session, not to the screen: it happens even when the screen goes
// while the steps before it run.
Task<void> signOutAfter(Task<void> preparation, AuthController& auth) {
  try {
    co_await std::move(preparation);
  } catch (const BrokenPromiseError&) {
  }
  co_await auth.signOut();
}

// The view's controls and the controller's callers only care that the disconnect is over; its
// outcome is in the state.
Task<void> disconnectQuietly(HomeContext& home) { co_await disconnectWireGuard(home); }

using Setter = Task<void> (*)(HomeContext&, bool);

// A transport or protection change applies to the next tunnel: the running one goes first.
Task<void> applyAfterDisconnect(HomeContext& home, Setter setter, bool enabled) {
  if (home.state.connected) co_await disconnectWireGuard(home);
  co_await setter(home, enabled);
}

}  // namespace

HomeController::HomeController(Dependencies deps)
    : home_{deps.loop,
            deps.auth,
            deps.http,
            std::move(deps.settings),
            deps.dialogs,
            deps.urls,
            std::move(deps.authCallbacks),
            MethodChannel(deps.messenger, channels::kTunnel),
            MethodChannel(deps.messenger, channels::kApp),
            deps.auth.storage().sharedStore(),
            {},
            {},
            std::make_shared<TunnelStartGate>(),
            {}},
      scope_(deps.loop) {
  home_.runDetached = [this](Task<void> task) { scope_.spawn(std::move(task)); };
}

HomeController::~HomeController() {
  // Only while it is still ours: a login screen shown meanwhile keeps its own handler.
  if (appRegistration_) home_.app.removeMethodCallHandler(*appRegistration_);
}

void HomeController::start() {
  // The handler goes with the controller (see the destructor), so it never outlives `this`.
  appRegistration_ =
      home_.app.setMethodCallHandler([this](MethodCall call) { return handleNativeAppCall(std::move(call)); });
  std::optional<std::string> restoredRegion = restoreSelectedRegion(home_);
  // Taken by the first home screen of the run, whether or not it connects.
  const bool autoConnectDue = home_.auth.storage().claimStartUpAutoConnect();
  scope_.spawn(brem::loadPrefs(home_));
  scope_.spawn(brem::loadNativePrefs(home_));
  scope_.spawn(startUpRefresh(autoConnectDue, std::move(restoredRegion)));
  if (home_.hooks.consumePendingCallbacks) scope_.spawn(home_.hooks.consumePendingCallbacks());
  scope_.spawn(syncOnce());
  scope_.spawn(statusSyncTicks());
  // Its timer is a loop in the scope, so it stops with the controller.
  scope_.spawn(initUpdateChecks(home_));
}

Task<void> HomeController::startUpRefresh(bool autoConnectDue, std::optional<std::string> restoredRegion) {
  co_await refreshAccount(home_);
  if (restoredRegion) dropUnofferedRegion(home_, *restoredRegion);
  if (autoConnectDue) co_await autoConnectAtStartUp();
}

Task<void> HomeController::autoConnectAtStartUp() {
  // The settings were read before the refresh finished; a user who pressed Connect meanwhile
  // has already been served.
  const HomeViewState& state = home_.state;
  if (!state.autoConnectEnabled || !home_.isSignedIn() || !home_.isEntitled() || state.busy || state.connected) {
    co_return;
  }
  NativeTunnelStatus reading = co_await readNativeTunnelStatus(home_.tunnel);
  // A stop still under way (the launch's own, which may keep the kill switch's block) is waited
  // out: the wish to connect outlives it.
  const TimePoint deadline = home_.loop.now() + kDisconnectWait;
  while (reading.statusRaw == 5 && home_.loop.now() < deadline) {
    co_await sleepFor(home_.loop, kTunnelPollInterval);
    reading = co_await readNativeTunnelStatus(home_.tunnel);
  }
  // A tunnel that is up or on its way (started from the tray, or left by the last run) stays.
  if (!reading.isDown() || state.busy || state.connected) co_return;
  co_await brem::connectWireGuard(home_);
}

Task<void> HomeController::statusSyncTicks() {
  while (true) {
    co_await sleepFor(home_.loop, kStatusSyncInterval);
    scope_.spawn(syncOnce());
  }
}

Task<void> HomeController::inScope(Task<void> task) { return endingQuietly(scope_.run(std::move(task))); }

// ---------------------------------------------------------------- derived values

std::string HomeController::subscriptionText() const {
  if (home_.state.entitlement) return home_.state.entitlement->subscriptionStatus();
  return home_.state.busy ? "loading" : "unknown";
}

ConnectionDisplay HomeController::connectionDisplay() const {
  const HomeViewState& state = home_.state;
  if (state.connected) {
    // Up but not (or not known to be) carrying traffic over a fresh session: never "Protected".
    return state.tunnelStatusRaw == 3 ? ConnectionDisplay::protectedConnection : ConnectionDisplay::reconnecting;
  }
  return state.blocking ? ConnectionDisplay::blocked : ConnectionDisplay::notConnected;
}

std::string HomeController::shownRegionId() const {
  const HomeViewState& state = home_.state;
  const std::string& id = state.connected ? state.connectedRegionId : state.selectedRegionId;
  return id == kAutoRegion ? resolveProvisionRegion() : id;
}

// ---------------------------------------------------------------- flows

Task<void> HomeController::connectWireGuard() { return inScope(brem::connectWireGuard(home_)); }

Task<void> HomeController::disconnectWireGuard() { return inScope(disconnectQuietly(home_)); }

Task<void> HomeController::syncTunnelStatus() { return inScope(syncOnce()); }

Task<void> HomeController::syncOnce() {
  NativeTunnelStatus reading = co_await readNativeTunnelStatus(home_.tunnel);
  if (applyTunnelReading(home_, reading)) home_.notify();
}

Task<void> HomeController::refresh() { return inScope(refreshAccount(home_)); }

Task<void> HomeController::handleResumeState() { return inScope(resume()); }

Task<void> HomeController::resume() {
  if (home_.hooks.consumePendingCallbacks) co_await home_.hooks.consumePendingCallbacks();
  co_await syncOnce();
  HomeViewState& state = home_.state;
  const bool windowPassed =
      !state.lastResumeRefreshAt || home_.loop.now() - *state.lastResumeRefreshAt > kResumeRefreshWindow;
  if (!windowPassed || state.busy) co_return;
  NativeTunnelStatus reading = co_await readNativeTunnelStatus(home_.tunnel);
  // A tunnel that is up or changing: leave the session alone and keep the window open.
  if (reading.statusRaw >= 2 && reading.statusRaw <= 5) co_return;
  state.lastResumeRefreshAt = home_.loop.now();
  co_await refreshAccount(home_);
}

Task<Value> HomeController::handleNativeAppCall(MethodCall call) {
  std::string method = call.method;
  return replyOrNotMounted(scope_.run(brem::handleNativeAppCall(home_, std::move(call))), std::move(method));
}

// ---------------------------------------------------------------- settings

Task<void> HomeController::loadPrefs() { return inScope(brem::loadPrefs(home_)); }
Task<void> HomeController::loadNativePrefs() { return inScope(brem::loadNativePrefs(home_)); }
Task<void> HomeController::setPqEnabled(bool enabled) { return inScope(brem::setPqEnabled(home_, enabled)); }
Task<void> HomeController::setTcpMode(bool enabled) { return inScope(brem::setTcpMode(home_, enabled)); }
Task<void> HomeController::setKillSwitchEnabled(bool enabled) {
  return inScope(brem::setKillSwitchEnabled(home_, enabled));
}
Task<void> HomeController::setAutoConnectEnabled(bool enabled) {
  return inScope(brem::setAutoConnectEnabled(home_, enabled));
}
Task<void> HomeController::setShowInDock(bool show) { return inScope(brem::setShowInDock(home_, show)); }
Task<void> HomeController::setShowInMenuBar(bool show) { return inScope(brem::setShowInMenuBar(home_, show)); }
Task<void> HomeController::setLaunchAtLogin(bool enabled) { return inScope(brem::setLaunchAtLogin(home_, enabled)); }

// ---------------------------------------------------------------- account

Task<void> HomeController::subscribeOrManage() { return inScope(brem::subscribeOrManage(home_)); }

Task<void> HomeController::deleteAccount(DeleteConfirmation confirmation) {
  return inScope(brem::deleteAccount(home_, confirmation));
}

Task<void> HomeController::performSignOut() {
  return signOutAfter(scope_.run(prepareSignOut(home_)), home_.auth);
}

Task<void> HomeController::promptSubscribeRequired() { return inScope(brem::promptSubscribeRequired(home_)); }

// ---------------------------------------------------------------- update checks

Task<void> HomeController::checkForUpdates(UpdateCheckMode mode) { return inScope(brem::checkForUpdates(home_, mode)); }

Task<void> HomeController::openUpdateCenter() { return inScope(brem::openUpdateCenter(home_)); }

// ---------------------------------------------------------------- view controls

Task<void> HomeController::onConnectPressed() {
  if (home_.state.busy) return nothing();
  if (home_.state.connected) return disconnectWireGuard();
  if (isEntitled()) return connectWireGuard();
  return promptSubscribeRequired();
}

Task<void> HomeController::onPqSwitchChanged(bool enabled) {
  if (home_.state.busy) return nothing();
  if (!isEntitled()) return promptSubscribeRequired();
  return inScope(applyAfterDisconnect(home_, brem::setPqEnabled, enabled));
}

Task<void> HomeController::onUnblockPressed() {
  if (home_.state.busy) return nothing();
  return disconnectWireGuard();
}

Task<void> HomeController::onKillSwitchChanged(bool enabled) {
  if (!isEntitled()) return nothing();
  return inScope(applyKillSwitchChoice(home_, enabled));
}

Task<void> HomeController::onTcpModeChanged(bool enabled) {
  if (!isEntitled()) return nothing();
  return inScope(applyAfterDisconnect(home_, brem::setTcpMode, enabled));
}

Task<void> HomeController::onAutoConnectChanged(bool enabled) {
  if (!isEntitled()) return nothing();
  return setAutoConnectEnabled(enabled);
}

Task<void> HomeController::onDesktopAccountAction(DesktopAccountAction action) {
  // Only signing out works while something runs.
  if (home_.state.busy && action != DesktopAccountAction::logout) return nothing();
  switch (action) {
    case DesktopAccountAction::account:
    case DesktopAccountAction::settings:
      setShowSettings(true);
      break;
    case DesktopAccountAction::help:
      openHelp();
      break;
    case DesktopAccountAction::logout:
      return performSignOut();
  }
  return nothing();
}

void HomeController::selectRegion(std::string regionId) {
  if (home_.state.busy || home_.state.connected) return;
  home_.state.selectedRegionId = regionId.empty() ? std::string(kAutoRegion) : std::move(regionId);
  rememberSelectedRegion(home_);
  home_.notify();
}

void HomeController::setShowSettings(bool show) {
  if (home_.state.showSettings == show) return;
  home_.state.showSettings = show;
  home_.notify();
}

}  // namespace brem
