#include "client/ui/globe_panel.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "client/app/globe_math.h"
#include "runtime/text.h"

namespace brem::ui {

namespace {

constexpr const char* kEmojiFamily = "Noto Color Emoji";
// The halo's radius runs from kHaloBase to kHaloBase + kHaloGrowth over a pulse.
constexpr double kHaloBase = 18;
constexpr double kHaloGrowth = 14;

void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

// The switch of the post-quantum row. It shows the state it is given and never flips itself:
// a click asks for the other value, and the screen's state answers.
class PqSwitch final : public QAbstractButton {
 public:
  explicit PqSwitch(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(44, 26);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }
  void setTheme(const BremTheme& theme) {
    theme_ = theme;
    update();
  }

 protected:
  void nextCheckState() override {}
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    QColor track = on ? theme_.primary : (theme_.dark ? op(Qt::white, 0.16) : op(Qt::black, 0.14));
    if (!isEnabled()) track = op(track, track.alphaF() * 0.45);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const qreal knob = box.height() - 6;
    const qreal x = on ? box.right() - 3 - knob : box.left() + 3;
    painter.setBrush(isEnabled() ? QColor(Qt::white) : op(Qt::white, 0.6));
    painter.drawEllipse(QRectF(x, box.top() + 3, knob, knob));
    if (hasFocus()) {
      painter.setPen(QPen(op(theme_.primary, 0.8), 1.4));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(QRectF(rect()).adjusted(0.7, 0.7, -0.7, -0.7), height() / 2.0, height() / 2.0);
    }
  }

 private:
  BremTheme theme_ = BremTheme::darkTheme();
};

bool colourEmojiInstalled() {
  static const bool installed = QFontDatabase::families().contains(kEmojiFamily);
  return installed;
}

}  // namespace

QString flagText(const std::string& flag) {
  const QString text = QString::fromStdString(flag);
  if (colourEmojiInstalled()) return text;
  // Two regional indicator letters make a flag; without a font to draw it they read as "US".
  QString letters;
  for (char32_t code : text.toUcs4()) {
    if (code >= 0x1F1E6 && code <= 0x1F1FF) letters += QChar(static_cast<char16_t>('A' + (code - 0x1F1E6)));
  }
  return letters.isEmpty() ? text : letters;
}

QFont flagFont(int pixelSize) {
  QFont font = themedFont(pixelSize, QFont::Bold);
  if (colourEmojiInstalled()) font.setFamilies({kEmojiFamily, font.family()});
  return font;
}

// ---------------------------------------------------------------- ElidedLabel

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
  if (full_ == text && !this->text().isEmpty()) return;
  full_ = text;
  setAccessibleName(text);
  setToolTip(text);
  elide();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width()))); }

// ---------------------------------------------------------------- painter

void paintGlobe(QPainter& painter, double side, const GlobeFrame& frame) {
  paintGlobeBody(painter, side, frame);
  paintGlobeMarker(painter, side, frame);
}

void paintGlobeBody(QPainter& painter, double side, const GlobeFrame& frame) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double s = side;
  const double r = s / 2;
  const QRectF disc(0, 0, s, s);
  const QPointF upperLeft(0.35 * r, 0.35 * r);

  QRadialGradient base(upperLeft, 1.25 * r);
  base.setColorAt(0, QColor::fromRgba(frame.dark ? 0xFF1B2B44 : 0xFFB9D8FF));
  base.setColorAt(1, QColor::fromRgba(frame.dark ? 0xFF0A0F1A : 0xFF2B4E7A));
  painter.setPen(Qt::NoPen);
  painter.setBrush(base);
  painter.drawEllipse(disc);

  if (frame.texture && !frame.texture->isNull()) {
    QPainterPath clip;
    clip.addEllipse(disc);
    painter.save();
    painter.setClipPath(clip);
    const double x0 = globe::mapOffsetX(frame.angle, s);
    const double w = 2 * s;
    // Already at its drawn size: two plain copies, the seam outside the disc.
    painter.drawPixmap(QPointF(x0, 0), *frame.texture);
    painter.drawPixmap(QPointF(x0 + w, 0), *frame.texture);
    painter.restore();
  }

  QRadialGradient shade(upperLeft, 1.35 * r);
  shade.setColorAt(0, QColor::fromRgba(frame.dark ? 0x00203040 : 0x00FFFFFF));
  shade.setColorAt(1, QColor::fromRgba(frame.dark ? 0xFF0A0D14 : 0xFF1A2A3F));
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_Multiply);
  painter.setBrush(shade);
  painter.drawEllipse(disc);
  painter.restore();

  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(op(frame.dark ? Qt::white : Qt::black, 0.18), 2));
  painter.drawEllipse(disc.adjusted(1, 1, -1, -1));
  painter.restore();
}

