#include "globe/scene/TWKGlobeGeometry.hpp"

#include <cmath>

namespace {

constexpr double kRadiansPerDegree = 0.0174532925199433;

constexpr float4x4 identityMatrix() {
    return {float4{1, 0, 0, 0}, float4{0, 1, 0, 0}, float4{0, 0, 1, 0}, float4{0, 0, 0, 1}};
}

}  // namespace

double TWKGreatCircleAngle(float2 a, float2 b) {
    return TWKGreatCircleAngle(TWKGeoPointFromCoord(a), TWKGeoPointFromCoord(b));
}

float3 TWKGlobeModelPoint(float2 coord) {
    const double lon = static_cast<double>(coord.x) * kRadiansPerDegree;
    const double lat = static_cast<double>(coord.y) * kRadiansPerDegree;
    return {static_cast<float>(std::cos(lat) * std::sin(lon)), static_cast<float>(std::sin(lat)),
            static_cast<float>(std::cos(lat) * std::cos(lon))};
}

bool TWKRaySphereHit(float3 centre, float radius, float3 origin, float3 direction, float3* hitPoint) {
    if (hitPoint) *hitPoint = float3{};
    const float r2 = radius * radius;
    if (r2 == 0.0f) return false;
    const float3 l = centre - origin;
    const float b = dot(l, direction);
    const float d2 = dot(l, l) - b * b;
    // Written so that a NaN anywhere counts as a miss rather than a hit at a NaN point.
    if (!(d2 <= r2)) return false;
    const float s = std::sqrt(r2 - d2);
    float t = b - s;
    if (t < 0.0f) t = b + s;
    if (!(t >= 0.0f)) return false;
    if (hitPoint) *hitPoint = origin + t * direction;
    return true;
}

float4 TWKGlobeInnerOrientationForCoord(float2 shownCoord) {
    const float lon = static_cast<float>(static_cast<double>(shownCoord.x) * std::numbers::pi / 180.0);
    const float lat = static_cast<float>(static_cast<double>(shownCoord.y) * std::numbers::pi / 180.0);
    const float4x4 r =
        identityMatrix() * matrix4x4_rotation(lon, 0, 1, 0) * matrix4x4_rotation(lat, -1, 0, 0);
    // The conversion gives the quaternion of the inverse rotation, which carries shownCoord onto
    // +z: exactly the orientation wanted, so it is used as it is.
    return quaternion_from_matrix3x3(matrix3x3_upper_left(r));
}
