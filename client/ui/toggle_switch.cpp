/*
 * Paints the switch from the base button's checked state, which a click leaves alone and setOn()
 * updates together with the accessible description.
 */
#include "client/ui/toggle_switch.h"

#include <QPainter>

namespace brem::ui {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(sizeHint());
  // Checkable for screen readers; nextCheckState() is empty, so a click only asks.
  setCheckable(true);
  // Has to match the initial unchecked state, because setOn(false) on a new switch returns early
  // and would not write it.
  setAccessibleDescription(QStringLiteral("off"));
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (requested) requested(!isChecked());
  });
}

void ToggleSwitch::setTheme(const BremTheme& theme) {
  theme_ = theme;
  update();
}

void ToggleSwitch::setOn(bool on) {
  if (isChecked() == on) return;
  // This emits toggled() but not clicked(), so showing a value does not call `requested` again.
  setChecked(on);
  setAccessibleDescription(on ? QStringLiteral("on") : QStringLiteral("off"));
  update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double dim = isEnabled() ? 1.0 : 0.45;
  const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
  const qreal radius = track.height() / 2;
  QColor fill = isChecked() ? theme_.primary : op(theme_.mutedText, 0.35);
  painter.setPen(hasFocus() ? QPen(op(theme_.primary, 0.9), 2) : QPen(Qt::NoPen));
  // op() replaces alpha, so the fill's own alpha is multiplied in by hand; otherwise a disabled
  // "off" track would go from 0.35 up to 0.45.
  painter.setBrush(op(fill, fill.alphaF() * dim));
  painter.drawRoundedRect(track, radius, radius);
  const qreal knob = track.height() + 2;
  // At 44 × 24 the track spans x 1 to 43 and the knob is 20 wide: it starts at 24 when on and at 0
  // when off.
  const qreal x = isChecked() ? track.right() - knob + 1 : track.left() - 1;
  // A faint rim keeps the white knob visible on a light panel.
  painter.setPen(QPen(op(QColor(Qt::black), 0.18 * dim), 1));
  painter.setBrush(op(QColor(Qt::white), dim));
  painter.drawEllipse(QRectF(x, track.center().y() - knob / 2, knob, knob));
}

}  // namespace brem::ui
