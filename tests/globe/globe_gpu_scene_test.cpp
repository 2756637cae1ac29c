// The renderer's pure parts: meshes, the GPU layout, the sun, the background colours and the beam order.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "globe/scene/TWKGlobeColor.hpp"
#include "globe/scene/TWKGlobeGPULayout.hpp"
#include "globe/scene/TWKGlobeGeometry.hpp"
#include "globe/scene/TWKGlobeMeshes.hpp"
#include "globe/scene/TWKGlobeSun.hpp"
#include "globe/scene/TWKGlobeZSort.hpp"

namespace {

// Reads vertex i from a tightly packed x, y, z array. There is no bounds check, so i must stay
// below v.size() / 3; the tests get that by asserting the vertex count first or by looping up to
// it.
float3 vertexAt(const std::vector<float>& v, std::size_t i) { return {v[i * 3], v[i * 3 + 1], v[i * 3 + 2]}; }

TEST(TWKGlobeMeshes, PinHasTheListedVertices) {
    const TWKGlobeMesh pin = TWKGlobePinMesh();
    // 24 segments of 18 vertices give 432. Three floats each make 5184 bytes of positions and two
    // make 3456 bytes of texture coordinates. The assertion is fatal because the cases below index
    // straight into these arrays.
    ASSERT_EQ(pin.vertexCount(), 432u);
    EXPECT_EQ(pin.positions.size() * sizeof(float), 5184u);
    EXPECT_EQ(pin.texCoords.size() * sizeof(float), 3456u);
    // Cosine and sine of one 24th of a turn (15 degrees), the angle at which segment 0 ends.
    const float c1 = std::cos(2.0f * 3.14159265f / 24), s1 = std::sin(2.0f * 3.14159265f / 24);
    struct Case {
        std::size_t vertex;  // index in the mesh
        float3 position;
        float u, v;
    };
    // A mesh index is segment * 18 + (vertex - 1), so segment 23 vertex 3 is 416. That segment's
    // second angle wraps round to 0, which puts the vertex at x = 0.2, z = 0. Each u maps a value
    // from -1..1 to 0..1: 0.96 becomes 0.98.
    const Case cases[] = {
        {0, {0, -1, 0}, (0.96f + 1) / 2, 0.5f},                                           // segment 0 vertex 1
        {10, {c1, 0.9f, s1}, (0.9f + 1) / 2, 0.5f},                                       // segment 0 vertex 11
        {17, {0, 1, 0}, 0.5f, 0.5f},                                                      // segment 0 vertex 18
        {23 * 18 + 2, {0.2f, 0.8f, 0}, (0.95f + 1) / 2, 0.5f},                           // segment 23 vertex 3: θ1 = 0
    };
    for (const Case& c : cases) {
        const float3 p = vertexAt(pin.positions, c.vertex);
        EXPECT_NEAR(p.x, c.position.x, 1e-5) << c.vertex;
        EXPECT_NEAR(p.y, c.position.y, 1e-5) << c.vertex;
        EXPECT_NEAR(p.z, c.position.z, 1e-5) << c.vertex;
        EXPECT_NEAR(pin.texCoords[c.vertex * 2], c.u, 1e-5) << c.vertex;
        EXPECT_NEAR(pin.texCoords[c.vertex * 2 + 1], c.v, 1e-5) << c.vertex;
    }
}

TEST(TWKGlobeMeshes, SphereIsCounterClockwiseAndTexturedByGeography) {
    const TWKGlobeMesh sphere = TWKGlobeSphereMesh();
    // 3721 is 61 * 61 and 7200 is 60 * 60 * 2, the counts of a 60 by 60 grid of cells whose border
    // vertices are not shared across the seam.
    ASSERT_EQ(sphere.vertexCount(), 3721u);
    ASSERT_EQ(sphere.indices.size(), 7200u * 3);
    int nonDegenerate = 0;
    for (std::size_t t = 0; t < 7200; ++t) {
        const float3 a = vertexAt(sphere.positions, sphere.indices[t * 3]);
        const float3 b = vertexAt(sphere.positions, sphere.indices[t * 3 + 1]);
        const float3 c = vertexAt(sphere.positions, sphere.indices[t * 3 + 2]);
        const float3 n = cross(b - a, c - a);
        // Where grid vertices meet at a pole a triangle collapses to no area. Its cross product is
        // then only rounding noise, with no direction to test.
        if (length(n) < 1e-7f) continue;
        ++nonDegenerate;
        // The sphere is centred on the origin, so a + b + c points outward from the triangle. A
        // positive dot product means its corners run counter-clockwise seen from outside.
        EXPECT_GT(dot(n, a + b + c), 0) << "triangle " << t;
    }
    // Keeps the winding check from passing emptily: if most triangles collapsed, the loop would
    // skip them and report nothing.
    EXPECT_GT(nonDegenerate, 7000);
    for (std::size_t i = 0; i < sphere.vertexCount(); ++i) {
        const float3 pos = vertexAt(sphere.positions, i);
        const float3 normal = vertexAt(sphere.normals, i);
        // On a unit sphere around the origin the normal is the position itself, hence exact
        // equality instead of a tolerance.
        EXPECT_EQ(pos.x, normal.x);
        EXPECT_EQ(pos.y, normal.y);
        EXPECT_EQ(pos.z, normal.z);
        // M_earth is its own inverse: back to the model point of the geographic coordinate.
        const float3 p{-pos.z, -pos.y, -pos.x};
        // Rounding can leave p.y slightly beyond 1, where asin would return NaN; the clamp
        // prevents that.
        const double lat = std::asin(std::clamp(static_cast<double>(p.y), -1.0, 1.0)) * 180 / 3.14159265358979;
        EXPECT_NEAR(sphere.texCoords[i * 2 + 1], (lat + 90) / 180, 1e-5) << i;
        // Close to a pole x and z are almost zero, so atan2 gives no meaningful longitude and u is
        // left unchecked there.
        if (std::fabs(lat) < 89.9) {
            double lon = std::atan2(static_cast<double>(p.x), static_cast<double>(p.z)) * 180 / 3.14159265358979;
            const double u = sphere.texCoords[i * 2];
            // Longitude 180 is stored twice, with u = 0 and u = 1. For the second copy atan2 may
            // return -180, which would predict u = 0; adding 360 gives (180 + 180) / 360 = 1.
            if (u > 0.99 && lon < 0) lon += 360;  // the seam's east copy
            EXPECT_NEAR(u, (lon + 180) / 360, 1e-5) << i;
        }
    }
}

TEST(TWKGlobeMeshes, CylinderAndQuad) {
    const TWKGlobeMesh cylinder = TWKGlobeCylinderMesh();
    // Both start beyond the opposite end of the expected range, so the first vertices are sure to
    // replace them.
    float minY = 1, maxY = -1;
    for (std::size_t i = 0; i < cylinder.vertexCount(); ++i) {
        const float3 p = vertexAt(cylinder.positions, i);
        const float3 n = vertexAt(cylinder.normals, i);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
        if (n.y == 0) {  // a side vertex: outward, radius 0.5
            // With a unit normal this dot product is 0.5 when it points straight out and -0.5 when
            // it points in, so a flipped normal fails as well as a short radius.
            EXPECT_GT(n.x * p.x + n.z * p.z, 0.49f) << i;
        }
    }
    EXPECT_EQ(minY, -0.5f);
    EXPECT_EQ(maxY, 0.5f);
    // Two counter-clockwise triangles that share the diagonal from (-1, -1) to (1, 1) and fill the
    // -1..1 square at z = 0. The comparison also fixes the vertex order.
    const std::vector<float> quad{-1, -1, 0, 1, 1, 0, -1, 1, 0, 1, 1, 0, -1, -1, 0, 1, -1, 0};
    EXPECT_EQ(TWKGlobeQuadMesh().positions, quad);
}

TEST(TWKGlobeGPULayout, OffsetsAndSizes) {
    struct Row {
        const char* field;
        // Holds a byte offset, or the whole struct's size in the rows named "size".
        std::size_t offset, expected;
    };
    const Row rows[] = {
        {"uniforms size", sizeof(TWKGlobeUniforms), 512},
        {"timeFraction2", offsetof(TWKGlobeUniforms, timeFraction2), 4},
        {"timeFraction4", offsetof(TWKGlobeUniforms, timeFraction4), 8},
        {"earthModel", offsetof(TWKGlobeUniforms, earthModel), 16},
        {"view", offsetof(TWKGlobeUniforms, view), 80},
        {"projection", offsetof(TWKGlobeUniforms, projection), 144},
        {"sunDirection", offsetof(TWKGlobeUniforms, sunDirection), 208},
        {"cloudsAlpha", offsetof(TWKGlobeUniforms, cloudsAlpha), 224},
        {"lightingMode", offsetof(TWKGlobeUniforms, lightingMode), 228},
        {"warpInTime", offsetof(TWKGlobeUniforms, warpInTime), 232},
        {"cameraDirection", offsetof(TWKGlobeUniforms, cameraDirection), 240},
        {"bgColorBottom", offsetof(TWKGlobeUniforms, bgColorBottom), 256},
        {"bgColorTop", offsetof(TWKGlobeUniforms, bgColorTop), 272},
        {"backingScale", offsetof(TWKGlobeUniforms, backingScale), 288},
        {"beam size", sizeof(TWKGlobeBeamRecord), 256},
        {"beam lonLat", offsetof(TWKGlobeBeamRecord, lonLat), 64},
        {"beam lifecycle", offsetof(TWKGlobeBeamRecord, lifecycle), 72},
        {"beam baseRadius", offsetof(TWKGlobeBeamRecord, baseRadius), 76},
        {"beam topRadius", offsetof(TWKGlobeBeamRecord, topRadius), 80},
        {"beam height", offsetof(TWKGlobeBeamRecord, height), 84},
        {"kezline size", sizeof(TWKGlobeKezlineRecord), 256},
        {"kezline lonLat1", offsetof(TWKGlobeKezlineRecord, lonLat1), 8},
        {"kezline lifecycle", offsetof(TWKGlobeKezlineRecord, lifecycle), 16},
        {"kezline pointSizeMultiplier", offsetof(TWKGlobeKezlineRecord, pointSizeMultiplier), 20},
        {"kezline pointAlphaMultiplier", offsetof(TWKGlobeKezlineRecord, pointAlphaMultiplier), 24},
        {"kezline numPoints", offsetof(TWKGlobeKezlineRecord, numPoints), 28},
        {"pin size", sizeof(TWKGlobePinRecord), 256},
        {"pin lifecycle", offsetof(TWKGlobePinRecord, lifecycle), 64},
        {"pin lonLat", offsetof(TWKGlobePinRecord, lonLat), 72},
        {"pin pickValue", offsetof(TWKGlobePinRecord, pickValue), 80},
    };
    // Non-fatal checks, so one moved field lists every later field it shifted, each by name.
    for (const Row& r : rows) EXPECT_EQ(r.offset, r.expected) << r.field;
}

// Builds the time from sys_days, which counts in UTC, so the results don't depend on the time zone
// of the machine running the tests.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

TEST(TWKGlobeSun, SubsolarPointThroughTheYear) {
    struct Case {
        const char* name;
        std::optional<std::chrono::system_clock::time_point> date;
        // An empty lon or lat means that coordinate isn't compared for the case; latTolerance then
        // has no effect.
        std::optional<float> lon;
        std::optional<float> lat;
        float latTolerance;
        // The equinox rows use 1.5 to keep the sun near the equator without fixing an exact
        // latitude. 90 merely asks for a latitude short of the poles.
        float maxAbsLat;
    };
    // Longitude follows the clock alone at 15 degrees an hour, 180 - 15 * hour: 06:00 gives 90 and
    // 18:00 gives -90. Midnight must come out as -180, not 180. Adding the seasonal drift of true
    // solar noon would break the 1e-3 tolerance.
    const Case cases[] = {
        {"1 January 00:00", utc(2025, 1, 1, 0), -180.0f, -23.1f, 0.2f, 90},
        {"12:00", utc(2025, 8, 3, 12), 0.0f, std::nullopt, 0, 90},
        {"06:00", utc(2025, 8, 3, 6), 90.0f, std::nullopt, 0, 90},
        {"18:00", utc(2025, 8, 3, 18), -90.0f, std::nullopt, 0, 90},
        {"June solstice", utc(2024, 6, 21, 12), 0.0f, 23.4f, 0.2f, 90},
        {"December solstice", utc(2024, 12, 21, 12), 0.0f, -23.4f, 0.2f, 90},
        {"March equinox", utc(2025, 3, 20, 12), 0.0f, std::nullopt, 0, 1.5f},
        {"September equinox", utc(2025, 9, 22, 12), 0.0f, std::nullopt, 0, 1.5f},
        {"none", std::nullopt, 0.0f, 0.0f, 0, 90},
    };
    for (const Case& c : cases) {
        const float2 sun = TWKGlobeSunCoordForDate(c.date);
        if (c.lon) {
            EXPECT_NEAR(sun.x, *c.lon, 1e-3) << c.name;
        }
        if (c.lat) {
            // In the row without a date the tolerance is 0, so the fallback latitude must be
            // exactly 0.
            EXPECT_NEAR(sun.y, *c.lat, c.latTolerance) << c.name;
        }
        EXPECT_LT(std::fabs(sun.y), c.maxAbsLat) << c.name;
    }
}

TEST(TWKGlobeSun, DirectionIsTheEarthMatrixOfTheSubsolarPoint) {
    for (const float2 coord : {float2{0, 0}, float2{30, 45}, float2{-120, -20}}) {
        const float3 p = TWKGlobeModelPoint(coord);
        const float4 d = TWKGlobeSunDirection(coord);
        // The earth matrix sends (x, y, z) to (-z, -y, -x), the same swap the sphere test undoes.
        // A model point (0, 0, 1) therefore gives the direction (-1, 0, 0).
        EXPECT_NEAR(d.x, -p.z, 1e-6);
        EXPECT_NEAR(d.y, -p.y, 1e-6);
        EXPECT_NEAR(d.z, -p.x, 1e-6);
        EXPECT_EQ(d.w, 1.0f);
    }
}

TEST(TWKGlobeColor, DefaultsAndSectors) {
    for (const double v : {0.02, 0.17}) {
        const float4 c = TWKGlobeHSV(0.64, 0.46, v);
        EXPECT_GT(c.z, c.x);
        EXPECT_GT(c.z, c.y);
        // In HSV the value is the largest channel, so none may exceed v; the small slack covers
        // the conversion from double to float.
        for (const float ch : {c.x, c.y, c.z}) EXPECT_LE(ch, v + 1e-6);
        EXPECT_EQ(c.w, 1.0f);
    }
    struct Case {
        double h;
        float r, g, b;
    };
    // V 1, S 0.5: C 0.5, m 0.5; X at the sector's middle is 0.25 over m.
    const Case cases[] = {{1.0 / 12, 1, 0.75f, 0.5f},  {3.0 / 12, 0.75f, 1, 0.5f}, {5.0 / 12, 0.5f, 1, 0.75f},
                          {7.0 / 12, 0.5f, 0.75f, 1},  {9.0 / 12, 0.75f, 0.5f, 1}, {11.0 / 12, 1, 0.5f, 0.75f}};
    // One hue from the middle of each of the six sectors. For 3/12, h * 6 = 1.5 lies in sector 1,
    // where green is at full value 1, red is 0.25 + 0.5 = 0.75 and blue is 0.5.
    for (const Case& c : cases) {
        const float4 col = TWKGlobeHSV(c.h, 0.5, 1.0);
        EXPECT_NEAR(col.x, c.r, 1e-5) << c.h;
        EXPECT_NEAR(col.y, c.g, 1e-5) << c.h;
        EXPECT_NEAR(col.z, c.b, 1e-5) << c.h;
    }
}

TEST(TWKGlobeZSort, NearBeamFirstAndEqualDepthKeepsOrder) {
    // A camera on +z looking at the origin: view space is model space moved 7 away.
    const float4x4 view = matrix4x4_translation(0, 0, -7);
    const auto beamAt = [](float2 coord) {
        auto b = std::make_shared<TWKGlobeBeam>();
        b->setLonLat(coord);
        return b;
    };
    // Longitude 0 faces the camera on +z and 180 lies behind the globe. The far beam is passed in
    // first, so returning the input unsorted would fail.
    const auto far = beamAt({180, 0}), near = beamAt({0, 0});
    const auto sorted = TWKGlobeZSort({far, near}, view);
    ASSERT_EQ(sorted.size(), 2u);
    // Compares shared pointers, so the sort has to hand back the same beam objects, not copies.
    EXPECT_EQ(sorted[0], near);
    EXPECT_EQ(sorted[1], far);
    // Longitudes 90 and -90 mirror each other across the view axis and have equal depth, so only a
    // stable sort is certain to keep east before west.
    const auto east = beamAt({90, 0}), west = beamAt({-90, 0});
    const auto same = TWKGlobeZSort({east, west}, view);
    EXPECT_EQ(same[0], east);
    EXPECT_EQ(same[1], west);
}

}  // namespace
