// The opacity rule every "colour at N %" goes through, and the colours it gives the themes.
#include "client/ui/theme.h"

#include "client/ui/globe_panel.h"
#include "client/ui/home_view.h"
#include "tests/support/qt_application.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace brem::ui {
namespace {

TEST(ThemeTest, OpRoundsHalvesAwayFromZeroAndClamps) {
  const std::pair<double, int> cases[] = {
      {0.7, 179},  // 178.5 in decimals, though 0.7 × 255 is a hair below it in binary
      {1.2, 255}, {-0.1, 0}, {0.0, 0}, {1.0, 255}, {0.5, 128}, {0.22, 56}, {0.06, 15}, {0.14, 36},
  };
  for (const auto& [opacity, alpha] : cases) {
    QColor out = op(QColor::fromRgba(0x10FF7A2F), opacity);
    EXPECT_EQ(out.alpha(), alpha) << opacity;
    EXPECT_EQ(out.rgb(), QColor::fromRgba(0xFFFF7A2F).rgb()) << "channels unchanged";
  }
}

TEST(ThemeTest, ThemesCarryTheStatedColours) {
  BremTheme dark = BremTheme::darkTheme();
  EXPECT_EQ(dark.primary.rgba(), 0xFFFF7A2Fu);
  EXPECT_EQ(dark.windowBackground.rgba(), 0xFF05060Au);
  EXPECT_EQ(dark.card.rgba(), 0xBF0C0D14u);  // surface at 75 % (191.25 → 191)
  EXPECT_EQ(dark.primaryButtonFill.rgba(), 0x38FF7A2Fu);
  BremTheme light = BremTheme::lightTheme();
  EXPECT_EQ(light.primary.rgba(), 0xFFE86B22u);
  EXPECT_EQ(light.windowBackground.rgba(), 0xFFF2F4F8u);
  EXPECT_EQ(light.text.rgba(), 0xFF16181Du);
  EXPECT_EQ(light.panelBorder.rgba(), 0x1A000000u);
  // A transition passes through both ends exactly.
  EXPECT_EQ(BremTheme::mix(dark, light, 0).windowBackground, dark.windowBackground);
  EXPECT_EQ(BremTheme::mix(dark, light, 1).windowBackground, light.windowBackground);
}

// `top` drawn over the opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom) {
  const double a = top.alphaF();
  auto mix = [a](double t, double b) { return t * a + b * (1 - a); };
  return QColor::fromRgbF(mix(top.redF(), bottom.redF()), mix(top.greenF(), bottom.greenF()),
                          mix(top.blueF(), bottom.blueF()));
}

TEST(ThemeTest, ContrastRatioFollowsWcag) {
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
  EXPECT_NEAR(contrastRatio(QColor::fromRgba(kMessageColor), Qt::white), 1.87, 0.01);
}

// Every text colour the themes give, on the panels it is drawn on (also under the warm glow of
// the background at its strongest), reads at WCAG AA: 4.5:1.
TEST(ThemeTest, TextIsReadableOnThePanelsInBothThemes) {
  struct Ink {
    const char* name;
    QColor BremTheme::*colour;
  };
  const Ink inks[] = {{"text", &BremTheme::text},
                      {"muted text", &BremTheme::mutedText},
                      {"message", &BremTheme::messageText},
                      {"login error", &BremTheme::errorText},
                      {"note", &BremTheme::noteText}};
  const QColor glow = QColor::fromRgba(0x22FF7A2F);
  for (const BremTheme& theme : {BremTheme::darkTheme(), BremTheme::lightTheme()}) {
    const QColor panel = over(theme.panelFill, theme.windowBackground);
    const QColor glowingPanel = over(theme.panelFill, over(glow, theme.windowBackground));
    for (const Ink& ink : inks) {
      SCOPED_TRACE(std::string(theme.dark ? "dark, " : "light, ") + ink.name);
      for (const QColor& background : {panel, glowingPanel}) {
        EXPECT_GE(contrastRatio(over(theme.*ink.colour, background), background), 4.5)
            << (theme.*ink.colour).name().toStdString() << " on " << background.name().toStdString();
      }
    }
    // The buttons' labels on their own tinted fills.
    for (const QColor& fill : {theme.primaryButtonFill, theme.secondaryButtonFill}) {
      const QColor button = over(fill, panel);
      EXPECT_GE(contrastRatio(theme.text, button), 4.5) << (theme.dark ? "dark " : "light ") << fill.name().toStdString();
    }
  }
  // The dark theme keeps its colours.
  EXPECT_EQ(BremTheme::darkTheme().messageText.rgba(), kMessageColor);
  EXPECT_EQ(BremTheme::darkTheme().errorText.rgba(), kErrorAccent);
}

// The home screen's state line in each state's colour: as drawn in the dark theme, readable on
// the light theme's panels.
TEST(ThemeTest, TheStateLineIsReadableInTheLightThemeAndUnchangedInTheDark) {
  const QRgb accents[] = {kConnectedGreen, kDisconnectedOrange, kReconnectingAmber, kBlockedRed};
  const BremTheme light = BremTheme::lightTheme();
  const QColor panel = over(light.panelFill, light.windowBackground);
  const QColor glowingPanel = over(light.panelFill, over(QColor::fromRgba(0x22FF7A2F), light.windowBackground));
  for (QRgb accent : accents) {
    SCOPED_TRACE(QColor::fromRgba(accent).name().toStdString());
    EXPECT_EQ(BremTheme::darkTheme().stateInk(accent).rgba(), accent);
    const QColor ink = light.stateInk(accent);
    EXPECT_GE(contrastRatio(ink, panel), 4.5);
    EXPECT_GE(contrastRatio(ink, glowingPanel), 4.5);
    // Darkened, not another colour: the hue stays within a few degrees.
    EXPECT_NEAR(ink.hslHueF(), QColor::fromRgba(accent).hslHueF(), 0.02);
  }
}

// The desktop's font size, not fixed pixels, decides how large the text is; a desktop font at
// or below the reference keeps the sizes the screens were drawn for.
TEST(ThemeTest, TextFollowsTheDesktopsFontSize) {
  testing::ensureApplication<QApplication>();
  const QFont original = QApplication::font();
  const std::pair<int, int> cases[] = {{8, 14}, {11, 14}, {22, 28}};  // desktop points, then pixels of a 14 px font
  for (const auto& [points, pixels] : cases) {
    QFont desktop = original;
    desktop.setPointSize(points);
    QApplication::setFont(desktop);
    EXPECT_EQ(themedFont(14, QFont::Normal).pixelSize(), pixels) << points << " pt";
  }
  QApplication::setFont(original);
}

}  // namespace
}  // namespace brem::ui
