// The globe's geometry: short-way turns, angle normalisation, the map copy's offset and where
// the marker sits.
#include "client/app/globe_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brem::globe {
namespace {

constexpr double kOregonX = 0.1592;
constexpr double kSydneyX = 0.92;

TEST(GlobeMath, ShortestDeltaTakesTheShortWay) {
  struct Case {
    double from;
    double to;
    double delta;
  };
  const Case cases[] = {
      // Oregon to Sydney goes west across the Pacific, not +4.78 round the other side.
      {angleForMapX(kOregonX), angleForMapX(kSydneyX), -1.5029},
      {angleForMapX(kSydneyX), angleForMapX(kOregonX), 1.5029},
      {0, 1, 1},
      {0, -1, -1},
      {3, -3, kTwoPi - 6},
      {-3, 3, 6 - kTwoPi},
      {0, kTwoPi * 3 + 0.5, 0.5},
      {1, 1, 0},
  };
  for (const Case& c : cases) {
    const double d = shortestDelta(c.from, c.to);
    EXPECT_NEAR(d, c.delta, 1e-3) << c.from << " → " << c.to;
    EXPECT_GE(d, -kPi);
    EXPECT_LE(d, kPi);
  }
}

TEST(GlobeMath, NormalizeLonLandsInTheHalfOpenRange) {
  const std::pair<double, double> cases[] = {
      {0, 0}, {kPi, kPi}, {-kPi, kPi}, {kPi + 0.5, -kPi + 0.5}, {-kPi - 0.5, kPi - 0.5},
      {5 * kTwoPi + 1, 1}, {-7 * kTwoPi - 1, -1},
      // Not a number of any use: a settled globe rather than a loop that never ends.
      {INFINITY, 0}, {NAN, 0},
  };
  for (const auto& [angle, expected] : cases) EXPECT_NEAR(normalizeLon(angle), expected, 1e-9) << angle;
}

TEST(GlobeMath, MapCopiesAlwaysCoverTheDisc) {
  const double side = 180;
  for (double angle = -4 * kPi; angle <= 4 * kPi; angle += 0.37) {
    const double x0 = mapOffsetX(angle, side);
    EXPECT_GT(x0, -2 * side) << angle;
    EXPECT_LE(x0, 0) << angle;
    // The disc (0..side) lies within the two copies, x0 .. x0 + 4·side.
    EXPECT_GE(x0 + 4 * side, side) << angle;
  }
  // Facing longitude 0 (u = 0.5): the map's middle column is on the centre line.
  EXPECT_NEAR(mapOffsetX(0, side) + side, side / 2, 1e-9);
}

TEST(GlobeMath, MarkerSitsOnTheCentreLineAfterATurnAndVanishesOnTheFarSide) {
  const double side = 180;
  struct Case {
    const char* what;
    double mapX;
    double mapY;
    double angle;
    std::optional<double> x;  // none: far side
  };
  const double afterTurn = angleForMapX(kOregonX) + shortestDelta(angleForMapX(kOregonX), angleForMapX(kSydneyX));
  const Case cases[] = {
      {"settled on Sydney", kSydneyX, 0.6882, normalizeLon(afterTurn), 90},
      // The last frame of that turn runs past −π; the marker still sits in the middle.
      {"end of a turn across the date line", kSydneyX, 0.6882, afterTurn, 90},
      {"Auto, facing it", 0.5, 0.46, 0, 90},
      {"90° east of the centre line is the rim", 0.75 - 1e-6, 0.5, 0, 90 + 0.92 * 90},
      {"more than 90° away", 0.76, 0.5, 0, std::nullopt},
      // Sydney from Oregon is only 86° round, near the rim; Amsterdam is over the horizon.
      {"near the rim", kSydneyX, 0.6882, angleForMapX(kOregonX), 90 - 0.92 * 90 * (1.5029 / (kPi / 2))},
      {"the far side", 0.5136, 0.2091, angleForMapX(kOregonX), std::nullopt},
  };
  for (const Case& c : cases) {
    auto point = markerPosition(c.mapX, c.mapY, c.angle, side);
    ASSERT_EQ(point.has_value(), c.x.has_value()) << c.what;
    if (point) {
      EXPECT_NEAR(point->x, *c.x, 0.01) << c.what;
    }
  }
  // Latitude: north is up, and the equator is the middle.
  EXPECT_LT(markerPosition(0.5, 0.25, 0, side)->y, 90);
  EXPECT_NEAR(markerPosition(0.5, 0.5, 0, side)->y, 90, 1e-9);
}

}  // namespace
}  // namespace brem::globe
