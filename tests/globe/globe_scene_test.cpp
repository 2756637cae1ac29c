// Geometry on the unit globe, the scene objects' transforms and point lists, and the globe camera.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "event_capture.hpp"
#include "globe/scene/TWKGlobeCamera.hpp"
#include "globe/scene/TWKGlobeGeometry.hpp"
#include "globe/scene/TWKGlobeScene.hpp"

namespace {

using twk::test::EventCapture;
using twk::test::linesAt;

constexpr double kPi = std::numbers::pi;
constexpr float kEps = 2e-6f;  // a few float ulps around 1

::testing::AssertionResult near3(float3 actual, float3 expected, float tolerance) {
    // The difference is checked axis by axis, so the tolerance bounds a box rather than a
    // distance. A NaN in a component makes its comparison false and therefore counts as a failure.
    const float3 d = actual - expected;
    if (std::fabs(d.x) <= tolerance && std::fabs(d.y) <= tolerance && std::fabs(d.z) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << actual.x << ", " << actual.y << ", " << actual.z
                                         << ") is not within " << tolerance << " of (" << expected.x << ", "
                                         << expected.y << ", " << expected.z << ")";
}

// The w of 1 lets the matrix's translation act on the point. The resulting w is dropped without a
// divide, so this suits affine transforms but not a projection.
float3 apply(const float4x4& m, float3 p) { return (m * float4{p, 1.0f}).xyz(); }

// Longitude 0 looks along +z and 90 along +x, with y as the polar axis: (1, 0, 0) gives atan2(1,
// 0), which is 90. The result lies in -180 to 180.
double longitudeOf(float3 p) { return std::atan2(p.x, p.z) * 180.0 / kPi; }
// Dividing by the length makes the latitude independent of height, so points raised above the
// surface can be measured as well. The zero vector has no latitude and yields NaN.
double latitudeOf(float3 p) { return std::asin(p.y / length(p)) * 180.0 / kPi; }

// ---- TWKRaySphereHit ----------------------------------------------------------------------------------

TEST(TWKRaySphereHit, Table) {
    // On a miss, `point` is still compared: it holds the value the function must leave in the
    // output, which is the zero vector.
    struct Case {
        const char* name;
        float3 centre;
        float radius;
        float3 origin;
        float3 direction;
        bool hit;
        float3 point;
    };
    // The grazing row is the boundary case. The ray passes the centre at distance 1, exactly the
    // radius, so both intersections fall together at distance 5 from the origin, at (1, 0, 0). In
    // the row with the origin inside, the ray starts at z = 0.5 and the nearer intersection lies
    // behind it, so the exit at z = 1 is the answer.
    const Case cases[] = {
        {"from outside, straight in", {0, 0, 0}, 1, {0, 0, 7}, {0, 0, -1}, true, {0, 0, 1}},
        {"origin inside: the far side", {0, 0, 0}, 1, {0, 0, 0.5f}, {0, 0, 1}, true, {0, 0, 1}},
        {"sphere wholly behind", {0, 0, 0}, 1, {0, 0, 7}, {0, 0, 1}, false, {}},
        {"grazing: hit at distance B", {0, 0, 0}, 1, {1, 0, 5}, {0, 0, -1}, true, {1, 0, 0}},
        {"passing beside", {0, 0, 0}, 1, {1.5f, 0, 5}, {0, 0, -1}, false, {}},
        {"radius 0", {0, 0, 0}, 0, {0, 0, 7}, {0, 0, -1}, false, {}},
        {"off-centre sphere", {2, 3, 0}, 0.5f, {2, 10, 0}, {0, -1, 0}, true, {2, 3.5f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a value no row expects shows that the output is written on a miss too, not
        // just left alone.
        float3 point{9, 9, 9};
        EXPECT_EQ(TWKRaySphereHit(c.centre, c.radius, c.origin, c.direction, &point), c.hit);
        EXPECT_TRUE(near3(point, c.point, kEps));
        // The same answer without a pointer.
        EXPECT_EQ(TWKRaySphereHit(c.centre, c.radius, c.origin, c.direction), c.hit);
    }
}

// Comparisons with NaN are false, so a test written the wrong way round could report a hit at a
// NaN point. A NaN in the origin or in the radius has to end as a plain miss, and for the origin
// the output is checked to be zeroed.
TEST(TWKRaySphereHit, NaNInputsMiss) {
    const float nan = std::nanf("");
    float3 point{9, 9, 9};
    EXPECT_FALSE(TWKRaySphereHit({0, 0, 0}, 1, {nan, 0, 7}, {0, 0, -1}, &point));
    EXPECT_EQ(point, float3{});
    EXPECT_FALSE(TWKRaySphereHit({0, 0, 0}, nan, {0, 0, 7}, {0, 0, -1}, &point));
}

// ---- TWKGlobeGeometry ---------------------------------------------------------------------------------

TEST(TWKGlobeGeometry, GreatCircleAngleOfCoordinatesIsTheCoreAngle) {
    // Coordinates are (longitude, latitude) in degrees, while the angle is in radians.
    struct Case {
        float2 a, b;
        double angle, tolerance;
    };
    // The pair at 179 and -179 must be measured across the date line: 2 degrees, about 0.0349, not
    // 358. At latitude 90 different longitudes name the same pole, and rounding may leave a tiny
    // angle there, hence the wider 1e-7. Identical coordinates have tolerance 0 and must give
    // exactly 0.
    const Case cases[] = {
        {{0, 0}, {90, 0}, kPi / 2, 1e-12},
        {{0, 0}, {180, 0}, kPi, 1e-12},
        {{179, 0}, {-179, 0}, 2 * kPi / 180, 1e-12},
        {{0, 90}, {120, 90}, 0, 1e-7},
        {{30, 45}, {30, 45}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.a.x << ", " << c.a.y << ") - (" << c.b.x << ", " << c.b.y << ")");
        const double angle = TWKGreatCircleAngle(c.a, c.b);
        EXPECT_NEAR(angle, c.angle, c.tolerance);
        // This is an exact comparison on purpose: both overloads must agree to the last bit, not
        // just within a tolerance.
        EXPECT_EQ(angle, TWKGreatCircleAngle(TWKGeoPointFromCoord(c.a), TWKGeoPointFromCoord(c.b)));
    }
}

TEST(TWKGlobeGeometry, ModelPoints) {
    EXPECT_TRUE(near3(TWKGlobeModelPoint({0, 0}), {0, 0, 1}, kEps));
    EXPECT_TRUE(near3(TWKGlobeModelPoint({90, 0}), {1, 0, 0}, kEps));
    EXPECT_TRUE(near3(TWKGlobeModelPoint({0, 90}), {0, 1, 0}, kEps));
    // At a pole the longitude must not matter, so 180 still ends on the axis. The cosine of 90
    // degrees rounds to a tiny non-zero number, which the tolerance absorbs.
    EXPECT_TRUE(near3(TWKGlobeModelPoint({180, -90}), {0, -1, 0}, kEps));
    // This general point is converted back to degrees with the helpers above, which catches a
    // swapped axis or sign that points on the axes could hide.
    const float3 p = TWKGlobeModelPoint({-120, -20});
    EXPECT_NEAR(length(p), 1.0f, kEps);
    EXPECT_NEAR(longitudeOf(p), -120, 1e-4);
    EXPECT_NEAR(latitudeOf(p), -20, 1e-4);
}

TEST(TWKGlobeGeometry, InnerOrientationTurnsTheShownCoordinateToTheCamera) {
    // The camera looks at the +z side of the globe, so for each coordinate the rotation must carry
    // its model point to (0, 0, 1).
    for (float2 c : {float2{0, 0}, float2{90, 0}, float2{30, 45}, float2{-120, -20}}) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        const float4 q = TWKGlobeInnerOrientationForCoord(c);
        const float3 model = TWKGlobeModelPoint(c);
        EXPECT_NEAR(length(q), 1.0f, kEps);
        // The quaternion is applied directly and then through its matrix. Both must turn the same
        // way, since a matrix built with the opposite convention would show the mirrored place.
        EXPECT_TRUE(near3(quaternion_rotate_vector(q, model), {0, 0, 1}, 1e-5f));
        EXPECT_TRUE(near3(apply(matrix4x4_from_quaternion(q), model), {0, 0, 1}, 1e-5f));
        // (0, 0) is left out because its model point is already at +z. A rotation that keeps a
        // point in place keeps it under its inverse too, so the two directions cannot be told
        // apart there.
        if (c.x != 0 || c.y != 0) {
            // The opposite rotation turns the point elsewhere.
            EXPECT_FALSE(near3(quaternion_rotate_vector(quaternion_conjugate(q), model), {0, 0, 1}, 1e-2f));
        }
    }
}

// ---- TWKGlobeKezline ----------------------------------------------------------------------------------

float3 pointAt(const std::vector<float>& points, std::size_t i) {
    // Positions are packed as x, y, z without padding, so point i starts at float 3 * i. The index
    // is not checked, so a caller has to know the point count first.
    return {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
}

TEST(TWKGlobeKezline, EndsLieOnTheirModelPoints) {
    struct Case {
        float2 a, b;
    };
    // The pair from 170 to -170 crosses the date line, where interpolating the raw longitudes
    // would run the long way round the globe.
    const Case cases[] = {{{0, 0}, {90, 0}}, {{30, 45}, {-120, -20}}, {{170, 10}, {-170, 10}},
                          {{-75, -60}, {100, 70}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.a.x << ", " << c.a.y << ") - (" << c.b.x << ", " << c.b.y << ")");
        const TWKGlobeKezline line(c.a, c.b);
        const std::vector<float> points = line.pointPositions();
        ASSERT_EQ(points.size(), static_cast<std::size_t>(line.numPoints()) * 3);
        EXPECT_TRUE(near3(pointAt(points, 0), TWKGlobeModelPoint(c.a), 1e-5f));
        EXPECT_TRUE(near3(pointAt(points, line.numPoints() - 1), TWKGlobeModelPoint(c.b), 1e-5f));
        // Every point stands between the surface and the top of the bulge.
        const float bulge = line.dist() * 0.12f + 0.04f;
        // ASSERT instead of EXPECT stops at the first bad point, as one wrong curve could
        // otherwise report hundreds of failures. kEps on both sides allows for rounding where the
        // line touches the surface at its ends.
        for (int i = 0; i < line.numPoints(); ++i) {
            const float r = length(pointAt(points, i));
            ASSERT_GE(r, 1.0f - kEps) << i;
            ASSERT_LE(r, 1.0f + bulge + kEps) << i;
        }
    }
}

// With 503 points the indices run from 0 to 502, so index 251 is exactly halfway, where the bulge
// is at its full height. The expected radius is 1 + 0.04 + 0.12 × 1.5708, about 1.2285.
TEST(TWKGlobeKezline, MiddlePointStandsAboveTheMiddleAtTheBulge) {
    const TWKGlobeKezline line({0, 0}, {90, 0});
    EXPECT_NEAR(line.dist(), kPi / 2, 1e-6);
    ASSERT_EQ(line.numPoints(), 503);
    const float3 middle = pointAt(line.pointPositions(), 251);
    EXPECT_NEAR(longitudeOf(middle), 45, 1e-4);
    EXPECT_NEAR(latitudeOf(middle), 0, 1e-4);
    EXPECT_NEAR(length(middle), 1 + 0.04 + 0.12 * kPi / 2, 1e-5);
}

TEST(TWKGlobeKezline, ArcBetweenEqualLatitudesFollowsTheLatitude) {
    const TWKGlobeKezline line({0, 45}, {90, 45});
    // Only an odd count has a point exactly in the middle. With an even one, numPoints / 2 would
    // lie past the middle and the longitude check would be off.
    ASSERT_EQ(line.numPoints() % 2, 1);
    const float3 middle = pointAt(line.pointPositions(), static_cast<std::size_t>(line.numPoints() / 2));
    EXPECT_NEAR(latitudeOf(middle), 45, 1e-3);  // the great circle's middle lies at 54.7
    EXPECT_NEAR(longitudeOf(middle), 45, 1e-3);
}

TEST(TWKGlobeKezline, PointCounts) {
    struct Case {
        const char* name;
        float2 a, b;
        int32_t numPoints;
    };
    // Coordinates are given in degrees, so 0.1 radian along the equator becomes a longitude of
    // about 5.73.
    const float tenthRadian = static_cast<float>(0.1 * 180 / kPi);
    // The counts fit 320 points per radian, rounded, with a floor of 20: 0.1 gives 32, π / 2 gives
    // 502.65 and so 503, and π gives 1005.3 and so 1005. One degree would give about 5 and is
    // raised to 20. Coordinates that are not finite have to end at the same floor rather than at a
    // meaningless size.
    const Case cases[] = {
        {"0.1 rad", {0, 0}, {tenthRadian, 0}, 32},
        {"antipodal", {0, 0}, {180, 0}, 1005},
        {"quarter", {0, 0}, {90, 0}, 503},
        {"short: at least 20", {10, 10}, {11, 10}, 20},
        {"identical", {30, 45}, {30, 45}, 20},
        {"NaN longitude", {std::nanf(""), 0}, {10, 0}, 20},
        {"infinite latitude", {0, INFINITY}, {10, 0}, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TWKGlobeKezline line(c.a, c.b);
        EXPECT_EQ(line.numPoints(), c.numPoints);
        EXPECT_EQ(line.pointSizeMultiplier(), 1.0);
        EXPECT_EQ(line.pointAlphaMultiplier(), 1.0);
        EXPECT_EQ(line.lifecycle(), 0.0f);
        // The list must match the count even for the NaN and infinite rows. Their positions are
        // not compared.
        EXPECT_EQ(line.pointPositions().size(), static_cast<std::size_t>(c.numPoints) * 3);
    }
}

TEST(TWKGlobeKezline, IdenticalEndsRiseAndFallOnOneRadius) {
    const TWKGlobeKezline line({30, 45}, {30, 45});
    // With a distance of 0 the distance-dependent part of the bulge vanishes, and just the
    // constant 0.04 is left.
    EXPECT_EQ(line.dist(), 0.0f);
    ASSERT_EQ(line.numPoints(), 20);
    const std::vector<float> points = line.pointPositions();
    const float3 up = TWKGlobeModelPoint({30, 45});
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const float3 p = pointAt(points, i);
        // Twenty points span 19 steps, so t runs from 0 to 1 with both ends included. The height
        // is a parabola that is 0 at the ends. No point falls on t = 0.5; the highest are i = 9
        // and i = 10, at about 0.0399.
        const double t = i / 19.0;
        const double height = (1 - (2 * t - 1) * (2 * t - 1)) * 0.04;
        EXPECT_TRUE(near3(p, up * static_cast<float>(1 + height), 1e-5f));
    }
}

TEST(TWKGlobeKezline, OnePointSitsAtTheStart) {
    TWKGlobeKezline line({30, 45}, {-120, -20});
    // Spacing points by i / (n - 1) has no value for a single point, as it would divide 0 by 0.
    // The line must then yield its start, not NaN.
    line.setNumPoints(1);
    const std::vector<float> points = line.pointPositions();
    ASSERT_EQ(points.size(), 3u);
    EXPECT_TRUE(near3(pointAt(points, 0), TWKGlobeModelPoint({30, 45}), 1e-5f));
}

// Stands in for a GPU buffer and keeps the uploaded floats in memory, so that a test can compare
// them with the line's own points.
struct RecordingBuffer : TWKGlobeGPUBuffer {
    std::vector<float> floats;
};

// A factory without a GPU. It counts the requests and can be told to fail, which lets a test
// separate "never asked" from "asked and refused".
struct RecordingFactory : TWKGlobeGPUFactory {
    bool fail = false;
    int uploads = 0;
    std::shared_ptr<TWKGlobeGPUBuffer> makeVertexBuffer(std::span<const std::byte> bytes) override {
        // Counted before the failure check, so a refused upload shows up in the count as well.
        ++uploads;
        if (fail) return nullptr;
        auto buffer = std::make_shared<RecordingBuffer>();
        buffer->floats.resize(bytes.size() / sizeof(float));
        // The span does not own its bytes, so they are copied out before it goes away. The buffer
        // was sized in whole floats, so the span must hold nothing but whole floats.
        std::memcpy(buffer->floats.data(), bytes.data(), bytes.size());
        return buffer;
    }
};

TEST(TWKGlobeKezline, VertexBufferIsMadeOnce) {
    TWKGlobeKezline line({0, 0}, {90, 0});
    RecordingFactory factory;
    EventCapture capture;
    line.makeVertexBuffer(factory);
    const std::shared_ptr<TWKGlobeGPUBuffer> first = line.vertexBuffer();
    ASSERT_NE(first, nullptr);
    // The downcast holds because this factory makes no other kind of buffer.
    EXPECT_EQ(static_cast<RecordingBuffer&>(*first).floats, line.pointPositions());
    line.makeVertexBuffer(factory);
    // The second call must stop before it reaches the factory: the count stays at 1, the first
    // buffer stays in place, and the attempt is logged.
    EXPECT_EQ(factory.uploads, 1);
    EXPECT_EQ(line.vertexBuffer(), first);
    EXPECT_EQ(linesAt(capture, 8),
              std::vector<std::string>{"Tried to make a vertex buffer for <TWKGlobeKezline (0.00, 0.00) -> "
                                       "(90.00, 0.00) n=503> when one already existed"});
}

// Both ways to end without a buffer are covered here: no points to upload, and a factory that
// refuses. Each block has its own capture, so it sees just its own message.
TEST(TWKGlobeKezline, VertexBufferFailuresKeepNone) {
    RecordingFactory factory;
    {
        TWKGlobeKezline line({1.5f, -2.25f}, {3, 4});
        line.setNumPoints(0);
        EventCapture capture;
        line.makeVertexBuffer(factory);
        EXPECT_EQ(line.vertexBuffer(), nullptr);
        // An empty line is turned away before the factory is asked, so the shared counter is still
        // 0 here and the next block can expect exactly 1.
        EXPECT_EQ(factory.uploads, 0);
        EXPECT_EQ(linesAt(capture, 8), std::vector<std::string>{"Tried to make a vertex buffer for <TWKGlobeKezline "
                                                                "(1.50, -2.25) -> (3.00, 4.00) n=0> with 0 points"});
    }
    {
        TWKGlobeKezline line({0, 0}, {10, 0});
        factory.fail = true;
        EventCapture capture;
        line.makeVertexBuffer(factory);
        EXPECT_EQ(line.vertexBuffer(), nullptr);
        EXPECT_EQ(factory.uploads, 1);
        // The n=56 in the message follows from the 10 degrees between the ends: 0.1745 radian ×
        // 320 is 55.85, rounded up.
        EXPECT_EQ(linesAt(capture, 8),
                  std::vector<std::string>{
                      "Failed to create vertex buffer for <TWKGlobeKezline (0.00, 0.00) -> (10.00, 0.00) n=56>"});
        // A later call with a working factory makes it.
        factory.fail = false;
        // A failure must not be remembered: the line holds no buffer, so the next call tries
        // again.
        line.makeVertexBuffer(factory);
        EXPECT_NE(line.vertexBuffer(), nullptr);
    }
}

// ---- TWKGlobePin and TWKGlobeBeam ---------------------------------------------------------------------

// Local points of the pin mesh and the beam cylinder.
constexpr float3 kPinTip{0, -1, 0};
constexpr float3 kPinTop{0, 1, 0};
// This point is 1 away from the mesh's axis, so its distance from the top after the transform is
// the head's radius on the globe.
constexpr float3 kPinRim{1, 1, 0};

TEST(TWKGlobePin, StandsOnItsPlaceAlongTheNormal) {
    // The last place lies close to both the pole and the date line, where the normal is almost
    // parallel to the y axis.
    for (float2 c : {float2{0, 0}, float2{30, 45}, float2{-120, -20}, float2{179, 89}}) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        TWKGlobePin pin;
        pin.setLonLat(c);
        // A lifecycle of 1 means fully appeared. Below that the pin hovers, and its tip would not
        // touch the surface.
        pin.setLifecycle(1);
        const float4x4 m = pin.transform();
        const float3 normal = TWKGlobeModelPoint(c);
        // The mesh's y range of -1 to 1 maps to radii 1 to 1.06, so the pin stands outwards with
        // its tip exactly on the surface.
        EXPECT_TRUE(near3(apply(m, kPinTip), normal, 1e-5f));
        EXPECT_TRUE(near3(apply(m, kPinTop), normal * 1.06f, 1e-5f));
        // The head's rim lies 0.018 from the top, across the normal.
        const float3 rim = apply(m, kPinRim) - apply(m, kPinTop);
        EXPECT_NEAR(length(rim), 0.018f, 1e-6f);
        // A zero dot product shows that the head is level with the ground and not sheared.
        EXPECT_NEAR(dot(rim, normal), 0.0f, 1e-6f);
    }
}

TEST(TWKGlobePin, LiftWhileAppearing) {
    struct Case {
        float lifecycle;
        float lift;
    };
    // The lift fits 0.06 × (1 - lifecycle)², so 0.5 gives 0.06 × 0.25 = 0.015. Values outside 0 to
    // 1 must be clamped; without that, 2 would lift the pin by 0.06 and -1 by 0.24.
    const Case cases[] = {{0, 0.06f}, {0.5f, 0.015f}, {1, 0}, {2, 0}, {-1, 0.06f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lifecycle);
        TWKGlobePin pin;
        pin.setLonLat({30, 45});
        ASSERT_TRUE(pin.setAnimatedFloat("lifecycle", c.lifecycle));
        const float3 normal = TWKGlobeModelPoint({30, 45});
        EXPECT_TRUE(near3(apply(pin.transform(), kPinTip), normal * (1 + c.lift), 1e-5f));
        EXPECT_TRUE(near3(apply(pin.transform(), kPinTop), normal * (1.06f + c.lift), 1e-5f));
    }
}

TEST(TWKGlobePin, HeightBoostMakesItTaller) {
    TWKGlobePin pin;
    pin.setLonLat({-120, -20});
    pin.setLifecycle(1);
    // The transform is read afresh on each call, so the same lambda measures the pin before and
    // after the boost.
    const auto tall = [&] { return length(apply(pin.transform(), kPinTop) - apply(pin.transform(), kPinTip)); };
    const float plain = tall();
    EXPECT_NEAR(plain, 0.06f, 1e-6f);
    pin.setHeightBoost(0.4f);
    // The boost is added to 1 as a factor: 0.4 makes the pin 1.4 times as tall, from 0.06 to
    // 0.084.
    EXPECT_NEAR(tall() / plain, 1.4f, 1e-5f);
    // The pin must grow from its tip. Scaling about the mesh's centre alone would push the tip
    // into the globe.
    EXPECT_TRUE(near3(apply(pin.transform(), kPinTip), TWKGlobeModelPoint({-120, -20}), 1e-5f));
}

TEST(TWKGlobePin, DescriptionNamesTheServer) {
    TWKGlobePin pin;
    // 45.125 is exact in binary and so a true tie at two decimals. The formatter resolves it to
    // the even digit, giving 45.12.
    pin.setLonLat({30, 45.125f});
    EXPECT_EQ(pin.description(), "<TWKGlobePin (30.00, 45.12) (null)>");
    // An unknown key is refused by returning false. "height" is a key of the beam, not of the pin.
    EXPECT_FALSE(pin.setAnimatedFloat("height", 1));
}

TEST(TWKGlobeBeam, ColumnFromBelowTheSurface) {
    for (float2 c : {float2{0, 0}, float2{30, 45}, float2{-120, -20}}) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        TWKGlobeBeam beam;
        beam.setLonLat(c);
        beam.setBaseRadius(0.01f);
        // The height is the full length of the column, including the 0.01 below the surface: it
        // runs from radius 0.99 to 0.99 + 0.22 = 1.21.
        ASSERT_TRUE(beam.setAnimatedFloat("height", 0.22f));
        const float4x4 m = beam.transform();
        const float3 normal = TWKGlobeModelPoint(c);
        EXPECT_TRUE(near3(apply(m, {0, -0.5f, 0}), normal * 0.99f, 1e-5f));
        EXPECT_TRUE(near3(apply(m, {0, 0.5f, 0}), normal * 1.21f, 1e-5f));
        // The two points are opposite each other on the bottom rim of a cylinder with local radius
        // 0.5, so their distance is the diameter, twice the base radius of 0.01.
        const float3 rim = apply(m, {0.5f, -0.5f, 0}) - apply(m, {-0.5f, -0.5f, 0});
        EXPECT_NEAR(length(rim), 0.02f, 1e-6f);
        EXPECT_NEAR(dot(rim, normal), 0.0f, 1e-6f);
        beam.setTopRadius(0.5f);
        // The top radius must leave the matrix untouched, bit for bit, since one matrix scales
        // both ends of the cylinder alike.
        EXPECT_EQ(beam.transform(), m);
        EXPECT_EQ(beam.description(),
                  fmt::format("<TWKGlobeBeam ({:.2f}, {:.2f})>", c.x, c.y));
    }
    TWKGlobeBeam beam;
    EXPECT_TRUE(beam.setAnimatedFloat("lifecycle", 0.25f));
    EXPECT_EQ(beam.lifecycle(), 0.25f);
    EXPECT_FALSE(beam.setAnimatedFloat("zoom", 1));
}

// ---- TWKGlobeCamera -----------------------------------------------------------------------------------

TEST(TWKGlobeCamera, FieldOfViewFollowsTheMultiplier) {
    TWKGlobeCamera camera;
    camera.setLensLength(100);
    EXPECT_EQ(camera.zoomMultiplier(), 1.0f);
    EXPECT_NEAR(camera.fovy(), 0.23886f, 1e-5f);
    const platform::Rect rect{{0, 0}, {200, 100}};
    float4x4 before, after;
    // A null output is allowed for the matrix that is not wanted. Element [1][1] is the vertical
    // scale, so the rect's 2:1 shape does not enter into it.
    camera.matricesForRect(rect, nullptr, &before);
    EXPECT_NEAR(before[1][1], 100.0f / 12.0f, 1e-4f);  // 1 / tan(fovy / 2) = lens × zoom / 12
    camera.setZoomMultiplier(1.5f);
    // Lens length and multiplier act as a product: 100 × 1.5 = 150, and 12 / 150 equals 24 / 300.
    EXPECT_NEAR(camera.fovy(), 2 * std::atan(24.0 / 300.0), 1e-6);
    camera.matricesForRect(rect, nullptr, &after);
    EXPECT_NEAR(after[1][1], 12.5f, 1e-4f);
    camera.setZoom(2);
    // The zoom multiplies on top of the multiplier that is still set: 100 × 2 × 1.5 = 300, and 12
    // / 300 equals 24 / 600.
    EXPECT_NEAR(camera.fovy(), 2 * std::atan(24.0 / 600.0), 1e-6);
}

TEST(TWKGlobeCamera, MultiplierAnnouncesFovyOnlyOnAChange) {
    TWKGlobeCamera camera;
    camera.setLensLength(100);
    int prior = 0, after = 0;
    float oldFovy = 0, newFovy = 0;
    platform::Token token = camera.addObserver("fovy", platform::kvo::Prior | platform::kvo::Old | platform::kvo::New,
                                               "test", [&](const platform::KeyValueChange& change) {
                                                   // With the Prior option each change is announced
                                                   // twice, before and after. The first notice is just
                                                   // counted, and the values are read from the second.
                                                   if (change.isPrior) {
                                                       ++prior;
                                                       return;
                                                   }
                                                   ++after;
                                                   // any_cast throws if the stored type differs, so
                                                   // this also pins the values to float.
                                                   oldFovy = std::any_cast<float>(change.oldValue);
                                                   newFovy = std::any_cast<float>(change.newValue);
                                               });
    // The multiplier is 1 from the start, so setting it to 1 changes nothing and must stay silent.
    camera.setZoomMultiplier(1);
    EXPECT_EQ(prior + after, 0);
    camera.setZoomMultiplier(2);
    EXPECT_EQ(prior, 1);
    EXPECT_EQ(after, 1);
    EXPECT_NEAR(oldFovy, 0.23886f, 1e-5f);
    EXPECT_NEAR(newFovy, 2 * std::atan(24.0 / 400.0), 1e-6);
    // Repeating the current value must be silent again, now that it is no longer the default.
    camera.setZoomMultiplier(2);
    EXPECT_EQ(after, 1);
}

}  // namespace
