#include "host/qt/status_icon.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace brem {

namespace {

// Halves away from zero, as the icon's geometry is specified.
int nearest(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

QImage makeStatusIcon(int size, bool connected, bool prefersDark) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);

  QFont font = QGuiApplication::font();
  font.setBold(true);
  font.setPixelSize(std::max(9, nearest(0.58 * size)));
  painter.setFont(font);
  painter.setPen(prefersDark ? QColor(0xF5, 0xF5, 0xF7) : QColor(0x1D, 0x1D, 0x1F));
  QFontMetricsF metrics(font);
  const QString letter = QStringLiteral("B");
  QRectF bounds = metrics.tightBoundingRect(letter);
  // Centred on the letter's ink, then one pixel lower, as the product's icon has always sat.
  double x = nearest((size - bounds.width()) * 0.5) - bounds.left();
  double y = nearest((size - bounds.height()) * 0.5) + 1 - bounds.top();
  painter.drawText(QPointF(x, y), letter);

  if (connected) {
    int radius = std::max(2, nearest(0.13 * size));
    int origin = nearest(size * 0.5 - radius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFF, 0x3B, 0x30));
    painter.drawEllipse(QRect(origin, origin, 2 * radius, 2 * radius));
  }
  return image;
}

bool prefersDarkAppearance() {
  QPalette palette = QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QIcon makeStatusTrayIcon(bool connected) {
  bool dark = prefersDarkAppearance();
  QIcon icon;
  for (int size : {16, 18, 22, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(makeStatusIcon(size, connected, dark)));
  return icon;
}

}  // namespace brem
