// The globe when the build or the installation has no map: it still draws a sphere, with no
// map pixels and no crash, whether the map is absent or failed to decode.
#include "client/ui/globe_panel.h"
#include "tests/support/qt_application.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace brem::ui {
namespace {

QImage draw(const QPixmap* texture) {
  QImage image(120, 120, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  GlobeFrame frame;
  frame.texture = texture;
  paintGlobe(painter, 120, frame);
  return image;
}

TEST(GlobePanel, WithoutAMapTheSphereIsStillDrawn) {
  testing::ensureApplication<QApplication>();
  const QPixmap missing = loadGlobeTexture(120, 2.0, QStringLiteral("/nonexistent/earth.jpg"));
  EXPECT_TRUE(missing.isNull());
  const QPixmap empty;
  for (const QPixmap* texture : {static_cast<const QPixmap*>(nullptr), &missing, &empty}) {
    const QImage image = draw(texture);
    EXPECT_EQ(qAlpha(image.pixel(60, 60)), 255) << "the sphere covers its centre";
    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0) << "and nothing outside its circle";
  }
}

}  // namespace
}  // namespace brem::ui
