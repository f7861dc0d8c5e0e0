/*
 * Keeps a tray menu model in step with the client's reported state, or with the tunnel status when
 * no state map comes back, and turns clicks into requests. Refreshes funnel through
 * syncFromClientState, which rebuilds the client mirror, stores the region and post-quantum
 * settings, redraws the menu and then tries a queued action. A connect click syncs first, picks
 * connect or disconnect from the fresh state, sends it, and refreshes or queues it when the client
 * is busy. The steps share menu_, client_, the pending slot and its flags, so a flag has to be set
 * or cleared before the refresh that reads it.
 */
#include "host/menubar/menu_bar_controller.h"

#include "host/menubar/client_requests.h"
#include "runtime/errors.h"

namespace brem {

namespace {

// Numbers count as booleans, so 1 gives true and 0.0 gives false. A value of another type, such as
// the text "true", gives the fallback just as a missing key does.
bool boolValue(const ValueMap& map, const std::string& key, bool fallback) {
  const Value* value = map.find(key);
  if (!value) return fallback;
  if (const bool* b = value->asBool()) return *b;
  if (const std::int64_t* i = value->asInt()) return *i != 0;
  if (const double* d = value->asDouble()) return *d != 0.0;
  return fallback;
}

// The pointer refers into the map, so it may be used only while that map lives unchanged. Null
// stands for both a missing key and a value that is not text.
const std::string* stringValue(const ValueMap& map, const std::string& key) {
  const Value* value = map.find(key);
  return value ? value->asString() : nullptr;
}

}  // namespace

MenuBarStatusRow menuBarRowFromClient(const ClientConnection& client) {
  if (client.connected && !client.reconnecting) {
    return {menutext::kConnected, menutext::kDisconnect, true, true, client.busy};
  }
  // Reached only with reconnecting set, since the plain connected case has returned above. A
  // client that reports reconnecting without connected falls through to the rows below.
  if (client.connected) return {menutext::kReconnecting, menutext::kDisconnect, false, true, client.busy};
  // Before busy: whatever runs, nothing leaves the computer, and the way out is the stop.
  if (client.blocking) return {menutext::kBlocked, menutext::kUnblock, false, false, client.busy};
  if (client.busy) {
    // The title matters beyond display: toggleConnect reads the user's wish from it. A busy client
    // that cannot disconnect shows kSecure, so a click then counts as a wish to connect.
    return {menutext::kConnecting, client.canDisconnect ? menutext::kDisconnect : menutext::kSecure, false, false, true};
  }
  return {menutext::kNotConnected, menutext::kSecure, false, false, false};
}

MenuBarStatusRow menuBarRowFromTunnel(std::int64_t status, bool blocking) {
  // The two up states are settled before blocking is looked at, so a tunnel that is up is not
  // shown as blocked. Every other status yields to the block: status 2 with blocking true gives
  // BLOCKED, not CONNECTING.
  switch (status) {
    case 3:
      return {menutext::kConnected, menutext::kDisconnect, true, true, false};
    case 4:
      return {menutext::kReconnecting, menutext::kDisconnect, false, true, false};
    default:
      break;
  }
  if (blocking) return {menutext::kBlocked, menutext::kUnblock, false, false, false};
  // Only unblocked states get here. Statuses 2 and 5 are marked busy, which holds back the
  // reopening of the menu until the tunnel settles.
  switch (status) {
    case 0:
    case 1:
      return {menutext::kNotConnected, menutext::kSecure, false, false, false};
    case 2:
      return {menutext::kConnecting, menutext::kDisconnect, false, false, true};
    case 5:
      return {menutext::kDisconnecting, menutext::kSecure, false, false, true};
    default:
      return {menutext::kUnknown, menutext::kSecure, false, false, false};
  }
}

std::string menuBarServerLabel(const std::string& regionId) {
  for (const MenuBarServer& server : kMenuBarServers) {
    if (regionId == server.regionId) return server.plainLabel;
  }
  return "Auto";
}

MenuActionResult parseMenuActionResult(const std::optional<Value>& reply) {
  MenuActionResult result;
  if (!reply) return result;
  // A bare boolean carries no reason. A bare false therefore ends, in requestMenuBarConnect, in
  // the same host-side connect as no reply at all.
  if (const bool* bare = reply->asBool()) {
    result.accepted = *bare;
    return result;
  }
  const ValueMap* map = reply->asMap();
  if (!map) return result;
  // An "accepted" of an unusable type leaves the field empty, and the reason is still read below,
  // so a map holding only a reason counts as a refusal with that reason.
  if (const Value* accepted = map->find("accepted")) {
    if (const bool* b = accepted->asBool()) result.accepted = *b;
    else if (const std::int64_t* i = accepted->asInt()) result.accepted = *i != 0;
    else if (const double* d = accepted->asDouble()) result.accepted = *d != 0.0;
  }
  if (const std::string* reason = stringValue(*map, "reason")) result.reason = *reason;
  if (const std::string* message = stringValue(*map, "message")) result.message = *message;
  return result;
}

std::optional<ValueMap> normalizeStatePayload(const std::optional<Value>& reply) {
  // Channel maps always have text keys, so a map needs no rebuilding.
  if (!reply || !reply->isMap()) return std::nullopt;
  // Returns a copy that the caller owns; syncFromClientState relies on this when it adds a missing
  // "blocking" entry.
  return *reply->asMap();
}

// Draws from stored preferences first, so the menu has content before any reply. The timer sleeps
// before its first tick, hence the explicit refresh at the end. The body can start tasks because
// scope_, built from d_.loop and declared after d_, already exists by then.
MenuBarController::MenuBarController(Dependencies deps) : d_(std::move(deps)) {
  menu_.checkedRegionId = storedSelectedRegionId();
  updatePqItem();
  render();
  startTask(refreshTimer());
  refresh();
}

MenuBarController::~MenuBarController() = default;

void MenuBarController::teardown() {
  if (tornDown_) return;
  // Set before cancelling, so anything that runs during the cancel finds startTask, render and the
  // delayed steps already closed. It also makes a second teardown do nothing.
  tornDown_ = true;
  scope_.cancelAll();
  if (d_.view) d_.view->remove();
}

void MenuBarController::startTask(Task<void> task) {
  if (tornDown_) return;
  // Failures of one refresh or action end that step only; the next tick draws again.
  scope_.spawn(std::move(task), [](std::exception_ptr) {});
}

// Does not wait for an earlier refresh, so several syncs can overlap; the menu shows whichever
// finished last.
void MenuBarController::refresh() { startTask(syncFromClientState()); }

void MenuBarController::refreshAndReopen() {
  // The controller is passed as a parameter, not captured: a coroutine keeps its parameters in its
  // own frame, while captures would live in the temporary lambda, which is gone after this
  // statement. Reopening is posted only after the sync has drawn the new state.
  startTask([](MenuBarController& self) -> Task<void> {
    co_await self.syncFromClientState();
    self.reopenMenuAfterAction(kReopenAfterToggle);
  }(*this));
}

void MenuBarController::render() {
  if (d_.view && !tornDown_) d_.view->render(menu_);
}

Task<void> MenuBarController::refreshTimer() {
  for (;;) {
    co_await sleepFor(d_.loop, kRefreshInterval);
    // Started as its own task, not awaited, so a slow reply does not hold up the next tick and a
    // failed sync does not end this loop.
    refresh();
  }
}

std::string MenuBarController::storedSelectedRegionId() const {
  return d_.preferences.readString(hostkeys::kMenuBarSelectedRegionId).value_or("Auto");
}

// --- State sync ---

Task<void> MenuBarController::syncFromClientState() {
  if (d_.bridge.appChannel()) {
    std::optional<ValueMap> state = normalizeStatePayload(co_await invokeClient(d_.bridge, "menuBarGetState", Value()));
    if (state) {
      // The login screen does not read the tunnel; a block held under it is the host's to tell.
      if (!state->find("blocking")) state->set("blocking", (co_await fetchTunnelSnapshot()).blocking);
      applyClientState(*state);
      co_return;
    }
  }
  // Sends later clicks down the tunnel path in toggleConnectSteps. The mirror in client_ keeps its
  // last values, so read it together with this flag.
  hasClientState_ = false;
  co_await refreshStatusFromTunnelSnapshot();
}

// Starts from a fresh mirror, so a key missing from this reply falls back to its default instead
// of keeping an older value; an earlier "reason", for example, disappears. There is no suspension
// in here, so other tasks on the loop do not see a half-applied state.
void MenuBarController::applyClientState(const ValueMap& state) {
  hasClientState_ = true;
  ClientMirror next;
  const std::string* screen = stringValue(state, "screen");
  next.screen = screen ? *screen : "home";
  next.connected = boolValue(state, "connected", false);
  next.reconnecting = boolValue(state, "reconnecting", false);
  next.blocking = boolValue(state, "blocking", false);
  next.busy = boolValue(state, "busy", false);

  // Read before the preference is overwritten further down. It fills in when the reply names no
  // region or an empty one; "regionId" is consulted only when "selectedRegionId" is missing or not
  // text.
  std::optional<std::string> stored = d_.preferences.readString(hostkeys::kMenuBarSelectedRegionId);
  if (const std::string* id = stringValue(state, "selectedRegionId")) {
    next.selectedRegionId = *id;
  } else if (const std::string* regionId = stringValue(state, "regionId")) {
    next.selectedRegionId = *regionId;
  } else {
    next.selectedRegionId = stored.value_or("Auto");
  }
  if (next.selectedRegionId.empty()) next.selectedRegionId = stored.value_or("Auto");

  if (const std::string* label = stringValue(state, "selectedRegionLabel")) {
    next.selectedRegionLabel = *label;
  } else if (const std::string* regionLabel = stringValue(state, "regionLabel")) {
    next.selectedRegionLabel = *regionLabel;
  }
  if (next.selectedRegionLabel.empty()) next.selectedRegionLabel = "Auto";

  next.canConnect = boolValue(state, "canConnect", false);
  next.canDisconnect = boolValue(state, "canDisconnect", false);
  if (const std::string* reason = stringValue(state, "reason")) next.reason = *reason;
  client_ = std::move(next);

  // A reply without "pqEnabled" keeps the stored setting. The value has to be written back before
  // updatePqItem, which reads the preference and not this variable.
  bool pq = boolValue(state, "pqEnabled", d_.preferences.pqEnabled());
  // These copies are what the tunnel fallback uses once the client stops answering: the identifier
  // to connect with and the labels for the location line.
  d_.preferences.writeString(hostkeys::kMenuBarSelectedRegionId, client_.selectedRegionId);
  d_.preferences.writeString(hostkeys::kMenuBarSelectedRegionLabel, client_.selectedRegionLabel);
  d_.preferences.writeString(hostkeys::kLastRegionLabel, client_.selectedRegionLabel);
  d_.preferences.writeBool(hostkeys::kPqEnabled, pq);

  // During a region switch the client's passing states are not drawn and the reopening check is
  // skipped; the switching row is simply drawn again. The queued action below is tried in both
  // cases.
  if (regionSwitchInFlight_) {
    renderRegionSwitchPendingState();
  } else {
    menu_.locationLine = menutext::kLocationPrefix + client_.selectedRegionLabel;
    menu_.checkedRegionId = client_.selectedRegionId;
    updatePqItem();
    const MenuBarStatusRow row = menuBarRowFromClient(
        {client_.connected, client_.reconnecting, client_.blocking, client_.busy, client_.canDisconnect});
    menu_.iconConnected = row.iconConnected;
    menu_.statusLine = row.statusLine;
    menu_.connectTitle = row.connectTitle;
    // Unblock stays available whatever else the client refuses (no subscription, signed out).
    menu_.connectEnabled = client_.canConnect || client_.canDisconnect || client_.busy || clientBlocked() ||
                           client_.reason == "busy" || client_.reason == "login_required";
    render();
    // Passes the plain connected flag, so a reconnecting client also satisfies an expected
    // connect.
    maybeReopenMenuAfterActionCompletion(client_.connected, client_.busy);
  }
  tryExecutePendingActionFromState();
}

Task<MenuBarController::TunnelSnapshot> MenuBarController::fetchTunnelSnapshot() {
  DetailedStatus status = co_await d_.manager.statusDetailed();
  co_return TunnelSnapshot{status.statusRaw, status.runtimeConfigPresent, status.blocking};
}

Task<void> MenuBarController::refreshStatusFromTunnelSnapshot() {
  const TunnelSnapshot snapshot = co_await fetchTunnelSnapshot();
  // Prefers the label saved for the menu, then the last region label, then "Auto".
  std::string label = d_.preferences.readString(hostkeys::kMenuBarSelectedRegionLabel)
                          .value_or(d_.preferences.readString(hostkeys::kLastRegionLabel).value_or("Auto"));
  // Checked after the wait for the status, so a switch that began meanwhile is not overdrawn with
  // the old tunnel state.
  if (regionSwitchInFlight_) {
    renderRegionSwitchPendingState();
    co_return;
  }
  const MenuBarStatusRow row = menuBarRowFromTunnel(snapshot.status, snapshot.blocking);
  menu_.locationLine = menutext::kLocationPrefix + label;
  updatePqItem();
  menu_.iconConnected = row.iconConnected;
  menu_.statusLine = row.statusLine;
  menu_.connectTitle = row.connectTitle;
  // With no client to refuse, the item stays usable for every tunnel status.
  menu_.connectEnabled = true;
  render();
  maybeReopenMenuAfterActionCompletion(row.isConnected, row.isBusy);
}

// The title names what a click will do, so it is the opposite of the checkmark: when the setting
// is on, the item offers to turn it off.
void MenuBarController::updatePqItem() {
  bool on = d_.preferences.pqEnabled();
  menu_.pqChecked = on;
  menu_.pqTitle = on ? menutext::kPqOff : menutext::kPqOn;
}

void MenuBarController::beginRegionSwitchState(const std::string& targetId, const std::string& label) {
  regionSwitchInFlight_ = true;
  pendingRegionSwitchTargetId_ = targetId;
  pendingRegionSwitchTargetLabel_ = label;
  renderRegionSwitchPendingState();
}

// Drawn at the start of a switch and again by each refresh until endRegionSwitch. The connect item
// is disabled so that no toggle is started from it mid-switch. Without a recorded target, the
// stored region and its table label are used.
void MenuBarController::renderRegionSwitchPendingState() {
  std::string targetId = pendingRegionSwitchTargetId_.value_or(storedSelectedRegionId());
  std::string label = pendingRegionSwitchTargetLabel_.value_or(menuBarServerLabel(targetId));
  menu_.locationLine = menutext::kLocationPrefix + label;
  menu_.checkedRegionId = targetId;
  updatePqItem();
  menu_.iconConnected = false;
  menu_.statusLine = menutext::kSwitchingServer;
  menu_.connectTitle = menutext::kSecure;
  menu_.connectEnabled = false;
  render();
}

// Only clears the state and draws nothing. Both callers follow it with refreshAndReopen, which
// brings the ordinary row back.
void MenuBarController::endRegionSwitch() {
  regionSwitchInFlight_ = false;
  pendingRegionSwitchTargetId_.reset();
  pendingRegionSwitchTargetLabel_.reset();
}

// --- Actions ---

void MenuBarController::menuWillOpen() { refresh(); }

void MenuBarController::openApp() {
  if (d_.openApp) d_.openApp();
}

void MenuBarController::quitApp() {
  if (d_.quitApp) d_.quitApp();
}

// Takes the wish from the title as it was at the click, before the sync inside the steps can
// change it. A click on "Disconnect" stays a disconnect even if the fresh state already reads
// otherwise.
void MenuBarController::toggleConnect() {
  // Unblock is a disconnect: the client's (or the host's) stop is what lifts the block.
  startTask(toggleConnectSteps(menu_.connectTitle == menutext::kDisconnect ||
                               menu_.connectTitle == menutext::kUnblock));
}

// Syncs first so the choice rests on current state. Example: the wish is to disconnect, but the
// client now reports not connected, not busy, not blocking and canDisconnect false; neither inner
// case fits, so toggleUsingTunnelSnapshot(true) sends the disconnect anyway.
Task<void> MenuBarController::toggleConnectSteps(bool disconnectWish) {
  co_await syncFromClientState();
  if (!hasClientState_) {
    co_await toggleUsingTunnelSnapshot(disconnectWish);
    co_return;
  }
  std::string regionId = !client_.selectedRegionId.empty() ? client_.selectedRegionId : storedSelectedRegionId();
  if (disconnectWish || client_.connected || client_.canDisconnect || clientBlocked()) {
    // A blocked client gets the disconnect even when canDisconnect is false, but not while it is
    // busy; then the action is queued below.
    if (client_.canDisconnect || (clientBlocked() && !client_.busy)) {
      dispatchDisconnect();
    } else if (client_.busy) {
      expect(PostActionReopenExpectation::disconnected);
      enqueuePendingMenuAction(PendingDisconnect{});
    } else {
      co_await toggleUsingTunnelSnapshot(disconnectWish);
    }
    co_return;
  }
  if (client_.canConnect) {
    dispatchConnect(regionId);
  } else if (client_.busy) {
    enqueuePendingMenuAction(PendingConnect{regionId});
  } else if (client_.reason == "login_required" || client_.screen == "login") {
    openApp();
  } else {
    // The wish is known to be false here, so the tunnel's own status decides between connect and
    // disconnect.
    co_await toggleUsingTunnelSnapshot(false);
  }
}

Task<void> MenuBarController::toggleUsingTunnelSnapshot(bool disconnectWish) {
  const TunnelSnapshot snapshot = co_await fetchTunnelSnapshot();
  // Statuses 3 and 4 are the ones menuBarRowFromTunnel draws as connected and reconnecting.
  // Blocking also leads to a disconnect, since the stop lifts the block.
  const bool up = snapshot.status == 3 || snapshot.status == 4;
  if (up || snapshot.blocking || disconnectWish) {
    dispatchDisconnect();
  } else {
    dispatchConnect(storedSelectedRegionId());
  }
}

// A direct connect replaces whatever was queued, so an older action cannot run after it.
void MenuBarController::dispatchConnect(const std::string& regionId) {
  pending_.reset();
  pendingQueuedAt_.reset();
  // A retry timer already posted is not cancelled by this; when it fires it clears the flag again
  // and does one more refresh.
  pendingActionRetryScheduled_ = false;
  pendingActionInFlight_ = true;
  startTask(dispatchConnectSteps(regionId));
}

// Takes the identifier by value because the coroutine outlives the caller's reference. A "busy"
// answer moves the connect into the pending slot; another refusal only refreshes the menu.
Task<void> MenuBarController::dispatchConnectSteps(std::string regionId) {
  if (d_.bridge.appChannel()) {
    OkReason answer = co_await requestMenuBarConnect(regionId);
    pendingActionInFlight_ = false;
    if (answer.ok) {
      expect(PostActionReopenExpectation::connected);
    } else if (answer.reason == "busy") {
      enqueuePendingMenuAction(PendingConnect{regionId});
    }
    refresh();
    co_return;
  }
  connectUsingLastProvisionedConfig();
  refresh();
  pendingActionInFlight_ = false;
  // Set before the last refresh, so that the redraw can already meet the expectation.
  expect(PostActionReopenExpectation::connected);
  refresh();
}

void MenuBarController::dispatchDisconnect() {
  pending_.reset();
  pendingQueuedAt_.reset();
  pendingActionRetryScheduled_ = false;
  pendingActionInFlight_ = true;
  startTask(dispatchDisconnectSteps());
}

Task<void> MenuBarController::dispatchDisconnectSteps() {
  if (d_.bridge.appChannel()) {
    OkReason answer = co_await requestMenuBarDisconnect();
    pendingActionInFlight_ = false;
    if (answer.ok) {
      expect(PostActionReopenExpectation::disconnected);
      refresh();
    } else if (answer.reason == "busy") {
      // No refresh is needed here: the queued action's retry timer does one.
      expect(PostActionReopenExpectation::disconnected);
      enqueuePendingMenuAction(PendingDisconnect{});
    } else {
      refresh();
    }
    co_return;
  }
  d_.manager.stop();
  pendingActionInFlight_ = false;
  expect(PostActionReopenExpectation::disconnected);
  refresh();
}

// Reports ok when the client accepted or when the host started the tunnel itself. A refusal with a
// reason is respected and does not start the tunnel; "login_required" also opens the application.
// A missing or false "accepted" without a reason leads to the host's own connect.
Task<MenuBarController::OkReason> MenuBarController::requestMenuBarConnect(std::string regionId) {
  // Built outside the co_await: g++ 12 cannot hold an initializer list across a suspension.
  Value arguments = ValueMap{{"regionId", regionId}, {"fromMenuBar", true}, {"forceRefresh", true}};
  MenuActionResult answer = parseMenuActionResult(co_await invokeClient(d_.bridge, "menuBarConnect", std::move(arguments)));
  // Comparing the optional with true is deliberate in effect: an empty value is unequal, so an
  // undecided reply is not taken as accepted.
  if (answer.accepted == true) {
    refresh();
    co_return OkReason{true, std::nullopt};
  }
  if (answer.reason == "busy") co_return OkReason{false, answer.reason};
  if (answer.reason == "login_required") {
    openApp();
    co_return OkReason{false, answer.reason};
  }
  if (answer.reason) {
    refresh();
    co_return OkReason{false, answer.reason};
  }
  // Nobody decided (no client screen listening): the host connects alone.
  connectUsingLastProvisionedConfig();
  refresh();
  co_return OkReason{true, std::nullopt};
}

// Unlike a connect, a disconnect is not given up when the client refuses: only "busy" comes back
// as not ok, and any other refusal ends in the host's stop.
Task<MenuBarController::OkReason> MenuBarController::requestMenuBarDisconnect() {
  MenuActionResult answer = parseMenuActionResult(co_await invokeClient(d_.bridge, "menuBarDisconnect", Value()));
  if (answer.accepted == true) co_return OkReason{true, answer.reason};
  // A busy client finishes its flow first; the disconnect is queued behind it.
  if (answer.reason == "busy") co_return OkReason{false, answer.reason};
  // No client, the login screen, or a client whose stop left something behind: the host's own
  // stop always reaches the service and lifts a block, and the next refresh shows the outcome.
  d_.manager.stop();
  co_return OkReason{true, std::nullopt};
}

Task<MenuBarController::OkReason> MenuBarController::requestMenuBarSelectRegion(std::string regionId,
                                                                                bool reconnectIfConnected) {
  // There is no host-side substitute for a region change. This reason is not "busy", so
  // selectRegionSteps does not queue it, and the choice remains in the preferences selectRegion
  // wrote.
  if (!d_.bridge.appChannel()) co_return OkReason{false, std::string("channel_unavailable")};
  Value arguments = ValueMap{{"regionId", regionId}, {"reconnectIfConnected", reconnectIfConnected}};
  MenuActionResult answer = parseMenuActionResult(co_await invokeClient(d_.bridge, "menuBarSelectRegion", std::move(arguments)));
  co_return OkReason{answer.accepted == true, answer.reason};
}

// Without a stored, non-empty configuration there is nothing to start, so the application is
// opened instead. An empty TCP endpoint is treated as unset.
void MenuBarController::connectUsingLastProvisionedConfig() {
  std::optional<std::string> config = d_.preferences.readString(hostkeys::kLastWgQuickConfig);
  if (!config || config->empty()) {
    openApp();
    return;
  }
  std::optional<std::string> tcp = d_.preferences.readString(hostkeys::kLastTransportTcpEndpoint);
  if (tcp && tcp->empty()) tcp.reset();
  // The result is not waited for: the next refresh shows what the tunnel does.
  startTask(d_.manager.start(std::move(*config), std::move(tcp), killSwitchFrom(d_.preferences.lastKillSwitchEnabled())));
}

void MenuBarController::selectRegion(const std::string& regionId, bool reconnectIfConnected) {
  if (tornDown_) return;
  std::string label = menuBarServerLabel(regionId);
  // Decided before beginRegionSwitchState changes the status line and connect title, which this
  // check reads.
  bool switching = reconnectIfConnected && shouldTreatRegionSelectionAsConnectedSwitch();
  // Stored and drawn at once, so the menu shows the choice without waiting for the client; the
  // next client state then overwrites it with what the client reports.
  d_.preferences.writeString(hostkeys::kMenuBarSelectedRegionId, regionId);
  d_.preferences.writeString(hostkeys::kMenuBarSelectedRegionLabel, label);
  d_.preferences.writeString(hostkeys::kLastRegionLabel, label);
  menu_.locationLine = menutext::kLocationPrefix + label;
  menu_.checkedRegionId = regionId;
  render();
  if (switching) beginRegionSwitchState(regionId, label);
  startTask(selectRegionSteps(regionId, reconnectIfConnected));
}

Task<void> MenuBarController::selectRegionSteps(std::string regionId, bool reconnectIfConnected) {
  OkReason answer = co_await requestMenuBarSelectRegion(regionId, reconnectIfConnected);
  if (!answer.ok && answer.reason == "busy") {
    enqueuePendingMenuAction(PendingSelectRegion{regionId, reconnectIfConnected});
  }
  // Ends the switching row after a queued answer too; the queued selection is then sent from a
  // later client state.
  endRegionSwitch();
  refreshAndReopen();
}

bool MenuBarController::shouldTreatRegionSelectionAsConnectedSwitch() const {
  // Picking another region during a switch stays a switch, although the menu then shows neither a
  // connected status nor "Disconnect".
  if (regionSwitchInFlight_) return true;
  if (hasClientState_ && (client_.connected || client_.canDisconnect || client_.busy)) return true;
  // The menu's own texts cover the case where only the tunnel status is known. Connecting and
  // reconnecting count as connected here.
  return menu_.connectTitle == menutext::kDisconnect || menu_.statusLine == menutext::kConnected ||
         menu_.statusLine == menutext::kConnecting || menu_.statusLine == menutext::kReconnecting;
}

void MenuBarController::togglePq() {
  if (tornDown_) return;
  reopenMenuAfterAction(kReopenAfterToggle);
  // The setting is flipped and drawn locally first, then sent if there is a channel. Without one,
  // the stored preference alone carries the change.
  bool enabled = !d_.preferences.pqEnabled();
  d_.preferences.writeBool(hostkeys::kPqEnabled, enabled);
  updatePqItem();
  render();
  if (d_.bridge.appChannel()) startTask(setPqSteps(enabled));
}

Task<void> MenuBarController::setPqSteps(bool enabled) {
  Value arguments = ValueMap{{"enabled", enabled}};
  (void)co_await invokeClient(d_.bridge, "menuBarSetPqEnabled", std::move(arguments));
  // The reply itself is ignored; this refresh picks up the value the client reports.
  refresh();
}

// --- Pending action ---

void MenuBarController::enqueuePendingMenuAction(PendingMenuAction action) {
  // There is one slot: a new action replaces the old one and restarts the 8-second limit.
  pending_ = std::move(action);
  pendingQueuedAt_ = d_.loop.now();
  // If this stayed set, tryExecutePendingActionFromState would return early and the queued action
  // would wait until it expired.
  pendingActionInFlight_ = false;
  schedulePendingMenuActionRetry();
}

void MenuBarController::dropPendingMenuAction() {
  pending_.reset();
  pendingQueuedAt_.reset();
  pendingActionInFlight_ = false;
  pendingActionRetryScheduled_ = false;
}

// Allows one retry timer at a time. The timer does not send the action itself; it refreshes, and
// the client state that arrives leads to tryExecutePendingActionFromState. The flag is cleared
// before that refresh so the next retry can be scheduled.
void MenuBarController::schedulePendingMenuActionRetry() {
  if (!pending_ || pendingActionRetryScheduled_ || tornDown_) return;
  pendingActionRetryScheduled_ = true;
  scope_.postDelayed(kPendingActionRetryDelay, [this] {
    pendingActionRetryScheduled_ = false;
    refresh();
  });
}

void MenuBarController::tryExecutePendingActionFromState() {
  if (!pending_) return;
  // Age is checked first, even with a request under way. An action queued 8 s ago is still tried;
  // one older than that is dropped.
  if (pendingQueuedAt_ && d_.loop.now() - *pendingQueuedAt_ > kPendingActionTtl) {
    dropPendingMenuAction();
    return;
  }
  // Refreshes keep arriving while a request waits for its answer; this keeps them from sending the
  // same action twice.
  if (pendingActionInFlight_) return;
  if (client_.busy) {
    schedulePendingMenuActionRetry();
    return;
  }
  if (auto* connect = std::get_if<PendingConnect>(&*pending_)) {
    if (client_.canConnect) {
      pendingActionInFlight_ = true;
      // The request takes its own copy of the identifier, so clearing the pending slot later does
      // not affect it.
      startTask(finishPendingConnectOrDisconnect(requestMenuBarConnect(connect->regionId),
                                                 PostActionReopenExpectation::connected));
    } else if (client_.reason == "login_required") {
      dropPendingMenuAction();
      openApp();
    } else if (client_.reason == "subscription_required") {
      // Waiting would not help here, so the action is dropped; unlike the login case, no window is
      // opened.
      dropPendingMenuAction();
    } else {
      schedulePendingMenuActionRetry();
    }
  } else if (auto* select = std::get_if<PendingSelectRegion>(&*pending_)) {
    // Sent as soon as the client is not busy, with no look at canConnect or canDisconnect; the
    // client's answer decides.
    pendingActionInFlight_ = true;
    startTask(finishPendingSelectRegion(select->regionId, select->reconnectIfConnected));
  } else {
    // PendingDisconnect is the only alternative left. A block is enough to send it, even when the
    // client says it cannot disconnect.
    if (client_.canDisconnect || clientBlocked()) {
      pendingActionInFlight_ = true;
      startTask(finishPendingConnectOrDisconnect(requestMenuBarDisconnect(), PostActionReopenExpectation::disconnected));
    } else if (client_.reason == "login_required") {
      dropPendingMenuAction();
      openApp();
    } else {
      schedulePendingMenuActionRetry();
    }
  }
}

Task<void> MenuBarController::finishPendingConnectOrDisconnect(Task<OkReason> request,
                                                               PostActionReopenExpectation kind) {
  OkReason answer = co_await std::move(request);
  pendingActionInFlight_ = false;
  if (answer.ok) {
    dropPendingMenuAction();
    expect(kind);
    refresh();
  } else if (answer.reason == "busy") {
    // The queue time is left alone, so the limit runs from the first queueing and not from the
    // latest attempt. If the slot was emptied meanwhile, no retry is scheduled.
    schedulePendingMenuActionRetry();
  } else {
    dropPendingMenuAction();
  }
}

Task<void> MenuBarController::finishPendingSelectRegion(std::string regionId, bool reconnectIfConnected) {
  OkReason answer = co_await requestMenuBarSelectRegion(std::move(regionId), reconnectIfConnected);
  pendingActionInFlight_ = false;
  if (!answer.ok && answer.reason == "busy") {
    schedulePendingMenuActionRetry();
    co_return;
  }
  // Any answer other than "busy", accepted or refused, finishes the action.
  dropPendingMenuAction();
  endRegionSwitch();
  refreshAndReopen();
}

// --- Reopening the menu ---

void MenuBarController::expect(PostActionReopenExpectation expectation) {
  // A newer action overwrites the earlier expectation and restarts its 20-second limit.
  reopenExpectation_ = expectation;
  reopenQueuedAt_ = d_.loop.now();
}

// Called after each ordinary redraw. Example: a disconnect is expected and the state is still
// connected, so nothing happens; a later refresh reports not connected and not busy, and the menu
// opens 140 ms later. An expectation older than 20 s is dropped even if the state now matches.
void MenuBarController::maybeReopenMenuAfterActionCompletion(bool isConnected, bool isBusy) {
  if (reopenExpectation_ == PostActionReopenExpectation::none) return;
  if (reopenQueuedAt_ && d_.loop.now() - *reopenQueuedAt_ > kPostActionReopenTtl) {
    reopenExpectation_ = PostActionReopenExpectation::none;
    reopenQueuedAt_.reset();
    return;
  }
  if (isBusy) return;
  if ((reopenExpectation_ == PostActionReopenExpectation::connected && isConnected) ||
      (reopenExpectation_ == PostActionReopenExpectation::disconnected && !isConnected)) {
    // Cleared before reopening, so the refreshes that follow do not open the menu again for the
    // same action.
    reopenExpectation_ = PostActionReopenExpectation::none;
    reopenQueuedAt_.reset();
    reopenMenuAfterAction(kReopenAfterExpectedState);
  }
}

void MenuBarController::reopenMenuAfterAction(Duration delay) {
  if (tornDown_) return;
  scope_.postDelayed(delay, [this] {
    if (d_.view) d_.view->reopenMenu();
    // Posted only once the reopening has run, so the delays add up: with 140 ms before reopening,
    // this refresh starts about 220 ms after the call.
    scope_.postDelayed(kRefreshAfterReopen, [this] { refresh(); });
  });
}

}  // namespace brem
