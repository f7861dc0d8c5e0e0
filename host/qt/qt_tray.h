#pragma once
// QtTrayView: the menu-bar controller's view on Linux, a QSystemTrayIcon with its QMenu
// (shown as a StatusNotifierItem where the desktop offers one, else in an XEmbed tray).
//
// It draws the controller's MenuBarMenu and forwards clicks to the controller; it decides
// nothing. The controller owns it (through MenuBarView) and outlives nothing it calls.

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>
#include <vector>

#include "host/menubar/menu_bar_controller.h"

namespace brem {

class QtTrayView final : public MenuBarView {
 public:
  QtTrayView();
  ~QtTrayView() override;

  // Connects the menu's actions; called once, right after the controller is built.
  void attach(MenuBarController* controller);
  // Appended to the tooltip.
  void setToolTipSuffix(const QString& suffix);

  void render(const MenuBarMenu& menu) override;
  void reopenMenu() override;
  void remove() override;

  // For screenshots and tests: the menu as built.
  [[nodiscard]] QMenu* menu() const { return menu_.get(); }

  // Whether a tray exists on this desktop; without one the item is never seen.
  static bool trayAvailable();

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QAction* status_ = nullptr;
  QAction* location_ = nullptr;
  QAction* connect_ = nullptr;
  QAction* pq_ = nullptr;
  std::vector<QAction*> servers_;
  std::optional<bool> drawnConnected_;
  std::optional<bool> drawnDark_;
};

// A controller with its Qt tray, ready to hand to the application delegate.
enum class TunnelKind { real, simulated };
std::unique_ptr<MenuBarController> makeTrayMenuBar(MenuBarController::Dependencies deps, TunnelKind tunnel);

}  // namespace brem
