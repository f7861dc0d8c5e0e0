#pragma once
// GlobePanel: the right column's card — "Network Map" with its status pill, the shown region's
// flag and "title • subtitle" line, the turning globe with its pulsing marker, and the
// post-quantum row with its switch.
//
// The globe turns the short way to each new region in 950 ms (ease-out cubic); a new region
// while a turn runs restarts from the last settled angle. The marker pulses every 1550 ms. Both
// clocks pause while the globe cannot be seen (window hidden or minimised, panel hidden) and go
// on where they stopped; the pulse is invisible to the user anyway.
//
// What a pulse costs. The pulse is the one thing that moves on an idle home screen, so a frame
// of it redraws only the marker's square, kGlobePulseFps times a second: the globe's body and
// what lies behind the canvas (panel, window gradient) are kept in pixmaps at the screen's
// pixel ratio, and the canvas paints opaquely from them, so no ancestor repaints for a pulse.
// The backdrop is taken again when the canvas moves within its window, the window changes size
// or the theme changes; the body when the angle, the map or the theme does.
//
// The map picture is read from the program's resources after the globe's first frame, decoded
// straight to the globe's size (so no frame scales it); without it the disc, shade, rim and
// marker are drawn all the same.

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "client/app/home_view_state.h"
#include "client/app/region_catalog.h"
#include "client/ui/theme.h"
#include "client/ui/widgets.h"

namespace brem::ui {

inline constexpr int kGlobeSize = 180;
inline constexpr int kGlobeTurnMs = 950;
inline constexpr int kGlobePulseMs = 1550;
// Frames of the pulse per second. What the eye needs is set by how far the halo moves between
// frames: it grows 14 px and fades out over 1550 ms, so at 20 frames a second its edge moves
// under half a pixel and its strength under a tenth of a grey step per frame, which reads as
// smooth; 30 frames cost a quarter to two fifths more CPU (measured twice: 0.33 % vs 0.47 %,
// 0.52 % vs 0.64 % of a core) for nothing seen.
inline constexpr int kGlobePulseFps = 20;
// The pulse shows one of this many phases (one every 50 ms, the frame interval). Each phase of
// the marker's square is drawn once and kept: drawing the halo's gradient anew costs far more
// than copying it, and Qt's rasterizer hands a shape of that size to its worker threads, so
// every frame would wake them all.
inline constexpr int kGlobePulseSteps = 31;
inline constexpr QRgb kConnectedGreen = 0xFF00D084;
inline constexpr QRgb kDisconnectedOrange = 0xFFFF7A2F;
// The map picture in the program's resources (absent when the build had none).
inline constexpr const char* kEarthTexturePath = ":/assets/earth_atmos_2048.jpg";

// A one-line label that cuts its text with an ellipsis to the width it is given.
class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  [[nodiscard]] const QString& fullText() const { return full_; }
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
};

// What one frame of the globe shows.
struct GlobeFrame {
  // The map already scaled to (2 × side) × side; null or empty: no map.
  const QPixmap* texture = nullptr;
  double angle = 0;
  double pulse = 0;
  double mapX = 0.5;
  double mapY = 0.46;
  bool connected = false;
  bool dark = true;
};

// Draws the globe into the square (0, 0)–(side, side): base gradient, map, multiply shade, rim
// and, unless it is on the far side, the marker with its halo.
void paintGlobe(QPainter& painter, double side, const GlobeFrame& frame);
// The two halves of paintGlobe: everything under the marker (depends on the angle, the map and
// the theme only), and the marker (which pulses).
void paintGlobeBody(QPainter& painter, double side, const GlobeFrame& frame);
void paintGlobeMarker(QPainter& painter, double side, const GlobeFrame& frame);

// The map picture decoded to (2 × side) × side logical pixels at the screen's device pixel
// ratio (so it stays sharp on a HiDPI screen); an empty pixmap when there is none.
[[nodiscard]] QPixmap loadGlobeTexture(int side, qreal devicePixelRatio, const QString& path = kEarthTexturePath);

// The 180 × 180 globe with its two clocks.
class GlobeCanvas final : public QWidget {
 public:
  explicit GlobeCanvas(QWidget* parent = nullptr);

  // A new region position; turns to it when it is more than a hair away.
  void setTarget(double mapX, double mapY);
  void setConnected(bool connected);
  void setDark(bool dark);

