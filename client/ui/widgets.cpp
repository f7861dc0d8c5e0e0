/*
 * Paints the shared widgets by hand with QPainter: free functions draw the glyphs, the logo and
 * the spinner arc, and the widgets' paint events call them with their own rectangle, colours and
 * state. The themed widgets hold their own copy of the theme; setTheme replaces it and schedules a
 * repaint, but does not pass it on to children. Spinner and BremButton each advance an angle by
 * timer, with the same step constants.
 */
#include "client/ui/widgets.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace brem::ui {

// The text is copied into the accessible name before the alert is sent, since the alert is spoken
// from that name; in the other order the previous message would be read.
void announceMessage(QLabel* label) {
  if (label->text().isEmpty()) return;
  label->setAccessibleName(label->text());
  // Qt 6.4 has no announcement event; screen readers speak an alert from the object's name.
  QAccessibleEvent alert(label, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}


namespace {
constexpr int kSpinnerFrameMs = 16;
constexpr int kSpinnerStepDegrees = 8;

// Qt measures arc angles in sixteenths of a degree, counter-clockwise, so the negated angle makes
// a growing value turn clockwise; 270 * 16 draws three quarters of a circle. The inset is needed
// because the pen is centred on the outline and would otherwise paint outside the box.
void drawSpinnerArc(QPainter& painter, const QRectF& box, qreal stroke, const QColor& color, int angle) {
  QPen pen(color, stroke);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  qreal inset = stroke / 2.0;
  painter.drawArc(box.adjusted(inset, inset, -inset, -inset), -angle * 16, 270 * 16);
}
}  // namespace

// Shapes are given in fractions of the box's shorter side around its centre, so they scale with
// it. A case may change pen and brush freely, but must leave the switch with break: a return would
// skip the restore and unbalance the caller's painter.
void paintGlyph(QPainter& painter, const QRectF& box, Glyph glyph, const QColor& color) {
  if (glyph == Glyph::none) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  QPen pen(color, std::max<qreal>(1.5, s / 11.0));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Maps (0, 0) to the centre, with y growing downwards; in an 18 pixel box x = 0.3 lies 5.4
  // pixels to the right.
  auto at = [&](qreal x, qreal y) { return QPointF(c.x() + x * s, c.y() + y * s); };
  switch (glyph) {
    case Glyph::login: {
      // A door frame on the right and an arrow entering it.
      QPainterPath frame;
      frame.moveTo(at(0.05, -0.4));
      frame.lineTo(at(0.38, -0.4));
      frame.lineTo(at(0.38, 0.4));
      frame.lineTo(at(0.05, 0.4));
      painter.drawPath(frame);
      painter.drawLine(at(-0.4, 0), at(0.18, 0));
      painter.drawLine(at(0.0, -0.18), at(0.18, 0));
      painter.drawLine(at(0.0, 0.18), at(0.18, 0));
      break;
    }
    case Glyph::wifiOff: {
      // The arcs have radii 0.14, 0.28 and 0.42 around one point at (0, 0.28), and each spans 45
      // to 135 degrees, a fan opening upwards.
      for (int i = 0; i < 3; ++i) {
        qreal r = 0.14 + i * 0.14;
        painter.drawArc(QRectF(at(-r, 0.28 - r), QSizeF(2 * r * s, 2 * r * s)), 45 * 16, 90 * 16);
      }
      painter.setBrush(color);
      painter.drawEllipse(at(0, 0.28), s * 0.035, s * 0.035);
      painter.drawLine(at(-0.38, -0.38), at(0.38, 0.38));
      break;
    }
    case Glyph::lightMode: {
      painter.drawEllipse(c, s * 0.17, s * 0.17);
      for (int i = 0; i < 8; ++i) {
        qreal a = i * M_PI / 4;
        painter.drawLine(at(std::cos(a) * 0.3, std::sin(a) * 0.3), at(std::cos(a) * 0.42, std::sin(a) * 0.42));
      }
      break;
    }
    case Glyph::darkMode: {
      QPainterPath moon;
      moon.addEllipse(c, s * 0.34, s * 0.34);
      QPainterPath bite;
      bite.addEllipse(at(0.16, -0.14), s * 0.3, s * 0.3);
      // The crescent is a filled area; with the pen left on, a stroke would thicken it and narrow
      // the bite.
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawPath(moon.subtracted(bite));
      break;
    }
    case Glyph::account: {
      painter.drawEllipse(at(0, -0.14), s * 0.16, s * 0.16);
      painter.drawArc(QRectF(at(-0.32, 0.08), QSizeF(0.64 * s, 0.6 * s)), 0, 180 * 16);
      break;
    }
    case Glyph::play: {
      QPainterPath triangle;
      triangle.moveTo(at(-0.2, -0.3));
      triangle.lineTo(at(0.3, 0));
      triangle.lineTo(at(-0.2, 0.3));
      triangle.closeSubpath();
      painter.setBrush(color);
      painter.drawPath(triangle);
      break;
    }
    case Glyph::stop: {
      painter.setBrush(color);
      painter.drawRoundedRect(QRectF(at(-0.25, -0.25), QSizeF(0.5 * s, 0.5 * s)), s * 0.06, s * 0.06);
      break;
    }
    case Glyph::refresh: {
      const qreal r = 0.3;
      // The arc runs counter-clockwise from 60 to 340 degrees and leaves an 80 degree gap for the
      // arrow head.
      painter.drawArc(QRectF(at(-r, -r), QSizeF(2 * r * s, 2 * r * s)), 60 * 16, 280 * 16);
      // Arrow head at the arc's start (60°), pointing along the turn.
      const QPointF tip = at(r * std::cos(M_PI / 3), -r * std::sin(M_PI / 3));
      painter.drawLine(tip, tip + QPointF(-0.2 * s, -0.02 * s));
      painter.drawLine(tip, tip + QPointF(0.02 * s, -0.2 * s));
      break;
    }
    case Glyph::bell: {
      QPainterPath bell;
      bell.moveTo(at(-0.3, 0.2));
      bell.lineTo(at(-0.22, 0.08));
      bell.lineTo(at(-0.22, -0.08));
      bell.cubicTo(at(-0.22, -0.4), at(0.22, -0.4), at(0.22, -0.08));
      bell.lineTo(at(0.22, 0.08));
      bell.lineTo(at(0.3, 0.2));
      bell.closeSubpath();
      painter.drawPath(bell);
      painter.drawLine(at(-0.07, 0.33), at(0.07, 0.33));
      break;
    }
    case Glyph::settings: {
      painter.drawEllipse(c, s * 0.12, s * 0.12);
      for (int i = 0; i < 8; ++i) {
        qreal a = i * M_PI / 4;
        painter.drawLine(at(std::cos(a) * 0.24, std::sin(a) * 0.24), at(std::cos(a) * 0.38, std::sin(a) * 0.38));
      }
      painter.drawEllipse(c, s * 0.25, s * 0.25);
      break;
    }
    case Glyph::help: {
      painter.drawEllipse(c, s * 0.38, s * 0.38);
      QPainterPath hook;
      hook.moveTo(at(-0.12, -0.1));
      hook.cubicTo(at(-0.12, -0.28), at(0.14, -0.28), at(0.14, -0.1));
      hook.cubicTo(at(0.14, 0.02), at(0, 0.02), at(0, 0.1));
      painter.drawPath(hook);
      // A point drawn with a round cap is a dot as wide as the pen, which gives the question mark
      // its dot at the same weight as its hook.
      painter.drawPoint(at(0, 0.22));
      break;
    }
    case Glyph::logout: {
      QPainterPath frame;
      frame.moveTo(at(-0.05, -0.4));
      frame.lineTo(at(-0.38, -0.4));
      frame.lineTo(at(-0.38, 0.4));
      frame.lineTo(at(-0.05, 0.4));
      painter.drawPath(frame);
      painter.drawLine(at(-0.15, 0), at(0.4, 0));
      painter.drawLine(at(0.22, -0.18), at(0.4, 0));
      painter.drawLine(at(0.22, 0.18), at(0.4, 0));
      break;
    }
    case Glyph::check: {
      QPainterPath tick;
      tick.moveTo(at(-0.3, 0.02));
      tick.lineTo(at(-0.08, 0.24));
      tick.lineTo(at(0.32, -0.2));
      painter.drawPath(tick);
      break;
    }
    case Glyph::unlock: {
      // An open padlock: the body, and the shackle swung up off its right post.
      painter.drawRoundedRect(QRectF(at(-0.28, -0.02), QSizeF(0.56 * s, 0.4 * s)), s * 0.06, s * 0.06);
      QPainterPath shackle;
      shackle.moveTo(at(-0.16, -0.02));
      shackle.lineTo(at(-0.16, -0.2));
      shackle.cubicTo(at(-0.16, -0.44), at(0.2, -0.44), at(0.2, -0.24));
      painter.drawPath(shackle);
      break;
    }
    case Glyph::none:
      break;
  }
  painter.restore();
}

// Both kinds share the shield and the mark. The order of drawing matters: the halo goes under the
// shield and the mark on top of it.
void paintLogo(QPainter& painter, const QRectF& box, LogoKind kind) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(box.width(), box.height());
  const QRectF square(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  // A shield in the accent's two oranges with a bright keyhole-like "B" stroke: ours, drawn here.
  QPainterPath shield;
  const qreal top = square.top() + s * 0.06;
  const qreal bottom = square.bottom() - s * 0.04;
  const qreal left = square.left() + s * 0.12;
  const qreal right = square.right() - s * 0.12;
  const qreal mid = square.center().x();
  shield.moveTo(mid, top);
  shield.cubicTo(mid + s * 0.18, top + s * 0.1, right, top + s * 0.1, right, top + s * 0.14);
  shield.cubicTo(right, top + s * 0.55, mid + s * 0.2, bottom - s * 0.12, mid, bottom);
  shield.cubicTo(mid - s * 0.2, bottom - s * 0.12, left, top + s * 0.55, left, top + s * 0.14);
  shield.cubicTo(left, top + s * 0.1, mid - s * 0.18, top + s * 0.1, mid, top);
  QLinearGradient fill(square.topLeft(), square.bottomRight());
  fill.setColorAt(0, QColor::fromRgba(0xFFFFA64D));
  fill.setColorAt(1, QColor::fromRgba(0xFFE8561A));
  if (kind == LogoKind::loading) {
    // The splash version carries a soft halo so it reads on the near-black background.
    QRadialGradient halo(square.center(), s * 0.5);
    halo.setColorAt(0, QColor::fromRgba(0x55FF7A2F));
    halo.setColorAt(1, QColor::fromRgba(0x00FF7A2F));
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(square.center(), s * 0.5, s * 0.5);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawPath(shield);
  // The mark: a bold "B" built from strokes, so no font decides the logo's look.
  QPen mark(QColor::fromRgba(0xFF16181D), std::max<qreal>(1.5, s * 0.075));
  mark.setCapStyle(Qt::RoundCap);
  mark.setJoinStyle(Qt::RoundJoin);
  painter.setPen(mark);
  painter.setBrush(Qt::NoBrush);
  const qreal bx = mid - s * 0.12;
  const qreal by = top + s * 0.22;
  const qreal bh = s * 0.44;
  QPainterPath b;
  b.moveTo(bx, by);
  b.lineTo(bx, by + bh);
  b.moveTo(bx, by);
  b.lineTo(bx + s * 0.12, by);
  // Starting at 90 degrees and sweeping -180 goes clockwise down the right-hand side. In a 100
  // pixel square the upper bowl spans x 40 to 60 and y 28 to 50, the lower one x 40 to 64 and y 50
  // to 72.
  b.arcTo(QRectF(bx + s * 0.02, by, s * 0.2, bh / 2), 90, -180);
  b.lineTo(bx, by + bh / 2);
  b.moveTo(bx + s * 0.12, by + bh / 2);
  b.arcTo(QRectF(bx + s * 0.02, by + bh / 2, s * 0.24, bh / 2), 90, -180);
  b.lineTo(bx, by + bh);
  painter.drawPath(b);
  painter.restore();
}

// ---------------------------------------------------------------- Spinner

Spinner::Spinner(int size, qreal strokeWidth, QWidget* parent) : QWidget(parent), stroke_(strokeWidth) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TranslucentBackground);
  // Only configured here: showEvent starts the timer, so a spinner that was never shown does not
  // tick.
  timer_.setInterval(kSpinnerFrameMs);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + kSpinnerStepDegrees) % 360;
    update();
  });
  setAccessibleName("Loading");
}

