/*
 * Widens the float coordinates to double, converts them to radians and applies the haversine
 * formula to their differences.
 */
#include "core/TWKGreatCircleAngle.hpp"

#include <algorithm>
#include <cmath>

double TWKGreatCircleAngle(TWKGeoPoint p1, TWKGeoPoint p2) {
    constexpr double kRadiansPerDegree = 0.0174532925199433;
    const double x1 = static_cast<double>(p1.x) * kRadiansPerDegree;
    const double y1 = static_cast<double>(p1.y) * kRadiansPerDegree;
    const double x2 = static_cast<double>(p2.x) * kRadiansPerDegree;
    const double y2 = static_cast<double>(p2.y) * kRadiansPerDegree;
    const double dx = std::fabs(x2 - x1);
    const double dy = std::fabs(y2 - y1);
    const double sinHalfDy = std::sin(dy / 2);
    // Longitudes need no wrapping at 180°, because the squared sine repeats: 179 and -179 differ
    // by 358°, and sin²(179°) equals sin²(1°), which gives 2°.
    const double sinHalfDx = std::sin(dx / 2);
    double h = sinHalfDy * sinHalfDy + std::cos(y1) * std::cos(y2) * sinHalfDx * sinHalfDx;
    // Rounding, and latitudes beyond ±90°, can put h just outside [0, 1], where sqrt or asin give NaN.
    h = std::clamp(h, 0.0, 1.0);
    return 2 * std::asin(std::sqrt(h));
}
