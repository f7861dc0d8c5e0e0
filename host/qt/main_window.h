#pragma once
// MainWindow: the application's one window — fixed 900×600, titled "BREM VPN", centred, not
// resizable — hosting the client's root view, which draws every screen itself.
//
// Closing the window hides it; the application and the tunnel keep running.

#include <QWidget>

namespace brem {

class MainWindow final : public QWidget {
 public:
  MainWindow();

  // Puts the client's root widget into the window (not owned).
  void setContent(QWidget* content);
  void centreOnScreen();

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace brem