void Spinner::setColor(const QColor& color) {
  color_ = color;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  drawSpinnerArc(painter, rect(), stroke_, color_, angle_);
}

// The timer runs only between show and hide, so a hidden spinner causes no wake-ups; angle_ is
// kept, and the turn resumes where it stopped.
void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

// ---------------------------------------------------------------- LogoWidget

LogoWidget::LogoWidget(LogoKind kind, int size, QWidget* parent) : QWidget(parent), kind_(kind) {
  setFixedSize(size, size);
  setObjectName(kind == LogoKind::loading ? "brem_vpn_logo_loading" : "brem_vpn_logo");
  setAccessibleName("BREM VPN");
}

void LogoWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintLogo(painter, rect(), kind_);
}

// ---------------------------------------------------------------- GradientScaffold

GradientScaffold::GradientScaffold(QWidget* child, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Adding the child to the layout makes this widget its parent, so the scaffold deletes it; the
  // zero margins let the child cover the whole painted surface.
  layout->addWidget(child);
}

void GradientScaffold::setTheme(const BremTheme& theme) {
  theme_ = theme;
  update();
}

// The background goes down first, because the two glows are translucent and blend with what is
// already there. At 900 x 600 the outer glow is centred at (540, 240) with radius 720, the inner
// one at (315, 420) with radius 780.
void GradientScaffold::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), theme_.windowBackground);
  const qreal shorter = std::min(width(), height());
  // Alignment coordinates: −1..1 across the area, so (x, y) maps to the centre plus half a side.
  auto point = [this](qreal x, qreal y) { return QPointF(width() * (x + 1) / 2, height() * (y + 1) / 2); };
  QRadialGradient outer(point(0.2, -0.2), 1.2 * shorter);
  outer.setColorAt(0, QColor::fromRgba(0x22FF7A2F));
  outer.setColorAt(1, QColor::fromRgba(0x00101010));
  painter.fillRect(rect(), outer);
  QRadialGradient inner(point(-0.3, 0.4), 1.3 * shorter);
  inner.setColorAt(0, QColor::fromRgba(0x1AFFA64D));
  inner.setColorAt(1, QColor::fromRgba(0x00000000));
  painter.fillRect(rect(), inner);
}

