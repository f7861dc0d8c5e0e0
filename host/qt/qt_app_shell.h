#pragma once
// QtAppShell: the application-level actions of the host program, on Qt Widgets.

#include <functional>

#include "host/app/app_delegate.h"
#include "host/qt/main_window.h"

namespace brem {

class QtAppShell final : public AppShell {
 public:
  QtAppShell(EventLoop& loop, MainWindow& window) : loop_(loop), window_(window) {}

  // The delegate receives "setShowInMenuBar" through this shell.
  void setDelegate(AppDelegate* delegate) { delegate_ = delegate; }
  // Builds the tray item when the delegate asks for one.
  void setMenuBarFactory(std::function<std::unique_ptr<MenuBarItem>()> factory) { menuBarFactory_ = std::move(factory); }

  Future<InstallAlertChoice> showInstallAlert(const std::string& message, const std::string& informative) override;
  void terminate(int exitCode) override;
  std::unique_ptr<MenuBarItem> createMenuBar() override;
  [[nodiscard]] bool trayAvailable() const override;

  void minimizeWindow() override { window_.showMinimized(); }
  void closeWindow() override { window_.close(); }
  void showAndFocusWindow() override;
  void startWindowDrag() override;
  void setActivationPolicy(ActivationPolicy policy) override;
  void setMenuBarVisible(bool visible) override;

 private:
  EventLoop& loop_;
  MainWindow& window_;
  AppDelegate* delegate_ = nullptr;
  std::function<std::unique_ptr<MenuBarItem>()> menuBarFactory_;
};

}  // namespace brem
