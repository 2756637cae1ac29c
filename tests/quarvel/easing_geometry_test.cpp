/*
 * Checks the easing curves, globe coordinate wrapping, rectangle fitting, angle and distance
 * helpers, double comparator, bit array and random scalar against fixed expectations. Most tests
 * walk a table of cases, calling the function under test once per row and using a scoped trace to
 * name the failing row. Where a table is not enough, a test sweeps a range, compares with a slow
 * reference loop, or checks bounds only. The tests share nothing but constants and the curve list,
 * so they can run in any order.
 */
#include "quarvel/QVEasingGeometry.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using EasingFunction = double (*)(double, double, double);

// Pairs a curve with a printable name, because a function pointer in a failure message would not
// tell which curve broke.
struct NamedCurve {
    const char* name;
    EasingFunction function;
};

// The end-point and monotonicity tests loop over this list, so a curve added here must give
// exactly 0 at a and exactly 1 at b, and must never fall in between.
const NamedCurve kCurves[] = {
    {"QVEaseIn", QVEaseIn}, {"QVEaseOut", QVEaseOut}, {"QVSmooth", QVSmooth}, {"QVSuperSmooth", QVSuperSmooth}};

TEST(QVEasingGeometryTest, EasingValuesInsideTheInterval) {
    struct Case {
        EasingFunction function;
        double a, b, t, expected;
    };
    // The rows pin the shape of each curve at u = (t - a) / (b - a). QVEaseIn squares u, so u =
    // 0.5 gives 0.25 and u = 0.25 gives 0.0625. QVEaseOut takes the square root, so u = 0.25 gives
    // 0.5. A midpoint of 0.5 alone would not tell QVSmooth from QVSuperSmooth, hence their rows at
    // 0.25.
    const std::vector<Case> cases = {
        {QVSmooth, 0, 1, 0.5, 0.5},
        {QVSuperSmooth, 0, 1, 0.5, 0.5},
        {QVEaseIn, 0, 2, 1, 0.25},
        {QVEaseOut, 0, 4, 1, 0.5},
        // (1 - cos(π/4)) / 2 and 1 - (sin(cos(π/4)) / sin(1) + 1) / 2
        {QVSmooth, 0, 1, 0.25, 0.1464466094067262},
        {QVSuperSmooth, 0, 1, 0.25, 0.1139873205322871},
        // u is taken relative to a: (3 - 2) / (6 - 2)
        {QVEaseIn, 2, 6, 3, 0.0625},
        {QVEaseOut, 2, 6, 3, 0.5},
        // A reversed interval: u = (7 - 8) / (4 - 8) = 0.25
        {QVEaseIn, 8, 4, 7, 0.0625},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.t);
        EXPECT_NEAR(c.function(c.a, c.b, c.t), c.expected, 1e-12);
    }
}

// Outside the interval, at its ends, for an empty interval and for t = NaN every curve gives
// exactly 0 or 1. The empty interval and NaN would give NaN without their guards.
TEST(QVEasingGeometryTest, EasingEndsEmptyIntervalAndNaN) {
    struct Case {
        const char* what;
        double a, b, t, expected;
    };
    // With a = b the curve becomes a step that is already 1 at t = a, whereas with a < b the value
    // at t = a is 0. NaN for t yields 0 in both situations.
    const std::vector<Case> cases = {
        {"below a", 1, 3, 0, 0},
        {"far below a", 1, 3, -1e300, 0},
        {"at a", 1, 3, 1, 0},
        {"at b", 1, 3, 3, 1},
        {"above b", 1, 3, 4, 1},
        {"far above b", 1, 3, 1e300, 1},
        {"a = b, t below", 2, 2, 1.5, 0},
        {"a = b, t at", 2, 2, 2, 1},
        {"a = b, t above", 2, 2, 2.5, 1},
        {"t NaN", 1, 3, kNaN, 0},
        {"a = b, t NaN", 2, 2, kNaN, 0},
    };
    for (const NamedCurve& curve : kCurves) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << curve.name << ": " << c.what);
            const double value = curve.function(c.a, c.b, c.t);
            // Exact comparison is intended here: the ends must be 0 and 1 themselves, not values
            // within a rounding error of them.
            EXPECT_EQ(value, c.expected);
        }
    }
}