void paintGlobeMarker(QPainter& painter, double side, const GlobeFrame& frame) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double s = side;
  if (auto point = globe::markerPosition(frame.mapX, frame.mapY, frame.angle, s)) {
    const QPointF at(point->x, point->y);
    const QColor c = QColor::fromRgba(frame.connected ? kConnectedGreen : kDisconnectedOrange);
    const double t = std::clamp(frame.pulse, 0.0, 1.0);
    const double haloRadius = kHaloBase + kHaloGrowth * t;
    const double strength = 0.75 * (1 - t);
    QRadialGradient halo(at, haloRadius);
    halo.setColorAt(0, op(c, strength));
    halo.setColorAt(0.55, op(c, strength / 4));
    halo.setColorAt(1, op(c, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(at, haloRadius, haloRadius);
    painter.setBrush(c);
    painter.drawEllipse(at, 5.5, 5.5);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(op(Qt::white, frame.dark ? 0.8 : 0.7), 1.6));
    painter.drawEllipse(at, 6.8, 6.8);
  }
  painter.restore();
}

QPixmap loadGlobeTexture(int side, qreal devicePixelRatio, const QString& path) {
  QImageReader reader(path);
  if (!reader.canRead()) return {};
  // Decoded straight to the drawn size in device pixels: the frames never scale it, and the
  // full picture (8 MB decoded) never stays in memory.
  const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  const int height = qRound(side * ratio);
  reader.setScaledSize(QSize(2 * height, height));
  QImage image = reader.read();
  if (image.isNull()) return {};
  QPixmap texture = QPixmap::fromImage(std::move(image));
  texture.setDevicePixelRatio(ratio);
  return texture;
}

// ---------------------------------------------------------------- GlobeCanvas

namespace {

int pulseStep(double value) {
  return static_cast<int>(std::lround(value * kGlobePulseSteps) % kGlobePulseSteps);
}

double pulseStepValue(double value) { return static_cast<double>(pulseStep(value)) / kGlobePulseSteps; }

}  // namespace

