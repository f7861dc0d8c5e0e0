#include "host/qt/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>

#include "client/ui/theme.h"

namespace brem {

MainWindow::MainWindow() {
  setWindowTitle("BREM VPN");
  // Larger desktop text needs the room: the window grows with the font, keeping its shape.
  const double scale = ui::fontScale();
  setFixedSize(static_cast<int>(std::lround(900 * scale)), static_cast<int>(std::lround(600 * scale)));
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
