#pragma once
// The home screen's settings: the client's own (post-quantum, TCP mode, kill switch, autoconnect,
// kept in the settings store) and the host's mirrored preferences (Dock, menu bar, launch at
// login, kept by the host and changed over the app channel).
//
// Each setter changes the state and notifies first, then stores or tells the host. Store
// failures are silent: the switch shows the choice for this run. A refused host setting keeps
// the switch as the user set it and shows the failure as the screen's message. Free coroutines
// over the context (home_context.h explains their lifetime).

#include <optional>
#include <string>

#include "client/app/home_context.h"

namespace brem {

namespace home_text {
// Worded for this desktop: the "Dock" setting is the taskbar entry, the "Menu Bar" one the tray icon.
inline constexpr const char* kKeepDockOrMenuBar =
    "Keep either the taskbar entry or the tray icon enabled so you can reopen BREM VPN.";
}  // namespace home_text

// The client's settings from the store, with defaults (post-quantum off, TCP off, kill switch on,
// autoconnect off). A stored value of the wrong type keeps every default and writes nothing.
// Missing values (except TCP mode) are written back, then the host is told the post-quantum
// setting.
Task<void> loadPrefs(HomeContext& home);
// The host's "getPreferences": each of the three switches is on only for an exact `true`.
Task<void> loadNativePrefs(HomeContext& home);

Task<void> setPqEnabled(HomeContext& home, bool enabled);
Task<void> setTcpMode(HomeContext& home, bool enabled);
Task<void> setKillSwitchEnabled(HomeContext& home, bool enabled);
Task<void> setAutoConnectEnabled(HomeContext& home, bool enabled);
// The settings switch: a running tunnel goes first (the choice applies to the next one), then
// the choice is applied; turning the switch off while it blocks (no tunnel up) also lifts the
// block at once with the disconnect's "stop".
Task<void> applyKillSwitchChoice(HomeContext& home, bool enabled);
// Dock and menu bar are never both off: hiding the Dock icon with the menu-bar item off brings
// the item back; hiding the item with the Dock icon off is refused with kKeepDockOrMenuBar.
Task<void> setShowInDock(HomeContext& home, bool show);
Task<void> setShowInMenuBar(HomeContext& home, bool show);
Task<void> setLaunchAtLogin(HomeContext& home, bool enabled);

// The selected region survives restarts: `restoreSelectedRegion` selects the remembered one and
// returns it (nothing when none is stored, or a non-text value), `rememberSelectedRegion`
// stores the current one in the background (a failed write is silent, like the other settings).
std::optional<std::string> restoreSelectedRegion(HomeContext& home);
void rememberSelectedRegion(HomeContext& home);
// A restored region the service does not offer now (not listed, or listed offline) gives way to
// Auto for this run, unless something chose another region meanwhile or the list could not be
// read; the remembered choice
// stays stored for when it is offered again.
void dropUnofferedRegion(HomeContext& home, const std::string& restored);

// A one-entry argument map (built outside coroutines: GCC 12 mishandles a braced map with a
// string literal inside a co_await expression).
[[nodiscard]] Value boolArgument(const char* key, bool value);

}  // namespace brem
