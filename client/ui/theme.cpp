/*
 * Builds the dark and light colour sets, blends between them, and turns colours, fonts and lengths
 * into the form widgets use. Translucent colours are made with op(), which replaces the alpha
 * instead of multiplying it, so a colour's own opacity is lost. stateInk() measures its result
 * with contrastRatio(). The two sizing helpers share fontScale(), which reads the application font
 * on each call, so a QApplication has to exist first.
 */
#include "client/ui/theme.h"

#include <QApplication>
#include <QFontInfo>

#include <algorithm>
#include <cmath>

namespace brem::ui {

QColor op(QColor color, double opacity) {
  // 0.7 × 255 is 178.49999999999997 in binary floating point; the rule means the decimal
  // product (178.5, which rounds to 179), so values within a hair of a half count as the half.
  double scaled = opacity * 255.0;
  double nudged = scaled + (scaled >= 0 ? 1e-9 : -1e-9);
  // Rounding comes before the clamp, so an opacity above 1 ends at 255 and a negative one at 0;
  // 0.12 gives 30.6 and is stored as 31.
  long alpha = std::lround(nudged);
  color.setAlpha(static_cast<int>(std::clamp(alpha, 0L, 255L)));
  return color;
}

BremTheme BremTheme::darkTheme() {
  BremTheme theme;
  theme.dark = true;
  theme.primary = QColor::fromRgba(0xFFFF7A2F);
  theme.secondary = QColor::fromRgba(0xFFFFA64D);
  theme.surface = QColor::fromRgba(0xFF0C0D14);
  theme.windowBackground = QColor::fromRgba(0xFF05060A);
  // Derived colours read surface and primary, so those have to be assigned above; 0.75 gives alpha
  // 191.
  theme.card = op(theme.surface, 0.75);
  theme.inputFill = op(Qt::black, 0.22);
  theme.inputBorder = op(Qt::white, 0.12);
  theme.inputFocusedBorder = op(theme.primary, 0.55);
  theme.text = Qt::white;
  theme.mutedText = op(Qt::white, 0.70);
  theme.panelFill = op(Qt::white, 0.06);
  theme.panelBorder = op(Qt::white, 0.12);
  theme.primaryButtonFill = op(theme.primary, 0.22);
  theme.primaryButtonBorder = op(theme.primary, 0.45);
  theme.secondaryButtonFill = op(Qt::white, 0.08);
  theme.secondaryButtonBorder = op(Qt::white, 0.14);
  theme.messageText = QColor::fromRgba(kMessageColor);
  theme.errorText = QColor::fromRgba(kErrorAccent);
  theme.noteText = theme.primary;
  return theme;
}

BremTheme BremTheme::lightTheme() {
  BremTheme theme;
  theme.dark = false;
  theme.primary = QColor::fromRgba(0xFFE86B22);
  theme.secondary = QColor::fromRgba(0xFFF2A04F);
  theme.surface = Qt::white;
  theme.windowBackground = QColor::fromRgba(0xFFF2F4F8);
  theme.card = Qt::white;
  theme.inputFill = QColor::fromRgba(0xFFF4F5F8);
  theme.inputBorder = op(Qt::black, 0.12);
  theme.inputFocusedBorder = op(theme.primary, 0.55);
  theme.text = QColor::fromRgba(0xFF16181D);
  theme.mutedText = op(Qt::black, 0.62);
  theme.panelFill = op(Qt::white, 0.90);
  theme.panelBorder = op(Qt::black, 0.10);
  theme.primaryButtonFill = op(theme.primary, 0.15);
  theme.primaryButtonBorder = op(theme.primary, 0.35);
  theme.secondaryButtonFill = op(Qt::black, 0.05);
  theme.secondaryButtonBorder = op(Qt::black, 0.12);
  theme.messageText = QColor::fromRgba(kLightWarmText);
  theme.errorText = QColor::fromRgba(kLightWarmText);
  theme.noteText = QColor::fromRgba(kLightWarmText);
  return theme;
}

namespace {
QColor blend(const QColor& a, const QColor& b, double t) {
  // A linear step on each 8-bit channel, alpha included and not premultiplied: 12 to 255 at t =
  // 0.5 is 133.5, stored as 134.
  auto channel = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                channel(a.alpha(), b.alpha()));
}
}  // namespace

