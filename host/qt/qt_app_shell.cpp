#include "host/qt/qt_app_shell.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

namespace brem {

namespace {

// The tray item arrives with the menu bar; until then creating it does nothing visible.
class PendingMenuBar final : public MenuBarItem {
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

std::unique_ptr<MenuBarItem> QtAppShell::createMenuBar() { return std::make_unique<PendingMenuBar>(); }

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
  window_.setWindowFlag(Qt::Tool, policy == ActivationPolicy::accessory);
  if (visible) window_.show();
}

void QtAppShell::setMenuBarVisible(bool visible) {
  if (delegate_) delegate_->setMenuBarVisible(visible);
}

}  // namespace brem