GlobeCanvas::GlobeCanvas(QWidget* parent) : QWidget(parent) {
  setFixedSize(kGlobeSize, kGlobeSize);
  // Every pixel comes from the canvas's own pixmaps (backdrop, body, marker), so a pulse frame
  // never makes the panel and the window paint under it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName("globe");
  setAccessibleName("Globe");
  rotate_.setDuration(kGlobeTurnMs);
  rotate_.setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(&rotate_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  QObject::connect(&rotate_, &QVariantAnimation::finished, this, [this] {
    settled_ = globe::normalizeLon(turnTo_);
    update();
  });
  pulseFrames_.setInterval(1000 / kGlobePulseFps);
  QObject::connect(&pulseFrames_, &QTimer::timeout, this, [this] { pulseFrame(); });
}

void GlobeCanvas::setTarget(double mapX, double mapY) {
  mapY_ = mapY;
  const double target = globe::angleForMapX(mapX);
  const bool first = !settledTarget_;
  mapX_ = mapX;
  if (first) {
    settledTarget_ = target;
    settled_ = target;
    turnTo_ = target;
    update();
    return;
  }
  if (std::abs(target - settled_) > globe::kMinimumTurn || isTurning()) animateTo(target);
  update();
}

void GlobeCanvas::animateTo(double target) {
  // An interrupted turn starts again from where the last one settled, not from the screen.
  const double from = settled_;
  const double to = from + globe::shortestDelta(from, target);
  rotate_.stop();
  turnTo_ = to;
  if (std::abs(to - from) <= globe::kMinimumTurn) {
    settled_ = globe::normalizeLon(to);
    return;
  }
  rotate_.setStartValue(from);
  rotate_.setEndValue(to);
  rotate_.setCurrentTime(0);
  rotate_.start();
  updateClocks();
}

double GlobeCanvas::currentAngle() const {
  if (rotate_.state() != QAbstractAnimation::Stopped) return rotate_.currentValue().toDouble();
  return settled_;
}

void GlobeCanvas::setConnected(bool connected) {
  if (connected_ == connected) return;
  connected_ = connected;
  update();
}

void GlobeCanvas::setDark(bool dark) {
  if (dark_ == dark) return;
  dark_ = dark;
  update();
}

void GlobeCanvas::finishTurn() {
  if (rotate_.state() != QAbstractAnimation::Stopped) {
    rotate_.setCurrentTime(rotate_.duration());
    rotate_.stop();
    settled_ = globe::normalizeLon(turnTo_);
  }
  update();
}

void GlobeCanvas::setPulse(double value) {
  pulsePhaseMs_ = static_cast<qint64>(std::clamp(value, 0.0, 1.0) * (kGlobePulseMs - 1));
  if (pulseRunning_) pulseSince_.start();
  pulse_ = pulseStepValue(std::clamp(value, 0.0, 1.0));
  update();
}

void GlobeCanvas::setPulseFramesPerSecond(int framesPerSecond) {
  pulseFrames_.setInterval(1000 / std::max(1, framesPerSecond));
}

double GlobeCanvas::pulseClockValue() const {
  const qint64 ms = pulsePhaseMs_ + (pulseRunning_ ? pulseSince_.elapsed() : 0);
  return static_cast<double>(ms % kGlobePulseMs) / kGlobePulseMs;
}

void GlobeCanvas::pulseFrame() {
  const double next = pulseStepValue(pulseClockValue());
  if (next == pulse_) return;
  pulse_ = next;
  const QRect area = markerArea();
  if (!area.isEmpty()) update(area);
}

QRect GlobeCanvas::markerArea() const {
  const int side = std::min(width(), height());
  const auto point = globe::markerPosition(mapX_, mapY_, currentAngle(), side);
  if (!point) return {};
  const double reach = kHaloBase + kHaloGrowth + 2;  // the largest halo and its soft edge
  return QRectF(point->x - reach, point->y - reach, 2 * reach, 2 * reach).toAlignedRect() & rect();
}

GlobeFrame GlobeCanvas::frame() const {
  GlobeFrame frame;
  frame.texture = texture_.isNull() ? nullptr : &texture_;
  frame.angle = currentAngle();
  frame.pulse = pulse_;
  frame.mapX = mapX_;
  frame.mapY = mapY_;
  frame.connected = connected_;
  frame.dark = dark_;
  return frame;
}

QPixmap GlobeCanvas::renderBackdrop(qreal ratio) const {
  QPixmap backdrop(size() * ratio);
  backdrop.setDevicePixelRatio(ratio);
  backdrop.fill(Qt::transparent);
  std::vector<QWidget*> ancestors;
  for (QWidget* above = parentWidget(); above != nullptr; above = above->isWindow() ? nullptr : above->parentWidget()) {
    ancestors.push_back(above);
  }
  // From the window down, each alone (without its children, so never the canvas itself), each
  // over the one it lies on, as the screen shows them.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    QWidget* ancestor = *it;
    const QRect area(mapTo(ancestor, QPoint(0, 0)), size());
    ancestor->render(&backdrop, QPoint(0, 0), QRegion(area),
                     ancestor->isWindow() ? QWidget::RenderFlags(QWidget::DrawWindowBackground) : QWidget::RenderFlags());
  }
  return backdrop;
}

void GlobeCanvas::paintEvent(QPaintEvent* event) {
  const GlobeFrame shown = frame();
  const int side = std::min(width(), height());
  const qreal ratio = devicePixelRatioF();
  const qint64 textureKey = texture_.isNull() ? 0 : texture_.cacheKey();
  if (body_.isNull() || body_.width() != qRound(side * ratio) || bodyAngle_ != shown.angle || bodyDark_ != dark_ ||
      bodyTexture_ != textureKey) {
    body_ = QPixmap(QSize(side, side) * ratio);
    body_.setDevicePixelRatio(ratio);
    body_.fill(Qt::transparent);
    QPainter bodyPainter(&body_);
    paintGlobeBody(bodyPainter, side, shown);
    bodyAngle_ = shown.angle;
    bodyDark_ = dark_;
    bodyTexture_ = textureKey;
  }
  QWidget* top = window();
  const QPoint at = mapTo(top, QPoint(0, 0));
  if (backdrop_.isNull() || backdrop_.size() != size() * ratio || backdropAt_ != at || backdropWindow_ != top->size() ||
      backdropDark_ != dark_) {
    backdrop_ = renderBackdrop(ratio);
    backdropAt_ = at;
    backdropWindow_ = top->size();
    backdropDark_ = dark_;
  }
  if (!textureRequested_) {
    textureRequested_ = true;
    // After the first frame, which this paint is part of: the dashboard shows at once and the
    // map arrives a moment later. (Asked for when shown, the decoding ran before the frame.)
    QTimer::singleShot(0, this, [this] {
      texture_ = loadGlobeTexture(std::min(width(), height()), devicePixelRatioF());
      update();
    });
  }
  // Only the dirty part reaches the screen: a pulse frame copies the marker's square alone.
  QPainter painter(this);
  const QRect area = markerArea();
  const QPointF areaInPixels = QPointF(area.topLeft()) * ratio;
  // The kept squares are exact only where the square starts on a whole device pixel.
  if (!area.isEmpty() && area.contains(event->rect()) && areaInPixels == areaInPixels.toPoint()) {
    painter.drawPixmap(area.topLeft(), markerFrame(area, shown, side, ratio));
    return;
  }
  paintScene(painter, side, shown);
}