BremTheme BremTheme::mix(const BremTheme& from, const BremTheme& to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  BremTheme out;
  // A flag cannot be blended, so it flips at the midpoint, where t = 0.5 already takes `to`;
  // stateInk() switches its rule at the same moment.
  out.dark = t < 0.5 ? from.dark : to.dark;
  // A colour field added to BremTheme has to be listed here too, or it stays a
  // default-constructed, invalid QColor in every blended theme.
  QColor BremTheme::*colours[] = {
      &BremTheme::primary,           &BremTheme::secondary,           &BremTheme::surface,
      &BremTheme::windowBackground,  &BremTheme::card,                &BremTheme::inputFill,
      &BremTheme::inputBorder,       &BremTheme::inputFocusedBorder,  &BremTheme::text,
      &BremTheme::mutedText,         &BremTheme::panelFill,           &BremTheme::panelBorder,
      &BremTheme::primaryButtonFill, &BremTheme::primaryButtonBorder, &BremTheme::secondaryButtonFill,
      &BremTheme::secondaryButtonBorder, &BremTheme::messageText,         &BremTheme::errorText,
      &BremTheme::noteText,
  };
  for (auto member : colours) out.*member = blend(from.*member, to.*member, t);
  return out;
}

QString cssColor(const QColor& color) {
  // Alpha is written as an integer from 0 to 255, not as web CSS's 0 to 1: white at 0.12 becomes
  // rgba(255, 255, 255, 31).
  return QString("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha());
}

double contrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& colour) {
    // Undoes the sRGB transfer curve, because luminance is a weighted sum of linear light, not of
    // the stored channel values.
    auto linear = [](double channel) {
      return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  // Lighter over darker makes the argument order irrelevant, and 0.05 keeps the divisor above
  // zero: white on black gives 1.05 / 0.05 = 21. Alpha is not read, so a translucent colour has to
  // be flattened first, as stateInk() does with the panel.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor BremTheme::stateInk(QRgb accent) const {
  QColor ink = QColor::fromRgba(accent);
  if (dark) return ink;
  // The panel at its brightest: white-ish fill over the window's light grey.
  const QColor panel = QColor::fromRgbF(
      panelFill.redF() * panelFill.alphaF() + windowBackground.redF() * (1 - panelFill.alphaF()),
      panelFill.greenF() * panelFill.alphaF() + windowBackground.greenF() * (1 - panelFill.alphaF()),
      panelFill.blueF() * panelFill.alphaF() + windowBackground.blueF() * (1 - panelFill.alphaF()));
  // Each step divides the HSV value by 1.03 and keeps the hue; an accent that already reaches 4.5
  // comes back unchanged. The cap of 100 steps guarantees that the loop ends.
  for (int step = 0; step < 100 && contrastRatio(ink, panel) < 4.5; ++step) {
    ink = ink.darker(103);
  }
  return ink;
}

double fontScale() {
  // QFontInfo, not the point size: the application font may be given in pixels, and its
  // pixel size already includes the DPI.
  const int pixels = QFontInfo(QApplication::font()).pixelSize();
  // Dividing by a double keeps the fraction: 22 px over 14.67 gives 1.5, while 13 px would give
  // 0.89 and is raised to 1.
  return std::max(1.0, pixels / kReferenceFontPixels);
}

int scaledSize(int pixels) { return static_cast<int>(std::lround(pixels * fontScale())); }

QFont themedFont(int pixelSize, QFont::Weight weight) {
  QFont font = QApplication::font();
  // QFont does not accept a pixel size of zero or less, hence the floor of 1; 14 at scale 1.5
  // becomes 21.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize * fontScale()))));
  font.setWeight(weight);
  return font;
}

}  // namespace brem::ui
