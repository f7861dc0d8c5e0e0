// The pulsing globe on a parent that paints a pattern that repeats nowhere: a pulse frame repaints the
// marker's square alone and never the parent, and the canvas, drawn from its cached copy of
// what lies behind it, looks as if the parent showed through around the disc.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPaintEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "client/ui/globe_panel.h"
#include "tests/support/qt_application.h"

namespace brem::ui {
namespace {

// A pattern that repeats nowhere: a backdrop taken from anywhere else shows at once.
class SteepBackdrop final : public QWidget {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    QImage pattern(size(), QImage::Format_RGB32);
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) pattern.setPixel(x, y, qRgb((x * 37) & 255, (y * 59) & 255, (x * y * 13) & 255));
    }
    QPainter painter(this);
    painter.drawImage(0, 0, pattern);
  }
};

class PaintRecorder final : public QObject {
 public:
  std::vector<QRect> rects;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) rects.push_back(static_cast<QPaintEvent*>(event)->rect());
    return false;
  }
};

void runFor(int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Made before the fixture's widgets.
struct WithApplication {
  WithApplication() { testing::ensureApplication<QApplication>(); }
};

class GlobeRepaintTest : public ::testing::Test, private WithApplication {
 protected:
  GlobeRepaintTest() {
    backdrop_.resize(300, 260);
    canvas_ = new GlobeCanvas(&backdrop_);
    canvas_->move(41, 30);
    canvas_->setTarget(0.5, 0.46);
    backdrop_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&backdrop_));
    runFor(100);  // the map arrives on the turn after the first frame
  }

  SteepBackdrop backdrop_;
  GlobeCanvas* canvas_;
};

TEST_F(GlobeRepaintTest, APulseFrameRepaintsTheMarkersSquareAloneAndNeverTheParent) {
  ASSERT_TRUE(canvas_->clocksRunning());
  const QRect marker = canvas_->markerArea();
  ASSERT_FALSE(marker.isEmpty());
  EXPECT_LT(marker.width() * marker.height(), canvas_->width() * canvas_->height() / 4);
  PaintRecorder recorder;
  canvas_->installEventFilter(&recorder);
  backdrop_.paints = 0;
  runFor(400);
  EXPECT_EQ(backdrop_.paints, 0);
  // 400 ms at 20 frames a second; a loaded machine may drop some.
  EXPECT_GE(recorder.rects.size(), 3u);
  EXPECT_LE(recorder.rects.size(), 10u);
  for (const QRect& painted : recorder.rects) EXPECT_TRUE(marker.contains(painted)) << painted.x() << "," << painted.y();
}

TEST_F(GlobeRepaintTest, AroundTheDiscTheParentShowsThroughExactlyWhereItIs) {
  canvas_->setPulse(0.3);
  const QImage shot = backdrop_.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  // The same scene drawn straight: the parent alone, the globe over it.
  QImage expected(backdrop_.size(), QImage::Format_ARGB32);
  expected.fill(Qt::transparent);
  backdrop_.render(&expected, QPoint(), QRegion(), QWidget::DrawWindowBackground);
  const QPixmap texture = canvas_->hasTexture() ? loadGlobeTexture(kGlobeSize, 1.0) : QPixmap();
  GlobeFrame frame;
  frame.texture = texture.isNull() ? nullptr : &texture;
  frame.angle = canvas_->currentAngle();
  frame.pulse = canvas_->pulse();
  frame.mapX = 0.5;
  frame.mapY = 0.46;
  // The body is blended from a pixmap of its own, as the canvas has always drawn it.
  QPixmap body(kGlobeSize, kGlobeSize);
  body.fill(Qt::transparent);
  {
    QPainter bodyPainter(&body);
    paintGlobeBody(bodyPainter, kGlobeSize, frame);
  }
  {
    QPainter painter(&expected);
    painter.translate(canvas_->pos());
    painter.drawPixmap(0, 0, body);
    paintGlobeMarker(painter, kGlobeSize, frame);
  }
  int worst = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb a = shot.pixel(x, y);
      const QRgb b = expected.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b))});
    }
  }
  // A backdrop out of place by a pixel would differ by tens on this pattern.
  EXPECT_LE(worst, 1);
}

// A pulse frame copies a square kept for its phase; the copy must be what a full paint draws
// there, and each phase is drawn once for as long as the scene under the marker holds.
TEST_F(GlobeRepaintTest, EachPulsePhaseIsDrawnOnceAndCopiedExactlyAsAFullPaintDrawsIt) {
  const QRect marker = canvas_->markerArea();
  ASSERT_FALSE(marker.isEmpty());
  auto paintedAt = [&](double phase, const QRegion& region) {
    canvas_->setPulse(phase);
    QImage image(canvas_->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    // render() puts the region's corner at the offset given.
    canvas_->render(&image, region.boundingRect().topLeft(), region, QWidget::RenderFlags());
    return image.convertToFormat(QImage::Format_ARGB32);
  };
  for (double phase : {0.0, 0.3, 0.62, 0.98}) {
    const int keptBefore = canvas_->keptMarkerFrames();
    const QImage copied = paintedAt(phase, QRegion(marker));
    EXPECT_EQ(canvas_->keptMarkerFrames(), keptBefore + 1) << phase;
    EXPECT_EQ(paintedAt(phase, QRegion(marker)), copied) << phase;
    EXPECT_EQ(canvas_->keptMarkerFrames(), keptBefore + 1) << "drawn again at " << phase;
    const QImage full = paintedAt(phase, QRegion(canvas_->rect()));
    int worst = 0;
    for (int y = marker.top(); y <= marker.bottom(); ++y) {
      for (int x = marker.left(); x <= marker.right(); ++x) {
        const QRgb a = copied.pixel(x, y);
        const QRgb b = full.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b))});
      }
    }
    EXPECT_LE(worst, 1) << phase;
  }
  // Another colour is another scene: nothing kept is shown for it.
  canvas_->setConnected(true);
  paintedAt(0.3, QRegion(marker));
  EXPECT_EQ(canvas_->keptMarkerFrames(), 1);
}

}  // namespace
}  // namespace brem::ui