void GlobeCanvas::paintScene(QPainter& painter, int side, const GlobeFrame& shown) const {
  painter.drawPixmap(0, 0, backdrop_);
  painter.drawPixmap(0, 0, body_);
  paintGlobeMarker(painter, side, shown);
}

const QPixmap& GlobeCanvas::markerFrame(const QRect& area, const GlobeFrame& shown, int side, qreal ratio) {
  const MarkerScene scene{area, shown.angle, shown.connected, shown.dark, ratio, body_.cacheKey(), backdrop_.cacheKey()};
  if (markerScene_ != scene || markerFrames_.size() != static_cast<std::size_t>(kGlobePulseSteps)) {
    markerFrames_.assign(kGlobePulseSteps, QPixmap());
    markerScene_ = scene;
  }
  QPixmap& kept = markerFrames_[static_cast<std::size_t>(pulseStep(shown.pulse))];
  if (kept.isNull()) {
    // The same steps as a full paint, shifted by whole pixels, so the copy matches it.
    kept = QPixmap(area.size() * ratio);
    kept.setDevicePixelRatio(ratio);
    kept.fill(Qt::transparent);
    QPainter painter(&kept);
    painter.translate(-area.topLeft());
    paintScene(painter, side, shown);
  }
  return kept;
}

int GlobeCanvas::keptMarkerFrames() const {
  return static_cast<int>(std::count_if(markerFrames_.begin(), markerFrames_.end(),
                                        [](const QPixmap& frame) { return !frame.isNull(); }));
}

void GlobeCanvas::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  watchWindow();
  updateClocks();
}

void GlobeCanvas::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateClocks();
}

void GlobeCanvas::watchWindow() {
  QWidget* top = window();
  if (top == watchedWindow_) return;
  if (watchedWindow_) watchedWindow_->removeEventFilter(this);
  watchedWindow_ = top;
  if (top && top != this) top->installEventFilter(this);
}

bool GlobeCanvas::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ && event->type() == QEvent::WindowStateChange) updateClocks();
  return QWidget::eventFilter(watched, event);
}

void GlobeCanvas::updateClocks() {
  const bool seen = isVisible() && !(watchedWindow_ && watchedWindow_->isMinimized());
  if (seen) {
    if (rotate_.state() == QAbstractAnimation::Paused) rotate_.resume();
    if (!pulseRunning_) {
      pulseRunning_ = true;
      pulseSince_.start();
      pulseFrames_.start();
    }
  } else {
    if (rotate_.state() == QAbstractAnimation::Running) rotate_.pause();
    if (pulseRunning_) {
      pulsePhaseMs_ = (pulsePhaseMs_ + pulseSince_.elapsed()) % kGlobePulseMs;
      pulseRunning_ = false;
      pulseFrames_.stop();
    }
  }
}

// ---------------------------------------------------------------- GlobePanel