// ---------------------------------------------------------------- Panel

Panel::Panel(int margin, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(0);
}

void Panel::setTheme(const BremTheme& theme) {
  theme_ = theme;
  update();
}

void Panel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(theme_.panelBorder, 1));
  painter.setBrush(theme_.panelFill);
  // A one pixel pen is centred on the outline, so half a pixel of inset puts the border on whole
  // pixels and keeps its outer half from being clipped.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), BremTheme::kCardRadius,
                          BremTheme::kCardRadius);
}

// ---------------------------------------------------------------- BremButton

BremButton::BremButton(QString label, Kind kind, Glyph icon, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), icon_(icon) {
  setText(label);
  setAccessibleName(label);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  spinnerTimer_.setInterval(kSpinnerFrameMs);
  QObject::connect(&spinnerTimer_, &QTimer::timeout, this, [this] {
    spinnerAngle_ = (spinnerAngle_ + kSpinnerStepDegrees) % 360;
    update();
  });
}

void BremButton::setTheme(const BremTheme& theme) {
  theme_ = theme;
  update();
}

void BremButton::setGlyph(Glyph icon) {
  if (icon_ == icon) return;
  icon_ = icon;
  update();
}

// Repeating the current state changes nothing. The flag is set before updateEnabled, which reads
// it; a button that is also blocked stays disabled when busy ends.
void BremButton::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  if (busy) {
    spinnerTimer_.start();
  } else {
    spinnerTimer_.stop();
  }
  // Qt's button interface has no busy state; without this a screen reader hears only a dimmed
  // button and not why it does nothing.
  setAccessibleDescription(busy ? QString::fromUtf8(kBusyDescription) : QString());
  updateEnabled();
  update();
}

