#pragma once
// The globe's geometry without any toolkit: how a region's map position becomes a rotation,
// how a turn picks the short way round, where the map copy starts inside the disc, and where a
// region's marker sits (or that it is on the far side).
//
// The globe is a flat equirectangular map scrolled horizontally inside a disc, not a sphere
// projection: the angle says which longitude sits on the disc's vertical centre line.
// Pure and thread-safe; nothing throws. Angles are radians.

#include <optional>

namespace brem::globe {

inline constexpr double kTwoPi = 6.283185307179586476925286766559;
inline constexpr double kPi = kTwoPi / 2;
// Turns smaller than this are not animated (rounding noise of the same region).
inline constexpr double kMinimumTurn = 0.0008;

// The rotation that puts map column `mapX` (0..1, longitude −180°..180°) on the centre line.
[[nodiscard]] double angleForMapX(double mapX);

// The signed turn from `from` to `to` the short way round, in [−π, π].
[[nodiscard]] double shortestDelta(double from, double to);

// `angle` brought into (−π, π].
[[nodiscard]] double normalizeLon(double angle);

// Left edge of the first of the two map copies drawn across a disc of side `side`, each copy
// `2 × side` wide: in (−2·side, 0], so the two copies always cover the disc and their seam never
// falls inside it.
[[nodiscard]] double mapOffsetX(double angle, double side);

struct MarkerPoint {
  double x = 0;
  double y = 0;
};

// The marker of a region at (`mapX`, `mapY`) on a disc of side `side` turned to `angle`;
// std::nullopt when the region is on the far side (more than 90° from the centre line).
[[nodiscard]] std::optional<MarkerPoint> markerPosition(double mapX, double mapY, double angle, double side);

}  // namespace brem::globe
