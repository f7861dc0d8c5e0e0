#include "host/qt/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace brem {

MainWindow::MainWindow() {
  setWindowTitle("BREM VPN");
  setFixedSize(900, 600);
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  // The splash colour, so the first frame is never a white flash before the client draws.
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(0x07, 0x0A, 0x12));
  setPalette(palette);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  centreOnScreen();
}

void MainWindow::setContent(QWidget* content) { layout()->addWidget(content); }

void MainWindow::centreOnScreen() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect available = screen->availableGeometry();
    move(available.center() - rect().center());
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing leaves the application (and any tunnel) running; quitting is a separate action.
  hide();
  event->ignore();
}

}  // namespace brem
