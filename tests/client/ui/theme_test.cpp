// The opacity rule every "colour at N %" goes through, and the colours it gives the themes.
#include "client/ui/theme.h"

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

// The desktop's font size, not fixed pixels, decides how large the text is; a desktop font at
// or below the reference keeps the sizes the screens were drawn for.
TEST(ThemeTest, TextFollowsTheDesktopsFontSize) {
  if (!QApplication::instance()) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "client_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends, as the view tests' does
  }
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
