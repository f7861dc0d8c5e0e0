#pragma once
// LoginView: the login screen drawn from a LoginController. A Panel (at most 560 wide, inner
// margin 22, outer margin 20) centred in the window holds, top to bottom: the header (logo and
// theme button), "Sign in", the introduction, the waiting box while a browser sign-in is
// awaited, the message line, and the "Login" and "Reset VPN profile" buttons (48 high, full
// width, disabled while busy). Every control is reachable with Tab and has an accessible name;
// the keyboard focus starts on "Login", and a button that loses it by being disabled while busy
// gets it back afterwards, so Return can press it again.
//
// The view owns its controller and starts it when constructed: showing the screen and
// starting the controller are the same moment.

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "client/app/login_controller.h"
#include "client/ui/theme.h"
#include "client/ui/widgets.h"

namespace brem::ui {

class LoginView final : public QWidget {
 public:
  LoginView(std::unique_ptr<LoginController> controller, std::function<void()> toggleTheme,
            QWidget* parent = nullptr);
  ~LoginView() override;

  void setTheme(const BremTheme& theme);
  [[nodiscard]] LoginController& controller() const { return *controller_; }

  // The widgets, for tests and screenshots.
  [[nodiscard]] BremButton* loginButton() const { return loginButton_; }
  [[nodiscard]] BremButton* resetButton() const { return resetButton_; }
  [[nodiscard]] TonalIconButton* themeButton() const { return themeButton_; }
  [[nodiscard]] QLabel* messageLine() const { return message_; }
  [[nodiscard]] QWidget* waitingBox() const { return waitingBox_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void render();
  void blockButtons(bool busy);

  std::unique_ptr<LoginController> controller_;
  LoginController::ListenerId listener_ = 0;
  BremTheme theme_ = BremTheme::darkTheme();
  Panel* panel_ = nullptr;
  TonalIconButton* themeButton_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* introduction_ = nullptr;
  QWidget* waitingBox_ = nullptr;
  QLabel* waitingText_ = nullptr;
  QLabel* message_ = nullptr;
  BremButton* loginButton_ = nullptr;
  BremButton* resetButton_ = nullptr;
  // While busy: the button that had the focus, and where disabling it sent the focus.
  QPointer<QWidget> focusBeforeBusy_;
  QPointer<QWidget> focusMovedTo_;
  bool blocked_ = false;
};

}  // namespace brem::ui
