#include "host/qt/qt_app_shell.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include "host/qt/qt_tray.h"
#include "runtime/diagnostics.h"

namespace brem {

namespace {

// Without a factory (or a tray) nothing is shown, but the delegate still holds an item.
class NoMenuBar final : public MenuBarItem {
 public:
  void teardown() override {}
};

}  // namespace

Future<AppShell::InstallAlertChoice> QtAppShell::showInstallAlert(const std::string& message,
                                                                   const std::string& informative) {
  // Window-modal but not exec(): the answer arrives through `finished`, so no event loop runs
  // nested inside the launch sequence.
  auto* box = new QMessageBox(&window_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setText(QString::fromStdString(message));
  box->setInformativeText(QString::fromStdString(informative));
  box->addButton("Quit", QMessageBox::RejectRole);
  QPushButton* open = box->addButton("Open Applications Folder", QMessageBox::AcceptRole);
  Completer<InstallAlertChoice> answer(loop_);
  QObject::connect(box, &QMessageBox::finished, box, [box, open, answer](int) {
    answer.complete(box->clickedButton() == open ? InstallAlertChoice::openApplicationsFolder : InstallAlertChoice::quit);
  });
  box->open();
  return answer.future();
}

void QtAppShell::terminate(int exitCode) { QApplication::exit(exitCode); }

std::unique_ptr<MenuBarItem> QtAppShell::createMenuBar() {
  if (!menuBarFactory_) return std::make_unique<NoMenuBar>();
  return menuBarFactory_();
}

bool QtAppShell::trayAvailable() const { return QtTrayView::trayAvailable(); }

void QtAppShell::showAndFocusWindow() {
  window_.show();
  window_.raise();
  window_.activateWindow();
}

void QtAppShell::startWindowDrag() {
  if (QWindow* handle = window_.windowHandle()) handle->startSystemMove();
}

void QtAppShell::setActivationPolicy(ActivationPolicy policy) {
  // Linux has no dock policy: "accessory" keeps the window out of the taskbar and switcher by
  // making it a tool window; "regular" is an ordinary top-level window.
  bool visible = window_.isVisible();
  if (policy == ActivationPolicy::accessory && !trayAvailable()) {
    // Without a tray the taskbar entry is the only way back to the application.
    diagnostic("no system tray: keeping the taskbar entry");
    policy = ActivationPolicy::regular;
  }
  window_.setWindowFlag(Qt::Tool, policy == ActivationPolicy::accessory);
  if (visible) window_.show();
}

void QtAppShell::setMenuBarVisible(bool visible) {
  if (delegate_) delegate_->setMenuBarVisible(visible);
}

}  // namespace brem