TEST(QVEasingGeometryTest, EasingCurvesRiseMonotonically) {
    for (const NamedCurve& curve : kCurves) {
        SCOPED_TRACE(curve.name);
        double previous = 0;
        for (int i = 0; i <= 1000; ++i) {
            // i runs from 0 to 1000, so t goes from 10 to 20 in steps of 0.01 and includes both
            // ends. The last value kept in previous is therefore the one at b.
            const double value = curve.function(10, 20, 10 + i / 100.0);
            // A NaN would fail this comparison too. ASSERT leaves the whole test at the first
            // drop, so the curves after it in the list are not checked in that run.
            ASSERT_GE(value, previous) << i;
            previous = value;
        }
        EXPECT_EQ(previous, 1.0);
    }
}

TEST(QVEasingGeometryTest, NormalizeGlobeCoordTable) {
    struct Case {
        float2 in, expected;
    };
    // The target ranges are half open, (-180, 180] and (-90, 90], so -180 becomes 180 and -90
    // becomes 90. Latitude wraps with a period of 180 and is not mirrored at the pole: 95 becomes
    // -85, and the longitude is not shifted to match.
    const std::vector<Case> cases = {
        {{190, 95}, {-170, -85}},
        {{-180, -90}, {180, 90}},
        {{180, 90}, {180, 90}},
        {{540, 0}, {180, 0}},
        {{-540, 0}, {180, 0}},
        {{181, 0}, {-179, 0}},
        {{0, 100}, {0, -80}},
        {{0, 270}, {0, 90}},
        {{-179.5f, -89.5f}, {-179.5f, -89.5f}},
        {{725, -271}, {5, 89}},
        // 1e9 = 2777778·360 - 80 and 1e9 = 5555555·180 + 100: the exact remainders.
        {{1e9f, 1e9f}, {-80, -80}},
        {{-1e9f, -1e9f}, {80, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.x << ", " << c.in.y);
        const float2 out = QVNormalizeGlobeCoord(c.in);
        EXPECT_EQ(out.x, c.expected.x);
        EXPECT_EQ(out.y, c.expected.y);
    }
}

// Repeated subtraction never ends for infinities (and takes for ever for large values); each
// non-finite component comes back unchanged while the other is still wrapped.
TEST(QVEasingGeometryTest, NormalizeGlobeCoordNonFinite) {
    for (float bad : {kInf, -kInf, kNaNf}) {
        SCOPED_TRACE(bad);
        const float2 longitude = QVNormalizeGlobeCoord({bad, 100});
        // NaN never equals itself, so the comparison is made on the bit pattern, which also covers
        // the sign of the infinities.
        EXPECT_EQ(std::bit_cast<uint32_t>(longitude.x), std::bit_cast<uint32_t>(bad));
        EXPECT_EQ(longitude.y, -80);
        const float2 latitude = QVNormalizeGlobeCoord({190, bad});
        EXPECT_EQ(latitude.x, -170);
        EXPECT_EQ(std::bit_cast<uint32_t>(latitude.y), std::bit_cast<uint32_t>(bad));
    }
    // For the largest floats only the range is checked, without pinning the remainder.
    const float2 huge = QVNormalizeGlobeCoord({std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()});
    EXPECT_GT(huge.x, -180);
    EXPECT_LE(huge.x, 180);
    EXPECT_GT(huge.y, -90);
    EXPECT_LE(huge.y, 90);
}

// The wrap as first defined: repeated steps in float.
float2 normalizeByLoop(float2 coord) {
    while (coord.x > 180) coord.x -= 360;
    while (coord.x <= -180) coord.x += 360;
    while (coord.y > 90) coord.y -= 180;
    while (coord.y <= -90) coord.y += 180;
    // Reached only when each step changes the value. An infinity, or a float so large that 360 is
    // lost in rounding, would keep the loops running, so callers must pass moderate values.
    return coord;
}

TEST(QVEasingGeometryTest, NormalizeGlobeCoordMatchesTheLoop) {
    int mismatches = 0;
    for (int i = -400000; i <= 400000 && mismatches < 10; ++i) {
        // Quarter steps up to ±100000 are exact in float, and so are the loop's additions and
        // subtractions. The reference therefore carries no rounding error, and bitwise equality is
        // a fair demand. Signed zero matters at multiples of the period: -360 + 360 is +0, while
        // std::fmod(-360, 360) is -0.
        const float v = static_cast<float>(i) * 0.25f;
        const float2 expected = normalizeByLoop({v, v});
        const float2 actual = QVNormalizeGlobeCoord({v, v});
        // Bits, so that +0 and -0 are told apart.
        if (std::bit_cast<uint32_t>(actual.x) != std::bit_cast<uint32_t>(expected.x) ||
            std::bit_cast<uint32_t>(actual.y) != std::bit_cast<uint32_t>(expected.y)) {
            ++mismatches;
            ADD_FAILURE() << v << ": (" << actual.x << ", " << actual.y << ") instead of (" << expected.x << ", "
                          << expected.y << ")";
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(QVEasingGeometryTest, TweenGlobeCoordsTable) {
    struct Case {
        float2 from, to;
        float t;
        float2 expected;
    };
    // The shorter way round is found by moving the target by a full turn. From 170 to -170 the
    // target becomes 190, and halfway is 180. In the opposite direction it becomes -190, and
    // halfway is -180. The start stays in place, so the sign of the result depends on the
    // direction of travel.
    const std::vector<Case> cases = {
        {{170, 0}, {-170, 10}, 0.5f, {180, 5}},
        {{-170, 10}, {170, 0}, 0.5f, {-180, 5}},
        // Exactly 180 apart: not moved.
        {{-90, 0}, {90, 0}, 0.5f, {0, 0}},
        {{90, 0}, {-90, 0}, 0.5f, {0, 0}},
        // Not wrapped again.
        {{170, 0}, {-170, 0}, 1, {190, 0}},
        // Both ends are wrapped first: 530 is 170, 450 is 90.
        {{530, 0}, {450, 20}, 0.25f, {150, 5}},
        {{10, 20}, {30, 40}, 0, {10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.x << " -> " << c.to.x << " at " << c.t);
        const float2 out = QVTweenGlobeCoords(c.from, c.to, c.t);
        EXPECT_FLOAT_EQ(out.x, c.expected.x);
        EXPECT_FLOAT_EQ(out.y, c.expected.y);
    }
}

TEST(QVEasingGeometryTest, FitRectCenteredInRectTable) {
    struct Case {
        const char* what;
        bool always;
        platform::Rect inner, outer, expected;
    };
    const platform::Rect outer{{0, 0}, {100, 50}};
    // The scale is the smaller of the width and height ratios: 400x100 in 100x50 gives min(0.25,
    // 0.5) = 0.25, so 100x25 with y = (50 - 25) / 2 = 12.5. The flag matters only for an inner
    // rectangle that already fits, which is enlarged when it is true. The inner origin has no
    // effect, as the rows starting at 7, 7 show.
    const std::vector<Case> cases = {
        {"fits, kept", false, {{7, 7}, {10, 10}}, outer, {{45, 20}, {10, 10}}},
        {"fits, scaled", true, {{7, 7}, {10, 10}}, outer, {{25, 0}, {50, 50}}},
        {"wide, full width", false, {{0, 0}, {400, 100}}, outer, {{0, 12.5}, {100, 25}}},
        {"tall, full height", false, {{0, 0}, {10, 100}}, outer, {{47.5, 0}, {5, 50}}},
        {"offset outer", false, {{0, 0}, {10, 10}}, {{100, 200}, {100, 50}}, {{145, 220}, {10, 10}}},
        {"offset outer, scaled", true, {{0, 0}, {400, 100}}, {{100, 200}, {100, 50}}, {{100, 212.5}, {100, 25}}},
        // No NaN: an empty inner gives a zero-size rectangle at the centre.
        {"empty inner", true, {{0, 0}, {0, 0}}, outer, {{50, 25}, {0, 0}}},
        {"zero height into zero height", true, {{0, 0}, {10, 0}}, {{0, 0}, {100, 0}}, {{50, 0}, {0, 0}}},
        {"zero height inner", true, {{0, 0}, {10, 0}}, outer, {{0, 25}, {100, 0}}},
        {"zero width inner", true, {{0, 0}, {0, 10}}, outer, {{50, 0}, {0, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::Rect out = QVFitRectCenteredInRect(c.always, c.inner, c.outer);
        EXPECT_DOUBLE_EQ(out.origin.x, c.expected.origin.x);
        EXPECT_DOUBLE_EQ(out.origin.y, c.expected.origin.y);
        EXPECT_DOUBLE_EQ(out.size.width, c.expected.size.width);
        EXPECT_DOUBLE_EQ(out.size.height, c.expected.size.height);
    }
}

TEST(QVEasingGeometryTest, SizesAnglesAndDistances) {
    EXPECT_EQ(QVStringFromSize({10, 20}), "{10.000000, 20.000000}");
    EXPECT_EQ(QVStringFromSize({-0.5, 1.0 / 3}), "{-0.500000, 0.333333}");

    // No absolute values: half a turn makes both negative.
    const platform::Size quarter = QVSizeForRectAfterRotating({10, 20}, std::numbers::pi / 2);
    // The width is w·cos + h·sin and the height w·sin + h·cos, so a quarter turn swaps 10 and 20.
    // A tolerance is needed because the cosine of the rounded π/2 is not exactly zero.
    EXPECT_NEAR(quarter.width, 20, 1e-12);
    EXPECT_NEAR(quarter.height, 10, 1e-12);
    const platform::Size half = QVSizeForRectAfterRotating({10, 20}, std::numbers::pi);
    EXPECT_NEAR(half.width, -10, 1e-12);
    EXPECT_NEAR(half.height, -20, 1e-12);

    // The angle is that of the vector from the first point to the second, in the range of atan2:
    // (0, 2) gives π/2, (-1, 0) gives π and (1, -1) gives -π/4.
    EXPECT_DOUBLE_EQ(QVGetAngle(1, 1, 1, 3), std::numbers::pi / 2);
    EXPECT_DOUBLE_EQ(QVGetAngle(1, 1, 0, 1), std::numbers::pi);
    EXPECT_DOUBLE_EQ(QVGetAngle(1, 1, 2, 0), -std::numbers::pi / 4);
    EXPECT_DOUBLE_EQ(QVGetDistance(1, 1, 4, 5), 5);
    EXPECT_DOUBLE_EQ(QVGetDistance(4, 5, 1, 1), 5);
}

TEST(QVEasingGeometryTest, CompareDouble) {
    struct Case {
        double a, b;
        int32_t expected;
    };
    // NaN compares equal to everything, so equality is not transitive once NaN is present: 1 and 2
    // both equal NaN but not each other.
    const std::vector<Case> cases = {
        {1, 2, -1}, {2, 1, 1}, {1, 1, 0}, {-0.0, 0.0, 0}, {kNaN, 1, 0}, {1, kNaN, 0}, {kNaN, kNaN, 0},
        {-std::numeric_limits<double>::infinity(), -1e308, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(QVCompareDouble(&c.a, &c.b), c.expected);
    }

    double sorted[] = {3, 1, 2};
    std::qsort(sorted, 3, sizeof(double), QVCompareDouble);
    EXPECT_EQ(sorted[0], 1);
    EXPECT_EQ(sorted[1], 2);
    EXPECT_EQ(sorted[2], 3);
    // Not an order, but no crash: every value is still there.
    double withNaN[] = {3, kNaN, 1};
    std::qsort(withNaN, 3, sizeof(double), QVCompareDouble);
    int nanCount = 0;
    double sum = 0;
    // The comma expression makes the second branch an int like the first, while sum collects the
    // ordinary values. The total must be 3 + 1 = 4 wherever the elements ended up.
    for (double v : withNaN) std::isnan(v) ? ++nanCount : (sum += v, 0);
    EXPECT_EQ(nanCount, 1);
    EXPECT_EQ(sum, 4);
}

TEST(QVEasingGeometryTest, BitArraySetReadAndClear) {
    for (uint8_t background : {uint8_t{0x00}, uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(background));
        // On a zero background the bit is set, on 0xFF it is cleared, so both directions of the
        // write are tested against neighbours holding the opposite value.
        const bool value = background == 0;
        std::vector<uint8_t> bits(16, background);
        QVSetBitIn2DArray(bits.data(), 1, 9, 4, value);
        for (std::size_t i = 0; i < bits.size(); ++i) {
            SCOPED_TRACE(i);
            // Row 1, column 9, 4 bytes per row: bit 1 of byte 5.
            EXPECT_EQ(bits[i], i == 5 ? static_cast<uint8_t>(background ^ 0x02) : background);
        }
        EXPECT_EQ(QVGetBitIn2DArray(bits.data(), 1, 9, 4), value);
        EXPECT_EQ(QVGetBitIn2DArray(bits.data(), 1, 8, 4), !value);
        EXPECT_EQ(QVGetBitIn2DArray(bits.data(), 1, 10, 4), !value);
        EXPECT_EQ(QVGetBitIn2DArray(bits.data(), 0, 9, 4), !value);
        // Writing the old value back must restore the whole buffer.
        QVSetBitIn2DArray(bits.data(), 1, 9, 4, !value);
        EXPECT_EQ(bits, std::vector<uint8_t>(16, background));
    }
}

// Row 65536 of 65536-byte rows starts at 4 GiB: a 32-bit byte index would wrap to the first row.
TEST(QVEasingGeometryTest, BitArrayPastFourGiB) {
    // The extra 4096 bytes make the byte at offset 2^32 part of the mapping. Anonymous memory
    // starts zero-filled, which the checks for 0x00 and false depend on, and only the touched
    // pages need backing.
    const std::size_t length = (std::size_t{1} << 32) + 4096;
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    auto* bytes = static_cast<uint8_t*>(mapping);
    QVSetBitIn2DArray(bytes, 65536, 3, 65536, true);
    // Column 3 is bit 3 of its byte, 0x08. These checks are EXPECT rather than ASSERT, so a
    // failure still reaches the munmap.
    EXPECT_EQ(bytes[std::size_t{1} << 32], 0x08);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_TRUE(QVGetBitIn2DArray(bytes, 65536, 3, 65536));
    EXPECT_FALSE(QVGetBitIn2DArray(bytes, 0, 3, 65536));
    ::munmap(mapping, length);
}

TEST(QVEasingGeometryTest, RandomScalarStaysInRange) {
    // The bounds start reversed so that the first draw replaces them. If each draw gave the same
    // value, both would end up equal and the final comparison would fail.
    double lowest = 1;
    double highest = 0;
    for (int i = 0; i < 1000000; ++i) {
        const double value = QVRandomScalar();
        ASSERT_GE(value, 0.0);
        ASSERT_LT(value, 1.0);
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    // Not stuck on one value.
    EXPECT_LT(lowest, highest);
}

}  // namespace
