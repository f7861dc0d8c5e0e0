#pragma once
// QtTrayView: the menu-bar controller's view on Linux, a QSystemTrayIcon with its QMenu
// (shown as a StatusNotifierItem where the desktop offers one, else in an XEmbed tray).
//
// As a StatusNotifierItem (KDE, GNOME with the AppIndicator extension, XFCE, Wayland desktops)
// the desktop draws the menu from what Qt exports over D-Bus: the program can neither pop it up
// nor place anything next to the icon, so a left click (Activate) opens the window and the
// reopening after an action is left to the desktop's live menu. In an XEmbed tray the program
// draws the menu itself and a left click opens it, as a right click does.
//
// It draws the controller's MenuBarMenu and forwards clicks to the controller; it decides
// nothing. The controller owns it (through MenuBarView) and outlives nothing it calls.

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/menubar/menu_bar_controller.h"

namespace brem {

class QtTrayView final : public MenuBarView {
 public:
  QtTrayView();
  ~QtTrayView() override;

  // Connects the menu's actions; called once, right after the controller is built.
  void attach(MenuBarController* controller);
  // Appended to the name in the tooltip, before the status.
  void setToolTipSuffix(const QString& suffix);

  void render(const MenuBarMenu& menu) override;
  void reopenMenu() override;
  void remove() override;

  // For screenshots and tests: the menu as built.
  [[nodiscard]] QMenu* menu() const { return menu_.get(); }

  // Whether a tray exists on this desktop; without one the item is never seen.
  static bool trayAvailable();
  // Whether the desktop draws the menu (StatusNotifierItem with an exported menu) rather
  // than this program (XEmbed).
  [[nodiscard]] bool desktopDrawsMenu() const;

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QAction* status_ = nullptr;
  QAction* location_ = nullptr;
  QAction* connect_ = nullptr;
  QAction* pq_ = nullptr;
  std::vector<QAction*> servers_;
  QString toolTipSuffix_;
  QString drawnToolTip_;
  std::optional<bool> drawnConnected_;
  std::optional<bool> drawnDark_;

  void updateToolTip(const std::string& statusLine);
};

// A controller with its Qt tray, ready to hand to the application delegate.
enum class TunnelKind { real, simulated };
std::unique_ptr<MenuBarController> makeTrayMenuBar(MenuBarController::Dependencies deps, TunnelKind tunnel);

}  // namespace brem
