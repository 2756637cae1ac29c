#pragma once

// Easing curves, globe-coordinate wrapping and tweening, rectangle fitting and other small functions.

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>

#include "platform/geometry.hpp"
#include "quarvel/QVSimd.hpp"

namespace quarvel_detail {

// Progress of t through [a, b], clamped to [0, 1]. When a = b it steps from 0 to 1 at b; a NaN
// progress counts as 0.
inline double easingProgress(double a, double b, double t) {
    if (a == b) return t >= b ? 1.0 : 0.0;
    const double u = (t - a) / (b - a);
    if (!(u > 0)) return 0.0;  // NaN included
    if (u > 1) return 1.0;
    return u;
}

// Wraps v into (-half, half] with one exact remainder; what repeatedly subtracting or adding 2·half
// gives wherever that is exact. A non-finite v is returned unchanged.
inline float wrapCoordinate(float v, double half) {
    if (!std::isfinite(v)) return v;
    if (v == 0) return v;
    double r = std::fmod(static_cast<double>(v), 2 * half);
    if (r > half) {
        r -= 2 * half;
    } else if (r <= -half) {
        r += 2 * half;
    }
    if (r == 0) r = 0.0;  // a whole number of turns lands on +0
    return static_cast<float>(r);
}

}  // namespace quarvel_detail

// u², u = (t - a) / (b - a) clamped to [0, 1].
inline double QVEaseIn(double a, double b, double t) {
    const double u = quarvel_detail::easingProgress(a, b, t);
    return u * u;
}

// √u.
inline double QVEaseOut(double a, double b, double t) {
    return std::sqrt(quarvel_detail::easingProgress(a, b, t));
}

// (1 - cos(π·u)) / 2.
inline double QVSmooth(double a, double b, double t) {
    const double u = quarvel_detail::easingProgress(a, b, t);
    return 1.0 - (std::cos(std::numbers::pi * u) + 1.0) / 2.0;
}

// 1 - (sin(cos(π·u)) / sin(1) + 1) / 2.
inline double QVSuperSmooth(double a, double b, double t) {
    const double u = quarvel_detail::easingProgress(a, b, t);
    return 1.0 - (std::sin(std::cos(std::numbers::pi * u)) / 0.8414709848078965 + 1.0) / 2.0;
}

// Longitude into (-180, 180], latitude into (-90, 90], each on its own; non-finite values unchanged.
inline float2 QVNormalizeGlobeCoord(float2 coord) {
    return {quarvel_detail::wrapCoordinate(coord.x, 180.0), quarvel_detail::wrapCoordinate(coord.y, 90.0)};
}

// From from to to at t, the longitude the shorter way round (exactly 180 apart is not moved). The
// result's longitude is not wrapped again.
inline float2 QVTweenGlobeCoords(float2 from, float2 to, float t) {
    const float2 a = QVNormalizeGlobeCoord(from);
    float2 b = QVNormalizeGlobeCoord(to);
    if (b.x - a.x > 180.0f) {
        b.x -= 360.0f;
    } else if (a.x - b.x > 180.0f) {
        b.x += 360.0f;
    }
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// Unless always, an inner rectangle that fits keeps its size, centred in outer; otherwise inner's
// aspect ratio is scaled to fit outer, centred. Inner's origin is ignored. Where the ratio gives no
// number (an empty inner) the result is a zero-size rectangle at outer's centre.
inline platform::Rect QVFitRectCenteredInRect(bool always, platform::Rect inner, platform::Rect outer) {
    const platform::Point centre{outer.origin.x + outer.size.width / 2, outer.origin.y + outer.size.height / 2};
    if (!always && inner.size.width <= outer.size.width && inner.size.height <= outer.size.height) {
        return {{centre.x - inner.size.width / 2, centre.y - inner.size.height / 2}, inner.size};
    }
    const double r = inner.size.width / inner.size.height;
    platform::Rect result;
    if (r > outer.size.width / outer.size.height) {
        result.size = {outer.size.width, outer.size.width / r};
        result.origin = {outer.origin.x, centre.y - result.size.height / 2};
    } else {
        result.size = {r * outer.size.height, outer.size.height};
        result.origin = {centre.x - result.size.width / 2, outer.origin.y};
    }
    if (std::isnan(r) || std::isnan(result.size.width) || std::isnan(result.size.height)) {
        return {centre, {0, 0}};
    }
    return result;
}

// (w·cos + h·sin, h·cos + w·sin); no absolute values are taken.
inline platform::Size QVSizeForRectAfterRotating(platform::Size size, double angle) {
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return {size.width * c + size.height * s, size.height * c + size.width * s};
}

// "{10.000000, 20.000000}".
inline std::string QVStringFromSize(platform::Size size) {
    return fmt::format("{{{:f}, {:f}}}", size.width, size.height);
}

// Radians.
inline double QVGetAngle(double x1, double y1, double x2, double y2) {
    return std::atan2(y2 - y1, x2 - x1);
}

inline double QVGetDistance(double x1, double y1, double x2, double y2) {
    return std::hypot(y2 - y1, x2 - x1);
}

// A qsort comparator over doubles: 1, -1, or 0 when equal or either is NaN.
inline int32_t QVCompareDouble(const void* first, const void* second) {
    const double a = *static_cast<const double*>(first);
    const double b = *static_cast<const double*>(second);
    if (a > b) return 1;
    if (a < b) return -1;
    return 0;
}

// Bit (column % 8) of byte (column / 8 + row · bytesPerRow), bit 0 least significant.
inline void QVSetBitIn2DArray(uint8_t* array, uint32_t row, uint32_t column, uint32_t bytesPerRow, bool value) {
    const std::size_t index = column / 8 + static_cast<std::size_t>(row) * bytesPerRow;
    const auto mask = static_cast<uint8_t>(1u << (column % 8));
    if (value) {
        array[index] = static_cast<uint8_t>(array[index] | mask);
    } else {
        array[index] = static_cast<uint8_t>(array[index] & ~mask);
    }
}

inline bool QVGetBitIn2DArray(const uint8_t* array, uint32_t row, uint32_t column, uint32_t bytesPerRow) {
    const std::size_t index = column / 8 + static_cast<std::size_t>(row) * bytesPerRow;
    return (array[index] & (1u << (column % 8))) != 0;
}

// Uniform in [0, 1).
inline double QVRandomScalar() {
    return arc4random() * 0x1p-32;
}
