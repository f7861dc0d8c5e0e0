#include "host/qt/qt_tray.h"

#include <QCursor>
#include <QGuiApplication>

#include "host/qt/status_icon.h"

namespace brem {

namespace {

QAction* disabledLine(QMenu& menu, const char* text) {
  QAction* action = menu.addAction(QString::fromUtf8(text));
  action->setEnabled(false);
  return action;
}

}  // namespace

QtTrayView::QtTrayView() : menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
  MenuBarMenu initial;
  disabledLine(*menu_, menutext::kTitle);
  status_ = disabledLine(*menu_, initial.statusLine.c_str());
  location_ = disabledLine(*menu_, initial.locationLine.c_str());
  menu_->addSeparator();
  connect_ = menu_->addAction(QString::fromUtf8(initial.connectTitle));
  menu_->addSeparator();
  disabledLine(*menu_, menutext::kServersHeader);
  for (const MenuBarServer& server : kMenuBarServers) {
    QAction* row = menu_->addAction(QString::fromUtf8(server.menuTitle));
    row->setCheckable(true);
    row->setData(QString::fromUtf8(server.regionId));
    servers_.push_back(row);
  }
  menu_->addSeparator();
  pq_ = menu_->addAction(QString::fromUtf8(initial.pqTitle));
  pq_->setCheckable(true);
  menu_->addSeparator();
  QAction* open = menu_->addAction(QString::fromUtf8(menutext::kOpenApp));
  QAction* quit = menu_->addAction(QString::fromUtf8(menutext::kQuit));
  quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  open->setObjectName(QStringLiteral("open"));
  quit->setObjectName(QStringLiteral("quit"));

  tray_->setContextMenu(menu_.get());
  render(initial);
  tray_->show();
}

QtTrayView::~QtTrayView() = default;

void QtTrayView::setToolTipSuffix(const QString& suffix) {
  toolTipSuffix_ = suffix;
  updateToolTip(status_->text().toStdString());
}

// The name and the state, so that hovering the icon answers "am I protected?" without opening
// the menu; a StatusNotifierItem's desktop shows this as the item's tooltip title.
void QtTrayView::updateToolTip(const std::string& statusLine) {
  QString text = QString::fromUtf8(menutext::kTitle) + toolTipSuffix_ + QStringLiteral(" — ") +
                 QString::fromStdString(statusLine);
  if (text == drawnToolTip_) return;
  tray_->setToolTip(text);
  drawnToolTip_ = text;
}

bool QtTrayView::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

// Qt hands the menu to the D-Bus tray as a platform menu only when it exports it; an XEmbed
// tray leaves the QMenu without one.
bool QtTrayView::desktopDrawsMenu() const { return menu_->platformMenu() != nullptr; }

void QtTrayView::attach(MenuBarController* controller) {
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [controller] { controller->menuWillOpen(); });
  QObject::connect(connect_, &QAction::triggered, menu_.get(), [controller] { controller->toggleConnect(); });
  QObject::connect(pq_, &QAction::triggered, menu_.get(), [controller] { controller->togglePq(); });
  for (QAction* row : servers_) {
    QObject::connect(row, &QAction::triggered, menu_.get(), [controller, row] {
      controller->selectServer(row->data().toString().toStdString());
    });
  }
  for (QAction* action : menu_->actions()) {
    if (action->objectName() == QLatin1String("open")) {
      QObject::connect(action, &QAction::triggered, menu_.get(), [controller] { controller->openApp(); });
    } else if (action->objectName() == QLatin1String("quit")) {
      QObject::connect(action, &QAction::triggered, menu_.get(), [controller] { controller->quitApp(); });
    }
  }
  // A left click: in an XEmbed tray it opens the same menu (many trays only send "activated");
  // a StatusNotifierItem's desktop shows the menu itself on a right click and sends Activate for
  // the left one, where a free-standing popup of ours would land away from the panel (and on
  // Wayland nowhere at all), so the window comes up instead.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                   [this, controller](QSystemTrayIcon::ActivationReason reason) {
                     if (reason != QSystemTrayIcon::Trigger) return;
                     if (desktopDrawsMenu()) {
                       controller->openApp();
                     } else {
                       reopenMenu();
                     }
                   });
}

void QtTrayView::render(const MenuBarMenu& menu) {
  status_->setText(QString::fromStdString(menu.statusLine));
  location_->setText(QString::fromStdString(menu.locationLine));
  connect_->setText(QString::fromStdString(menu.connectTitle));
  connect_->setEnabled(menu.connectEnabled);
  pq_->setText(QString::fromStdString(menu.pqTitle));
  pq_->setChecked(menu.pqChecked);
  for (QAction* row : servers_) row->setChecked(row->data().toString().toStdString() == menu.checkedRegionId);
  updateToolTip(menu.statusLine);
  // The appearance is read on every redraw, so a theme change shows at the next refresh.
  bool dark = prefersDarkAppearance();
  if (drawnConnected_ != menu.iconConnected || drawnDark_ != dark) {
    tray_->setIcon(makeStatusTrayIcon(menu.iconConnected));
    drawnConnected_ = menu.iconConnected;
    drawnDark_ = dark;
  }
}

void QtTrayView::reopenMenu() {
  // The desktop's menu is live (it follows the exported layout while open) and only the
  // desktop may open it.
  if (!tray_->isVisible() || desktopDrawsMenu()) return;
  QRect area = tray_->geometry();
  menu_->popup(area.isValid() ? area.bottomLeft() : QCursor::pos());
}

void QtTrayView::remove() {
  tray_->hide();
  tray_->setContextMenu(nullptr);
}

std::unique_ptr<MenuBarController> makeTrayMenuBar(MenuBarController::Dependencies deps, TunnelKind tunnel) {
  auto view = std::make_unique<QtTrayView>();
  // Nobody should take a simulated tunnel for a real one.
  if (tunnel == TunnelKind::simulated) view->setToolTipSuffix(QStringLiteral(" (simulated tunnel)"));
  QtTrayView* raw = view.get();
  deps.view = std::move(view);
  auto controller = std::make_unique<MenuBarController>(std::move(deps));
  raw->attach(controller.get());
  return controller;
}

}  // namespace brem
