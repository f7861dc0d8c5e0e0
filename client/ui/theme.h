#pragma once
// BremTheme: the two brightness variants of the product's look (orange accent on near-black or
// on light grey) and `op`, the opacity function every colour "at N %" goes through.
//
// A theme is a plain value; `mix` blends two of them, which is how the root view animates a
// switch. Widgets take the theme they are given and repaint; nothing reads a global.

#include <QColor>
#include <QFont>

namespace brem::ui {

// `color` with its alpha replaced by opacity × 255, rounded half away from zero and clamped to
// 0..255; the colour channels are unchanged.
[[nodiscard]] QColor op(QColor color, double opacity);

struct BremTheme {
  bool dark = true;
  QColor primary;
  QColor secondary;
  QColor surface;
  QColor windowBackground;
  QColor card;  // no elevation, radius kCardRadius
  QColor inputFill;
  QColor inputBorder;
  QColor inputFocusedBorder;  // width kInputFocusedBorderWidth
  QColor text;                // text and icons on buttons
  QColor mutedText;
  QColor panelFill;
  QColor panelBorder;
  QColor primaryButtonFill;
  QColor primaryButtonBorder;
  QColor secondaryButtonFill;
  QColor secondaryButtonBorder;
  // Warm text on the panels: the home screen's message line, the login screen's error, the
  // settings' notes. The light theme's are darkened to stay readable on white (WCAG AA, 4.5:1).
  QColor messageText;
  QColor errorText;
  QColor noteText;

  static constexpr int kCardRadius = 18;
  static constexpr int kInputRadius = 14;
  static constexpr double kInputFocusedBorderWidth = 1.4;

  // A state's colour (the state line's green, amber, red, orange) as text on this theme's panels:
  // unchanged in the dark theme; in the light one darkened, hue kept, until it reads at 4.5:1.
  [[nodiscard]] QColor stateInk(QRgb accent) const;

  [[nodiscard]] static BremTheme darkTheme();
  [[nodiscard]] static BremTheme lightTheme();
  // `from` at t = 0, `to` at t = 1, every colour blended channel by channel.
  [[nodiscard]] static BremTheme mix(const BremTheme& from, const BremTheme& to, double t);
};

inline constexpr QRgb kSplashBackground = 0xFF070A12;
inline constexpr QRgb kErrorAccent = 0xFFFFA280;
// The home screen's message line (dashboard and settings alike), in the dark theme.
inline constexpr QRgb kMessageColor = 0xFFFFA980;
// The light theme's warm text: the same orange, dark enough for a white panel.
inline constexpr QRgb kLightWarmText = 0xFFB0481C;
inline constexpr QRgb kSeedColor = 0xFFFF7A2F;

// How much larger than the screens were drawn for the desktop wants its text: the application
// font's size over kReferenceFontPixels, never below 1. It follows the desktop's font size and
// its text scaling (which reaches Qt as the logical DPI), read when asked.
inline constexpr double kReferenceFontPixels = 11.0 * 96.0 / 72.0;  // an 11 pt font at 96 DPI
[[nodiscard]] double fontScale();
// A font of `pixelSize` (at the reference font size) times fontScale() and `weight`, based on
// the application's.
[[nodiscard]] QFont themedFont(int pixelSize, QFont::Weight weight);
// A length drawn for the reference font (a row's height, a text button's) times fontScale(), so
// what holds text grows with it.
[[nodiscard]] int scaledSize(int pixels);
// A colour as a style sheet writes it, alpha included.
[[nodiscard]] QString cssColor(const QColor& color);
// The WCAG 2 contrast ratio of two opaque colours, 1 to 21.
[[nodiscard]] double contrastRatio(const QColor& a, const QColor& b);

}  // namespace brem::ui