// Kept apart from busy_, so the two reasons can overlap and end in either order; the button is
// enabled again only when both are gone.
void BremButton::setBlocked(bool blocked) {
  blocked_ = blocked;
  updateEnabled();
}

// Both setters come through here; a setEnabled call from elsewhere lasts only until one of them
// next recomputes the state.
void BremButton::updateEnabled() { setEnabled(!busy_ && !blocked_); }

// A label 80 pixels wide gives 16 + 18 + 8 + 80 + 4 + 16 = 142. The icon's 26 pixels are reserved
// even without one, and the busy spinner needs the same 16 + 10, so neither setGlyph nor setBusy
// changes the size asked for.
QSize BremButton::sizeHint() const {
  QFontMetrics metrics(themedFont(14, QFont::DemiBold));
  // Eliding measures the text in fractional pixels; the few pixels over the rounded advance
  // keep a label that fits exactly from losing its last letters.
  return {16 + 18 + 8 + metrics.horizontalAdvance(text()) + 4 + 16, 12 + std::max(18, metrics.height()) + 12};
}

// QAbstractButton reacts to Space by itself; Return and Enter are added here. Returning without
// the base call keeps the event accepted, so it does not travel on to a parent.
void BremButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (isEnabled()) click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void BremButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool primary = kind_ == Kind::primary;
  QColor fill = primary ? theme_.primaryButtonFill : theme_.secondaryButtonFill;
  QColor border = primary ? theme_.primaryButtonBorder : theme_.secondaryButtonBorder;
  QColor ink = theme_.text;
  if (!isEnabled()) {
    fill = op(fill, fill.alphaF() * 0.6);
    ink = op(ink, 0.5);
  }
  // Pressing scales the alpha up and caps it at full opacity: 0.5 becomes 0.8, while 0.7 would
  // become 1.12 and stays at 1.0.
  if (isDown()) fill = op(fill, std::min(1.0, fill.alphaF() * 1.6));
  QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = std::min<qreal>(999, box.height() / 2);
  painter.setPen(QPen(border, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(box, radius, radius);
  if (hasFocus()) {
    painter.setPen(QPen(op(theme_.primary, 0.9), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(1.5, 1.5, -1.5, -1.5), radius - 1.5, radius - 1.5);
  }

  // Content row, centred within the inner margins (16 horizontal, 12 vertical).
  QFont font = themedFont(14, QFont::DemiBold);
  painter.setFont(font);
  QFontMetrics metrics(font);
  const int leadSize = busy_ ? 16 : (icon_ == Glyph::none ? 0 : 18);
  const int gap = busy_ ? 10 : (icon_ == Glyph::none ? 0 : 8);
  const int available = width() - 32 - leadSize - gap;
  // At width 120 with an icon, 120 - 32 - 18 - 8 leaves 62 pixels for the text. A button narrower
  // than its margins and icon gives a negative number, which max turns into 0.
  QString label = metrics.elidedText(text(), Qt::ElideRight, std::max(0, available));
  const int contentWidth = leadSize + gap + metrics.horizontalAdvance(label);
  qreal x = (width() - contentWidth) / 2.0;
  const qreal cy = height() / 2.0;
  // The spinner and its gap take the same 26 pixels as an icon and its gap, so the label does not
  // shift when busy starts on a button with an icon.
  if (busy_) {
    drawSpinnerArc(painter, QRectF(x, cy - 8, 16, 16), 2, ink, spinnerAngle_);
  } else if (leadSize > 0) {
    paintGlyph(painter, QRectF(x, cy - 9, 18, 18), icon_, ink);
  }
  x += leadSize + gap;
  painter.setPen(ink);
  painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, label);
}

// ---------------------------------------------------------------- TonalIconButton

TonalIconButton::TonalIconButton(Glyph glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph) {
  setFixedSize(34, 34);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void TonalIconButton::setGlyph(Glyph glyph) {
  glyph_ = glyph;
  update();
}

void TonalIconButton::setTheme(const BremTheme& theme) {
  theme_ = theme;
  update();
}

void TonalIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(hasFocus() ? QPen(op(theme_.primary, 0.9), 2) : Qt::NoPen);
  painter.setBrush(op(theme_.primary, isDown() ? 0.35 : 0.2));
  // One pixel of inset holds the outer half of the 2 pixel focus ring, which would otherwise be
  // clipped at the widget's edge.
  painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  // Eight pixels off each side of 34 leave an 18 pixel glyph, the size BremButton uses for its
  // icon.
  paintGlyph(painter, QRectF(rect()).adjusted(8, 8, -8, -8), glyph_, theme_.text);
}

}  // namespace brem::ui
