// The great-circle angle between two points given in degrees.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/TWKGreatCircleAngle.hpp"

namespace {

constexpr double kPi = std::numbers::pi;

// Points are written longitude first, the reverse of the "specLoc" text. Angles are in radians.
struct Case {
    const char* name;
    TWKGeoPoint p1, p2;
    double expected;    // NaN: only "finite, 0 to pi" is checked
    double tolerance;
};

// The table is built on the first call and then kept, so the returned reference stays valid for
// the whole run.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"equal points", {2.35f, 48.86f}, {2.35f, 48.86f}, 0.0, 0.0},
        {"origin to itself", {0, 0}, {0, 0}, 0.0, 0.0},
        {"antipodes on the equator", {0, 0}, {180, 0}, kPi, 1e-12},
        {"antipodes across the date line", {45, 0}, {-135, 0}, kPi, 1e-12},
        {"quarter circle", {0, 0}, {90, 0}, kPi / 2, 1e-12},
        {"pole to equator", {0, 90}, {123, 0}, kPi / 2, 1e-6},
        {"Paris to London", {2.35f, 48.86f}, {-0.13f, 51.51f}, 0.0539, 1e-4},
        // Beyond the pole: the same place, where rounding gave a negative haversine and NaN.
        {"latitude 91 against its mirror", {0, 91}, {180, 89}, 0.0, 1e-6},
        {"latitude 100 against its mirror", {10, 100}, {-170, 80}, 0.0, 1e-6},
        // Near the antipodes rounding gave a haversine above 1.
        {"near antipodes", {174.373566f, -80.6118469f}, {-5.62643337f, 80.6118469f}, kPi, 1e-3},
        {"unset location", {-1000, -1000}, {0, 0}, std::nan(""), 0.0},
    };
    return table;
}

TEST(GreatCircle, AnglesForATableOfPoints) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Multiplying by the Earth's radius gives a distance: 0.0539 for Paris to London times
        // 6371 km is about 343 km.
        const double angle = TWKGreatCircleAngle(c.p1, c.p2);
        ASSERT_TRUE(std::isfinite(angle)) << angle;
        EXPECT_GE(angle, 0.0);
        EXPECT_LE(angle, kPi);
        // EXPECT_NEAR can never pass with NaN, so rows without a known angle stop at the range
        // checks.
        if (!std::isnan(c.expected)) {
            EXPECT_NEAR(angle, c.expected, c.tolerance);
        }
        // Exact equality is intended: swapping the points must not change even the last bit.
        EXPECT_EQ(TWKGreatCircleAngle(c.p2, c.p1), angle) << "symmetric";
    }
}

TEST(GreatCircle, EveryFiniteInputGivesAFiniteAngle) {
    // Latitudes far beyond ±90 (as an unchecked "specLoc" may hold) and longitudes beyond ±180.
    const std::vector<float> values = {-1000.0f, -271.5f, -180.0f, -91.0f, -90.0f, -89.999f, -45.0f, 0.0f,
                                       0.001f,   45.0f,   89.999f, 90.0f,  91.0f,  180.0f,  359.9f, 1000.0f};
    for (float x1 : values) {
        for (float y1 : values) {
            // Three longitudes are enough for the second point and keep the run short: 16 x 16 x 3
            // x 16 = 12288 pairs.
            for (float x2 : {-180.0f, 0.0f, 179.999f}) {
                for (float y2 : values) {
                    const double angle = TWKGreatCircleAngle({x1, y1}, {x2, y2});
                    ASSERT_TRUE(std::isfinite(angle)) << x1 << "," << y1 << " - " << x2 << "," << y2;
                    ASSERT_GE(angle, 0.0);
                    ASSERT_LE(angle, kPi);
                }
            }
        }
        // Equal points must give exactly zero, with no tolerance, for longitudes beyond 180
        // degrees too.
        EXPECT_EQ(TWKGreatCircleAngle({x1, 12.5f}, {x1, 12.5f}), 0.0);
    }
}

TEST(GreatCircle, PointsMirroredAcrossAPoleAreTheSamePlace) {
    // (x, ±(90 + d)) is (x + 180, ±(90 - d)); rounding there used to give a NaN angle.
    int checked = 0;
    // Steps of 7.5 and all values of d are exact in a float, so both points are stored without
    // rounding and any error comes from the angle itself.
    for (float x = -180.0f; x < 180.0f; x += 7.5f) {
        for (float d : {0.25f, 0.5f, 1.0f, 3.0f, 10.0f, 33.0f}) {
            for (float pole : {1.0f, -1.0f}) {
                const TWKGeoPoint beyond{x, pole * (90.0f + d)};
                // For x = 0, d = 1 and the north pole the pair is (0, 91) and (180, 89). The
                // longitude is not wrapped, so it runs up to 352.5.
                const TWKGeoPoint mirror{x + 180.0f, pole * (90.0f - d)};
                const double angle = TWKGreatCircleAngle(beyond, mirror);
                ASSERT_TRUE(std::isfinite(angle)) << x << " " << d << " " << pole;
                EXPECT_NEAR(angle, 0.0, 1e-6) << x << " " << d << " " << pole;
                ++checked;
            }
        }
    }
    // The loops make 48 x 6 x 2 = 576 checks. This fails if a changed bound leaves them empty,
    // when the test would otherwise pass without checking a point.
    EXPECT_GT(checked, 0);
}

}  // namespace
