/*
 * Turns the stored coordinates, sizes and life-cycle values of the globe's objects into model
 * matrices, point lists and log text. Beams and pins share one standing rotation, so their
 * transforms work along local +y and are recomputed on each call. For arcs, the constructor
 * derives an angle and a point count, pointPositions samples the curve from them, and
 * makeVertexBuffer uploads that sample once. Setters leave a buffer already made as it is.
 */
#include "globe/scene/TWKGlobeScene.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "quarvel/QVEasingGeometry.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr float kHalfPi = static_cast<float>(std::numbers::pi / 2);

constexpr float4x4 identityMatrix() {
    return {float4{1, 0, 0, 0}, float4{0, 1, 0, 0}, float4{0, 0, 1, 0}, float4{0, 0, 0, 1}};
}

// Turns the object's local +y onto the outward normal at the coordinate.
float4x4 standUpAt(float2 lonLat) {
    // Read from right to left: the quarter turn takes +y to +z, the latitude tilts it towards the
    // pole, and the longitude then swings it round the y axis.
    return identityMatrix() * matrix4x4_rotation(lonLat.x * kTWKGlobeRadiansPerDegree, float3{0, 1, 0}) *
           matrix4x4_rotation(lonLat.y * kTWKGlobeRadiansPerDegree, float3{-1, 0, 0}) *
           matrix4x4_rotation(kHalfPi, float3{1, 0, 0});
}

// The rotation that carries (0, 0, -1) onto the model point of the coordinate, as a quaternion.
float4 endOrientation(float2 lonLat) {
    const float4x4 m = matrix4x4_rotation(static_cast<float>(std::numbers::pi), float3{0, 1, 0}) *
                       matrix4x4_rotation(lonLat.x * kTWKGlobeRadiansPerDegree, float3{0, 1, 0}) *
                       matrix4x4_rotation(lonLat.y * kTWKGlobeRadiansPerDegree, float3{1, 0, 0});
    // quaternion_from_matrix3x3 answers the inverse rotation; its conjugate is the rotation of m.
    return quaternion_conjugate(quaternion_from_matrix3x3(matrix3x3_upper_left(m)));
}

}  // namespace

// ---- TWKGlobeStickOn ----------------------------------------------------------------------------------

float4x4 TWKGlobeStickOn::transform() const { return identityMatrix(); }

bool TWKGlobeStickOn::setAnimatedFloat(std::string_view key, float value) {
    if (key == "lifecycle") {
        setLifecycle(value);
        return true;
    }
    return false;
}

std::string TWKGlobeStickOn::description() const {
    return fmt::format("<TWKGlobeStickOn {}>", fmt::ptr(this));
}

// ---- TWKGlobeBeam -------------------------------------------------------------------------------------

float4x4 TWKGlobeBeam::transform() const {
    const float diameter = 2 * baseRadius_;
    // The innermost shift puts the base of the centred cylinder at y = 0, so scaling by height_
    // moves only the top: a height_ of 0.2 spans 0.99 to 1.19 from the globe's centre.
    return standUpAt(lonLat_) * matrix4x4_translation(0, 0.99f, 0) * matrix4x4_scale(diameter, height_, diameter) *
           matrix4x4_translation(0, 0.5f, 0);
}

bool TWKGlobeBeam::setAnimatedFloat(std::string_view key, float value) {
    if (key == "height") {
        setHeight(value);
        return true;
    }
    return TWKGlobeStickOn::setAnimatedFloat(key, value);
}

std::string TWKGlobeBeam::description() const {
    return fmt::format("<TWKGlobeBeam ({:.2f}, {:.2f})>", lonLat_.x, lonLat_.y);
}

// ---- TWKGlobeKezline ----------------------------------------------------------------------------------

TWKGlobeKezline::TWKGlobeKezline(float2 coord0, float2 coord1) : lonLat0_(coord0), lonLat1_(coord1) {
    dist_ = static_cast<float>(TWKGreatCircleAngle(coord0, coord1));
    // A NaN or infinite angle (from ends that are not finite) has no nearest integer.
    const double points = std::isfinite(dist_) ? static_cast<double>(dist_) * 320.0 : 0.0;
    // A dist_ of 1.5 gives 480 points; 0.05 gives 16, raised to 20.
    numPoints_ = static_cast<int32_t>(std::max(20L, std::lround(points)));
}

