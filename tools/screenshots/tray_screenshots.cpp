/*
 * Turns made-up client states into PNG pictures of the tray menu. Each ClientConnection becomes a
 * MenuBarMenu through the row mapping of the controller, and a fresh QtTrayView builds the real
 * QMenu from it, which is grabbed and painted below a strip holding the status icon. A failed
 * write makes the exit code 1 but does not stop the next picture.
 */
#include "tools/screenshots/tray_screenshots.h"

#include <QPainter>
#include <QPixmap>

#include <iostream>

#include "host/menubar/menu_bar_controller.h"
#include "host/qt/qt_tray.h"
#include "host/qt/status_icon.h"

namespace brem {

namespace {

constexpr int kPanelHeight = 28;
constexpr int kIconSize = 22;
constexpr int kMargin = 12;

// The menu the controller draws for a client that reports `client`, connected or selected in
// Frankfurt.
MenuBarMenu menuFor(const ClientConnection& client) {
  const MenuBarStatusRow row = menuBarRowFromClient(client);
  MenuBarMenu menu;
  menu.statusLine = row.statusLine;
  menu.connectTitle = row.connectTitle;
  menu.iconConnected = row.iconConnected;
  menu.locationLine = std::string(menutext::kLocationPrefix) + "Germany • Frankfurt";
  menu.checkedRegionId = "europe-west3";
  return menu;
}

// The menu is grabbed without being shown, so adjustSize() has to give it its final size first.
bool save(const MenuBarMenu& shown, const std::filesystem::path& file) {
  QtTrayView view;
  view.render(shown);
  QMenu* menu = view.menu();
  menu->adjustSize();
  const QPixmap drawnMenu = menu->grab();

  // A dark panel strip with the icon at its right end, the menu dropped below the icon.
  const int width = drawnMenu.width() + 2 * kMargin;
  QPixmap picture(width, kPanelHeight + drawnMenu.height() + kMargin);
  picture.fill(QColor(0x2B, 0x2D, 0x33));
  QPainter painter(&picture);
  painter.fillRect(QRect(0, 0, width, kPanelHeight), QColor(0x20, 0x20, 0x20));
  const QImage icon = makeStatusIcon(kIconSize, shown.iconConnected, /*prefersDark=*/true);
  // Sits kMargin from the right edge and centred in the strip: (28 - 22) / 2 leaves 3 pixels above
  // and below.
  painter.drawImage(QPoint(width - kMargin - kIconSize, (kPanelHeight - kIconSize) / 2), icon);
  painter.drawPixmap(kMargin, kPanelHeight, drawnMenu);
  painter.end();
  const bool ok = picture.save(QString::fromStdString(file.string()), "PNG");
  if (!ok) std::cerr << "could not write " << file << "\n";
  return ok;
}

}  // namespace

int renderTrayScreenshots(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  bool ok = true;
  ClientConnection blocked;
  blocked.blocking = true;
  // save() stands left of &&, so it runs even after an earlier failure.
  ok = save(menuFor(blocked), directory / "tray-blocked.png") && ok;
  ClientConnection reconnecting;
  reconnecting.connected = true;
  reconnecting.reconnecting = true;
  reconnecting.canDisconnect = true;
  ok = save(menuFor(reconnecting), directory / "tray-reconnecting.png") && ok;
  return ok ? 0 : 1;
}

}  // namespace brem