GlobePanel::GlobePanel(QWidget* parent) : QWidget(parent) {
  setObjectName("globe_panel");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  panel_ = new Panel(16, this);
  outer->addWidget(panel_);
  auto* column = static_cast<QVBoxLayout*>(panel_->layout());

  auto* header = new QHBoxLayout();
  heading_ = new QLabel("Network Map", panel_);
  heading_->setFont(themedFont(15, QFont::Bold));
  header->addWidget(heading_);
  header->addStretch(1);
  pill_ = new QLabel(panel_);
  pill_->setObjectName("network_pill");
  pill_->setFont(themedFont(11, QFont::DemiBold));
  pill_->setAlignment(Qt::AlignCenter);
  header->addWidget(pill_);
  column->addLayout(header);
  column->addSpacing(10);

  auto* place = new QHBoxLayout();
  place->setSpacing(8);
  flag_ = new QLabel(panel_);
  flag_->setFont(flagFont(24));
  // The colour emoji font reports bitmap-sized advances; the box keeps the row its own width.
  flag_->setFixedSize(32, 30);
  flag_->setAlignment(Qt::AlignCenter);
  place->addWidget(flag_);
  line_ = new ElidedLabel(panel_);
  line_->setObjectName("globe_region_line");
  line_->setFont(themedFont(14, QFont::DemiBold));
  place->addWidget(line_, 1);
  column->addLayout(place);
  column->addSpacing(8);

  canvas_ = new GlobeCanvas(panel_);
  column->addWidget(canvas_, 0, Qt::AlignHCenter);
  column->addSpacing(10);

  auto* pq = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  pqTitle_ = new QLabel("Post-Quantum Cryptography", panel_);
  pqTitle_->setFont(themedFont(13, QFont::Bold));
  texts->addWidget(pqTitle_);
  pqSubtitle_ = new QLabel(panel_);
  pqSubtitle_->setFont(themedFont(11, QFont::Normal));
  pqSubtitle_->setWordWrap(true);
  texts->addWidget(pqSubtitle_);
  pq->addLayout(texts, 1);
  auto* toggle = new PqSwitch(panel_);
  toggle->setObjectName("pq_switch");
  toggle->setAccessibleName("Post-Quantum Cryptography");
  QObject::connect(toggle, &QAbstractButton::clicked, this, [this] {
    if (pqAction_) pqAction_(!switch_->isChecked());
  });
  switch_ = toggle;
  pq->addWidget(switch_, 0, Qt::AlignVCenter);
  column->addLayout(pq);
  restyle();
}

void GlobePanel::setInputs(const ServerVisual& visual, ConnectionDisplay connection, bool pqEnabled,
                           bool switchEnabled, bool entitled) {
  const bool connected = connection == ConnectionDisplay::protectedConnection;
  connected_ = connected;
  const std::string subtitle = text::trim(visual.subtitle);
  // Equal title and subtitle stay doubled here ("Singapore • Singapore"), unlike the labels.
  const std::string line = subtitle.empty() ? visual.title : visual.title + " • " + subtitle;
  line_->setFullText(QString::fromStdString(line));
  flag_->setText(flagText(visual.flag));
  flag_->setAccessibleName(QString::fromStdString(visual.title));
  canvas_->setTarget(visual.mapX, visual.mapY);
  canvas_->setConnected(connected);
  switch_->setChecked(pqEnabled);
  switch_->setEnabled(switchEnabled);
  pqSubtitle_->setText(entitled ? "Hybrid key exchange (X25519 + ML-KEM-768)." : "Subscribe to unlock.");
  const char* pill = "Not connected";
  if (connection == ConnectionDisplay::protectedConnection) pill = "Connected";
  if (connection == ConnectionDisplay::reconnecting) pill = "Reconnecting…";
  if (connection == ConnectionDisplay::blocked) pill = "Blocked";
  pill_->setText(QString::fromUtf8(pill));
  pill_->setAccessibleName(pill_->text());
  restyle();
}

void GlobePanel::setTheme(const BremTheme& theme) {
  theme_ = theme;
  panel_->setTheme(theme);
  canvas_->setDark(theme.dark);
  static_cast<PqSwitch*>(switch_)->setTheme(theme);
  restyle();
}

void GlobePanel::restyle() {
  setTextColor(heading_, theme_.text);
  setTextColor(line_, theme_.text);
  setTextColor(flag_, theme_.text);
  setTextColor(pqTitle_, theme_.text);
  setTextColor(pqSubtitle_, theme_.mutedText);
  const QColor green = QColor::fromRgba(kConnectedGreen);
  const QColor ink = connected_ ? green : theme_.mutedText;
  const QColor fill = connected_ ? op(green, 0.14) : (theme_.dark ? op(Qt::white, 0.08) : op(Qt::black, 0.06));
  pill_->setStyleSheet(QString("QLabel { color: %1; background: %2; border-radius: 10px; padding: 3px 10px; }")
                           .arg(cssColor(ink), cssColor(fill)));
}

}  // namespace brem::ui
