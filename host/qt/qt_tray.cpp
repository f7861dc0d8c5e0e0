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

  tray_->setToolTip(QString::fromUtf8(menutext::kTitle));
  tray_->setContextMenu(menu_.get());
  render(initial);
  tray_->show();
}

QtTrayView::~QtTrayView() = default;

void QtTrayView::setToolTipSuffix(const QString& suffix) {
  tray_->setToolTip(QString::fromUtf8(menutext::kTitle) + suffix);
}

bool QtTrayView::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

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
  // A left click on the icon opens the same menu (many trays only send "activated").
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(), [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) reopenMenu();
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
  // The appearance is read on every redraw, so a theme change shows at the next refresh.
  bool dark = prefersDarkAppearance();
  if (drawnConnected_ != menu.iconConnected || drawnDark_ != dark) {
    tray_->setIcon(makeStatusTrayIcon(menu.iconConnected));
    drawnConnected_ = menu.iconConnected;
    drawnDark_ = dark;
  }
}

void QtTrayView::reopenMenu() {
  if (!tray_->isVisible()) return;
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
