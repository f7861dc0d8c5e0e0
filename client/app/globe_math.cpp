#include "client/app/globe_math.h"

#include <algorithm>
#include <cmath>

namespace brem::globe {

double angleForMapX(double mapX) { return (mapX - 0.5) * kTwoPi; }

double shortestDelta(double from, double to) {
  double d = std::fmod(to - from, kTwoPi);
  if (d < 0) d += kTwoPi;
  if (d > kPi) d -= kTwoPi;
  if (d < -kPi) d += kTwoPi;
  return d;
}

double normalizeLon(double angle) {
  if (!std::isfinite(angle)) return 0;
  // fmod first so a huge angle does not spin the loops below for ever.
  angle = std::fmod(angle, kTwoPi);
  while (angle <= -kPi) angle += kTwoPi;
  while (angle > kPi) angle -= kTwoPi;
  return angle;
}

double mapOffsetX(double angle, double side) {
  const double w = 2 * side;
  if (w <= 0) return 0;
  double u = std::fmod(angle / kTwoPi + 0.5, 1.0);
  if (u < 0) u += 1.0;
  const double r = side / 2;
  double x0 = std::fmod(r - u * w, w);
  if (x0 < 0) x0 += w;
  if (x0 > 0) x0 -= w;
  return x0;
}

std::optional<MarkerPoint> markerPosition(double mapX, double mapY, double angle, double side) {
  const double phi = (0.5 - mapY) * kPi;
  // Brought into (−π, π] like the map it sits on: a turn crossing the date line runs the angle
  // past ±π, and an unwrapped difference of nearly 2π would pin a visible marker to the rim.
  const double lambda = normalizeLon((mapX - 0.5) * kTwoPi - angle);
  if (!(std::cos(phi) * std::cos(lambda) > 0)) return std::nullopt;
  const double r = side / 2;
  const double quarter = kPi / 2;
  return MarkerPoint{r + std::clamp(lambda / quarter, -1.0, 1.0) * 0.92 * r,
                     r - std::clamp(phi / quarter, -1.0, 1.0) * 0.92 * r};
}

}  // namespace brem::globe
