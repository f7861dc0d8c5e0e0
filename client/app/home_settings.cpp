/*
 * Keeps the home screen's settings in step across three places: the state the view draws, the
 * client's key-value store and the host behind the app channel. The setters change the state and
 * notify before they wait for anything, so the view shows the choice at once and a later failure
 * does not roll it back. A failed store write is swallowed, while a refused dock, menu bar or
 * login setting becomes the screen's message. The remembered region is restored first and checked
 * against the service's list after a refresh.
 */
#include "client/app/home_settings.h"

#include <exception>
#include <optional>

#include "client/app/connect_flow.h"
#include "client/core/app_storage.h"
#include "runtime/errors.h"

namespace brem {
namespace {

// An absent key, a value that is not a boolean and a plain false all give false.
bool isExactlyTrue(const ValueMap& map, const char* key) {
  const Value* value = map.find(key);
  return value && value->asBool() && *value->asBool();
}

// Owns the store and the key by value, so the write does not depend on the context while it waits.
Task<void> storeQuietly(std::shared_ptr<KeyValueStore> store, std::string key, bool value) {
  try {
    co_await store->setBool(key, value);
  } catch (const std::exception&) {
  }
}

// Sends one boolean host setting on the app channel; a failure becomes the screen's message.
Task<bool> sendHostSetting(HomeContext& home, std::string method, std::string key, bool value) {
  // Stays null on success, so it doubles as the outcome; catching everything means no exception
  // from the call reaches the setters.
  std::exception_ptr failure;
  try {
    co_await home.app.invokeMethod(method, boolArgument(key.c_str(), value));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  home.state.message = plainMessageOf(failure);
  home.notify();
  co_return false;
}

Task<void> storeTextQuietly(std::shared_ptr<KeyValueStore> store, std::string key, std::string value) {
  try {
    co_await store->setString(key, std::move(value));
  } catch (const std::exception&) {
  }
}

}  // namespace

// Returns the stored id even when it is already selected, because dropUnofferedRegion later needs
// it to tell the restored choice from a newer one.
std::optional<std::string> restoreSelectedRegion(HomeContext& home) {
  std::optional<std::string> stored;
  try {
    stored = home.store->getString(keys::kSelectedRegionId);
  } catch (const TypeError&) {
    return std::nullopt;
  }
  if (!stored || stored->empty()) return std::nullopt;
  if (*stored != home.state.selectedRegionId) {
    home.state.selectedRegionId = *stored;
    home.notify();
  }
  return stored;
}

void rememberSelectedRegion(HomeContext& home) {
  // Owns its store, not the context: the write lands even when the screen goes first.
  spawn(home.loop, storeTextQuietly(home.store, keys::kSelectedRegionId, home.state.selectedRegionId));
}

void dropUnofferedRegion(HomeContext& home, const std::string& restored) {
  const std::string& selected = home.state.selectedRegionId;
  // An empty list means the service's list could not be read (the catalogue is shown): keep it.
  if (selected == kAutoRegion || selected != restored || home.state.regions.empty()) return;
  // An offline region counts as not offered, and so does an entry without "online". With "a"
  // restored and still selected, a list holding only "b", or "a" with online false, falls through
  // to Auto; had the user picked "b" meanwhile, the check above would already have returned.
  for (const Json& entry : home.state.regions) {
    if (entry.is_object() && entry.value("region", "") == selected && entry.value("online", false) == true) return;
  }
  // Only the state changes; the stored id stays, so the next start tries that region again.
  home.state.selectedRegionId = kAutoRegion;
  home.notify();
}

Value boolArgument(const char* key, bool value) {
  ValueMap map;
  map.set(key, Value(value));
  return Value(std::move(map));
}

Task<void> loadPrefs(HomeContext& home) {
  std::shared_ptr<KeyValueStore> store = home.store;
  std::optional<bool> pq;
  std::optional<bool> tcp;
  std::optional<bool> killSwitch;
  std::optional<bool> autoConnect;
  // All four are read before any is applied, so one failing read leaves the state untouched and
  // sends the host nothing.
  try {
    pq = store->getBool(keys::kPqEnabled);
    tcp = store->getBool(keys::kTcpMode);
    killSwitch = store->getBool(keys::kKillSwitchEnabled);
    autoConnect = store->getBool(keys::kAutoConnectEnabled);
  } catch (const std::exception&) {
    co_return;
  }
  home.state.pqEnabled = pq.value_or(false);
  home.state.tcpMode = tcp.value_or(false);
  home.state.killSwitchEnabled = killSwitch.value_or(true);
  home.state.autoConnectEnabled = autoConnect.value_or(false);
  home.notify();

  // Defaults are written so later readers see what this start assumed; TCP mode is not.
  bool stored = true;
  // The first failed write skips the remaining ones and also the host call below.
  try {
    if (!pq) co_await store->setBool(keys::kPqEnabled, false);
    if (!killSwitch) co_await store->setBool(keys::kKillSwitchEnabled, true);
    if (!autoConnect) co_await store->setBool(keys::kAutoConnectEnabled, false);
  } catch (const std::exception&) {
    stored = false;
  }
  if (!stored) co_return;
  try {
    // Sends the state's value, not `pq`, so a switch flipped during the writes above is not undone
    // on the host.
    co_await home.app.invokeMethod("setPqEnabled", boolArgument("enabled", home.state.pqEnabled));
  } catch (const std::exception&) {
  }
}

Task<void> loadNativePrefs(HomeContext& home) {
  Value answer;
  try {
    answer = co_await home.app.invokeMethod("getPreferences");
  } catch (const std::exception&) {
    co_return;
  }
  const ValueMap* preferences = answer.asMap();
  if (!preferences) co_return;
  // Once the host answers with a map, a missing key switches its flag off; a failed call or
  // another kind of answer keeps the flags as they were.
  home.state.showInDock = isExactlyTrue(*preferences, "showInDock");
  home.state.showInMenuBar = isExactlyTrue(*preferences, "showInMenuBar");
  home.state.launchAtLogin = isExactlyTrue(*preferences, "launchAtLogin");
  // A host that does not say keeps the tray assumed.
  const Value* tray = preferences->find("trayAvailable");
  home.state.trayAvailable = !(tray && tray->asBool() && !*tray->asBool());
  home.notify();
}

Task<void> setPqEnabled(HomeContext& home, bool enabled) {
  home.state.pqEnabled = enabled;
  home.notify();
  try {
    co_await home.store->setBool(keys::kPqEnabled, enabled);
  } catch (const std::exception&) {
    co_return;  // the host keeps the old value, matching what the next start will read
  }
  try {
    co_await home.app.invokeMethod("setPqEnabled", boolArgument("enabled", enabled));
  } catch (const std::exception&) {
  }
}

// Not a coroutine: the state changes during the call itself, and the returned task covers only the
// store write.
Task<void> setTcpMode(HomeContext& home, bool enabled) {
  home.state.tcpMode = enabled;
  home.notify();
  return storeQuietly(home.store, keys::kTcpMode, enabled);
}

Task<void> setKillSwitchEnabled(HomeContext& home, bool enabled) {
  home.state.killSwitchEnabled = enabled;
  home.notify();
  return storeQuietly(home.store, keys::kKillSwitchEnabled, enabled);
}

// The state is read afresh after each wait. Turned off while blocking with no tunnel up, it skips
// the first disconnect, stores false, then disconnects to lift the block; if the first disconnect
// leaves the tunnel connected, the last step is skipped.
Task<void> applyKillSwitchChoice(HomeContext& home, bool enabled) {
  if (home.state.connected) co_await disconnectWireGuard(home);
  co_await setKillSwitchEnabled(home, enabled);
  // The block is the kill switch's own doing: whoever turns it off must not be left without the
  // internet until a connect that may never come.
  if (!enabled && home.state.blocking && !home.state.connected) co_await disconnectWireGuard(home);
}

Task<void> setAutoConnectEnabled(HomeContext& home, bool enabled) {
  home.state.autoConnectEnabled = enabled;
  home.notify();
  return storeQuietly(home.store, keys::kAutoConnectEnabled, enabled);
}

Task<void> setShowInMenuBar(HomeContext& home, bool show) {
  // Hiding both the dock icon and the menu bar item would leave neither to reach the app by, so
  // the request ends here with the state and the host unchanged.
  if (!show && !home.state.showInDock) {
    home.state.message = home_text::kKeepDockOrMenuBar;
    home.notify();
    co_return;
  }
  home.state.showInMenuBar = show;
  home.notify();
  co_await sendHostSetting(home, "setShowInMenuBar", "show", show);
}

Task<void> setShowInDock(HomeContext& home, bool show) {
  // Worked out before the state changes. With show false and the menu bar item hidden, the state
  // becomes dock off and menu bar on, and the host gets setShowInDock false, then setShowInMenuBar
  // true.
  const bool menuBarSwitchedOn = !show && !home.state.showInMenuBar;
  home.state.showInDock = show;
  if (menuBarSwitchedOn) home.state.showInMenuBar = true;
  home.notify();
  const bool sent = co_await sendHostSetting(home, "setShowInDock", "show", show);
  // Sent only after the dock change went through, since the menu bar item is needed only to
  // replace the dock icon.
  if (sent && menuBarSwitchedOn) co_await sendHostSetting(home, "setShowInMenuBar", "show", true);
}

// Not written to the client's store: the host keeps this setting, and loadNativePrefs reads it
// back.
Task<void> setLaunchAtLogin(HomeContext& home, bool enabled) {
  home.state.launchAtLogin = enabled;
  home.notify();
  co_await sendHostSetting(home, "setLaunchAtLogin", "enabled", enabled);
}

}  // namespace brem
