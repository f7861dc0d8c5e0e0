// The tray's status icon, drawn offscreen.
#include "host/qt/status_icon.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include "tests/support/qt_application.h"

namespace brem {
namespace {

struct Ink {
  int red = 0;    // strongly red pixels
  int letter = 0; // opaque pixels that are not red
  QRect letterBox;
};

Ink inkOf(const QImage& image) {
  Ink ink;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (c.alpha() < 128) continue;
      if (c.red() > 200 && c.green() < 120 && c.blue() < 120) {
        ++ink.red;
      } else {
        ++ink.letter;
        ink.letterBox |= QRect(x, y, 1, 1);
      }
    }
  }
  return ink;
}

TEST(StatusIcon, BoldInitialCentredWithARedDotOnlyWhenConnected) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::ScopedApplication<QGuiApplication> app;

  for (int size : {18, 22, 32, 64}) {
    QImage down = makeStatusIcon(size, false, false);
    ASSERT_EQ(down.size(), QSize(size, size));
    Ink plain = inkOf(down);
    EXPECT_EQ(plain.red, 0) << size;
    EXPECT_GT(plain.letter, 0) << size;
    // The letter's ink is centred within a pixel or two (one lower by design).
    QPoint centre = plain.letterBox.center();
    EXPECT_LE(std::abs(centre.x() - size / 2), 2) << size;
    EXPECT_LE(std::abs(centre.y() - size / 2), 2) << size;

    QImage up = makeStatusIcon(size, true, false);
    Ink dotted = inkOf(up);
    EXPECT_GT(dotted.red, 0) << size;
    EXPECT_EQ(up.pixelColor(size / 2, size / 2), QColor(0xFF, 0x3B, 0x30)) << size;
  }
  // At 18 pixels the dot has radius 2 and covers 7..11 on both axes.
  QImage up = makeStatusIcon(18, true, false);
  EXPECT_EQ(up.pixelColor(6, 9).red() > 200 && up.pixelColor(6, 9).green() < 120, false);
  EXPECT_EQ(up.pixelColor(8, 9), QColor(0xFF, 0x3B, 0x30));
  EXPECT_EQ(up.pixelColor(9, 11).alpha() < 255 || up.pixelColor(9, 12).red() < 200, true);

  // Light letters on a dark panel, dark letters on a light one.
  auto letterLightness = [](const QImage& image) {
    int best = -1;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y).alpha() == 255) best = std::max(best, image.pixelColor(x, y).lightness());
    return best;
  };
  EXPECT_GT(letterLightness(makeStatusIcon(32, false, true)), 200);
  EXPECT_LT(letterLightness(makeStatusIcon(32, false, false)), 60);
}

}  // namespace
}  // namespace brem