  [[nodiscard]] double currentAngle() const;
  [[nodiscard]] double settledAngle() const { return settled_; }
  [[nodiscard]] bool isTurning() const { return rotate_.state() == QAbstractAnimation::Running; }
  [[nodiscard]] bool clocksRunning() const { return pulseRunning_; }
  [[nodiscard]] bool hasTexture() const { return !texture_.isNull(); }
  // Jumps both clocks forward (tests, screenshots): ends a running turn, sets the pulse.
  void finishTurn();
  void setPulse(double value);
  // The pulse's frame rate (benchmarks compare rates); kGlobePulseFps unless set.
  void setPulseFramesPerSecond(int framesPerSecond);
  // The square a pulse frame repaints: the marker with its largest halo; empty while the
  // marker is on the far side.
  [[nodiscard]] QRect markerArea() const;
  // The pulse's phase as shown, one of kGlobePulseSteps steps from 0 to 1.
  [[nodiscard]] double pulse() const { return pulse_; }
  // Phases of the marker's square drawn and kept for the present scene (tests).
  [[nodiscard]] int keptMarkerFrames() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void animateTo(double target);
  void updateClocks();
  void watchWindow();
  void pulseFrame();
  [[nodiscard]] double pulseClockValue() const;
  [[nodiscard]] GlobeFrame frame() const;
  // What lies behind the canvas, drawn by its ancestors alone (the canvas is not asked).
  [[nodiscard]] QPixmap renderBackdrop(qreal ratio) const;
  // The marker's square at the present phase, drawn as a full paint would draw it: kept per
  // phase for as long as the scene under it (area, angle, colour, theme, body, backdrop) holds.
  const QPixmap& markerFrame(const QRect& area, const GlobeFrame& shown, int side, qreal ratio);
  // What a paint draws: the backdrop, the body and the marker over them.
  void paintScene(QPainter& painter, int side, const GlobeFrame& shown) const;

  QVariantAnimation rotate_;
  // The pulse's clock: a phase kept across pauses plus the time since the last start or
  // resume. Its value is read once per frame, so a set pulse stays exactly as set until then.
  QElapsedTimer pulseSince_;
  qint64 pulsePhaseMs_ = 0;
  bool pulseRunning_ = false;
  double pulse_ = 0;
  QTimer pulseFrames_;
  std::optional<double> settledTarget_;
  double settled_ = 0;
  double turnTo_ = 0;
  double mapX_ = 0.5;
  double mapY_ = 0.46;
  bool connected_ = false;
  bool dark_ = true;
  bool textureRequested_ = false;
  QPixmap texture_;
  // The body as last drawn, and what it was drawn for: the pulse alone only redraws the marker.
  QPixmap body_;
  double bodyAngle_ = 0;
  bool bodyDark_ = true;
  qint64 bodyTexture_ = 0;
  // What lies behind the canvas, and where in which window size with which theme it was taken.
  QPixmap backdrop_;
  QPoint backdropAt_;
  QSize backdropWindow_;
  bool backdropDark_ = true;
  // The marker's square per phase, and the scene they were drawn over.
  struct MarkerScene {
    QRect area;
    double angle = 0;
    bool connected = false;
    bool dark = true;
    qreal ratio = 0;
    qint64 body = 0;
    qint64 backdrop = 0;
    bool operator==(const MarkerScene&) const = default;
  };
  std::vector<QPixmap> markerFrames_;
  MarkerScene markerScene_;
  QWidget* watchedWindow_ = nullptr;
};

class GlobePanel final : public QWidget {
 public:
  explicit GlobePanel(QWidget* parent = nullptr);

  // The home screen's inputs, given on every change. The pill names the connection; the globe
  // glows green only while it is protected. The switch's subtitle asks to subscribe only when
  // `entitled` is false: a paying user sees the switch disabled while something runs, not an
  // invitation to pay again.
  void setInputs(const ServerVisual& visual, ConnectionDisplay connection, bool pqEnabled, bool switchEnabled,
                 bool entitled);
  // Runs when the user flips the switch, with the value asked for.
  void onPqChanged(std::function<void(bool)> action) { pqAction_ = std::move(action); }
  void setTheme(const BremTheme& theme);

  [[nodiscard]] GlobeCanvas* canvas() const { return canvas_; }
  [[nodiscard]] ElidedLabel* locationLine() const { return line_; }
  [[nodiscard]] QLabel* pill() const { return pill_; }
  [[nodiscard]] QLabel* pqSubtitle() const { return pqSubtitle_; }
  [[nodiscard]] QAbstractButton* pqSwitch() const { return switch_; }

 private:
  void restyle();

  Panel* panel_;
  QLabel* heading_;
  QLabel* pill_;
  QLabel* flag_;
  ElidedLabel* line_;
  GlobeCanvas* canvas_;
  QLabel* pqTitle_;
  QLabel* pqSubtitle_;
  QAbstractButton* switch_;
  std::function<void(bool)> pqAction_;
  BremTheme theme_ = BremTheme::darkTheme();
  bool connected_ = false;
};

// The text a flag emoji is shown with: the emoji itself when a colour emoji font is installed,
// else a plain stand-in (a country's two letters for a flag).
[[nodiscard]] QString flagText(const std::string& flag);
// The font flags are drawn in at `pixelSize` (the colour emoji font when installed).
[[nodiscard]] QFont flagFont(int pixelSize);

}  // namespace brem::ui