std::vector<float> TWKGlobeKezline::pointPositions() const {
    const int32_t n = numPoints_;
    if (n <= 0) return {};
    const float4 q0 = endOrientation(lonLat0_);
    float4 q1 = endOrientation(lonLat1_);
    // A quaternion and its negative are the same rotation, so the flip keeps the end point and
    // selects the shorter way round.
    if (dot(q0, q1) < 0.0f) q1 = -q1;
    // A dist_ of 1 gives a peak of 0.16; ends that coincide still get 0.04.
    const float bulge = static_cast<float>(static_cast<double>(dist_) * 0.12 + 0.04);
    std::vector<float> points;
    points.reserve(static_cast<std::size_t>(n) * 3);
    for (int32_t i = 0; i < n; ++i) {
        // A single point sits at the start rather than at 0 / 0.
        const float t = n == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(n - 1);
        // u runs from -1 to 1, so the height is 0 at both ends and bulge in the middle; at t =
        // 0.25 it is 0.75 of bulge.
        const float u = 2.0f * t - 1.0f;
        const float height = (1.0f - u * u) * bulge;
        const float4 q = quaternion_slerp(q0, q1, t);
        const float3 p = quaternion_rotate_vector(q, float3{0, 0, -(1.0f + height)});
        points.insert(points.end(), {p.x, p.y, p.z});
    }
    return points;
}

void TWKGlobeKezline::makeVertexBuffer(TWKGlobeGPUFactory& factory) {
    if (vertexBuffer_) {
        QVLog(8, "Tried to make a vertex buffer for {} when one already existed", description());
        return;
    }
    // A negative count is no more drawable than 0, and n × 12 bytes of it no size at all.
    if (numPoints_ <= 0) {
        QVLog(8, "Tried to make a vertex buffer for {} with 0 points", description());
        return;
    }
    const std::vector<float> points = pointPositions();
    std::shared_ptr<TWKGlobeGPUBuffer> buffer = factory.makeVertexBuffer(std::as_bytes(std::span(points)));
    if (!buffer) {
        QVLog(8, "Failed to create vertex buffer for {}", description());
        return;
    }
    // Stored only on success, so a call after a failed one can try again.
    vertexBuffer_ = std::move(buffer);
}

std::string TWKGlobeKezline::description() const {
    return fmt::format("<TWKGlobeKezline ({:.2f}, {:.2f}) -> ({:.2f}, {:.2f}) n={}>", lonLat0_.x, lonLat0_.y,
                       lonLat1_.x, lonLat1_.y, numPoints_);
}

// ---- TWKGlobePin --------------------------------------------------------------------------------------

float4x4 TWKGlobePin::transform() const {
    float4x4 m = standUpAt(lonLat_) * matrix4x4_translation(0, 1, 0);
    if (lifecycle() < 1.0f) {
        // Lifted while appearing; drops onto the surface as the life cycle reaches 1.
        const float lift = static_cast<float>(0.06 * QVEaseIn(1, 0, lifecycle()));
        m = m * matrix4x4_translation(0, lift, 0);
    }
    // The innermost shift is scaled with the pin, so local y = -1 stays at the foot whatever
    // heightBoost_ is; with a boost of 0.5, h is 0.045 and local y = 1 lands 0.09 above the foot.
    const float h = static_cast<float>((static_cast<double>(heightBoost_) + 1.0) * static_cast<double>(0.03f));
    return m * matrix4x4_scale(0.018f, h, 0.018f) * matrix4x4_translation(0, 1, 0);
}

std::string TWKGlobePin::description() const {
    // One load serves both the null test and the name, so a setServer in between cannot swap the
    // object.
    const TWKProxyServerPtr s = server();
    const std::optional<std::string> name = s ? s->shortName() : std::nullopt;
    return fmt::format("<TWKGlobePin ({:.2f}, {:.2f}) {}>", lonLat_.x, lonLat_.y, name.value_or("(null)"));
}
