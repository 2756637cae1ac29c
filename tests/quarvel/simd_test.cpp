/*
 * Checks the vector, matrix, quaternion and half-float functions against hand-computed values,
 * against algebraic identities over a fixed list of quaternions, and at inputs where a plain
 * formula would divide by zero or leave the domain of a square root or arc cosine. The near
 * overloads compare lane by lane within a tolerance and print both operands on failure, while
 * sameBits demands identical representations. The table tests loop over rows and name the current
 * one through SCOPED_TRACE. The identity tests share a fixture that builds the quaternion list,
 * including the branch of the matrix conversion that the hand-picked entries must take. Matrices
 * are stored by column throughout: m[i] is column i, and a product applies its right factor first.
 */
#include "quarvel/QVSimd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
// The sine and cosine of 45 degrees. A quaternion with this value in one axis lane and in w turns
// by 90 degrees about that axis, because its lanes hold the half angle.
constexpr float kHalfRoot2 = 0.70710678f;
// About eight float steps at 1, which suits results of magnitude one. At 10 a float step is
// already about 9.5e-7, so tables with larger entries give their own tolerance.
constexpr float kUnitTolerance = 1e-6f;

// Nine significant digits are enough to tell any two different floats apart, so a failure by one
// rounding step still shows two different numbers.
std::string str(float3 v) {
    std::ostringstream out;
    out.precision(9);
    out << "(" << v.x << ", " << v.y << ", " << v.z << ")";
    return out.str();
}

std::string str(float4 v) {
    std::ostringstream out;
    out.precision(9);
    out << "(" << v.x << ", " << v.y << ", " << v.z << ", " << v.w << ")";
    return out.str();
}

// Prints the columns in order, so the text reads like the arguments of matrix_make and not like
// the usual row layout.
std::string str(const float4x4& m) {
    return str(m[0]) + " " + str(m[1]) + " " + str(m[2]) + " " + str(m[3]);
}

std::string str(const float3x3& m) { return str(m[0]) + " " + str(m[1]) + " " + str(m[2]); }

// Compares the first lanes entries; the caller must not ask for more than V has. A tolerance of 0
// demands equal values, though 0 and -0 still match; sameBits is there for the stricter check.
template <class V>
bool lanesNear(const V& a, const V& b, int lanes, float tolerance) {
    for (int i = 0; i < lanes; ++i) {
        // Written as a negated <= so that NaN fails: a comparison with NaN is false, and a plain >
        // would let it through. Two equal infinities fail as well, since their difference is NaN.
        if (!(std::fabs(a[i] - b[i]) <= tolerance)) return false;
    }
    return true;
}

::testing::AssertionResult near(float3 got, float3 want, float tolerance = kUnitTolerance) {
    // Looks at three lanes only. The hidden fourth lane of a float3 has its own check in
    // VectorsNormaliseAndKeepTheUnusedLaneZero.
    if (lanesNear(got, want, 3, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << str(got) << " is not within " << tolerance << " of " << str(want);
}

::testing::AssertionResult near(float4 got, float4 want, float tolerance = kUnitTolerance) {
    if (lanesNear(got, want, 4, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << str(got) << " is not within " << tolerance << " of " << str(want);
}

::testing::AssertionResult near(const float3x3& got, const float3x3& want, float tolerance = kUnitTolerance) {
    for (int i = 0; i < 3; ++i) {
        // Stops at the first column out of tolerance and names it, but prints both matrices whole.
        if (!lanesNear(got[i], want[i], 3, tolerance)) {
            return ::testing::AssertionFailure() << "column " << i << ": " << str(got) << " is not within "
                                                 << tolerance << " of " << str(want);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult near(const float4x4& got, const float4x4& want, float tolerance = kUnitTolerance) {
    for (int i = 0; i < 4; ++i) {
        if (!lanesNear(got[i], want[i], 4, tolerance)) {
            return ::testing::AssertionFailure() << "column " << i << ": " << str(got) << " is not within "
                                                 << tolerance << " of " << str(want);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameBits(float4 got, float4 want) {
    for (int i = 0; i < 4; ++i) {
        // Comparing the bit patterns tells -0 from 0 and lets a NaN match an identical NaN,
        // neither of which == does.
        if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want[i])) {
            return ::testing::AssertionFailure() << str(got) << " differs in its bits from " << str(want);
        }
    }
    return ::testing::AssertionSuccess();
}

bool allFinite(const float4x4& m) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m[i][j])) return false;
    return true;
}

bool allFinite(float4 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

// Extends the point with w = 1, transforms it and divides by the resulting w, which must not be 0.
// With the right-handed perspective for near 5 and far 10, z = -10 gives h.z = 20 - 10 = 10 and
// h.w = 10, so the depth is 1.
float3 projectPoint(const float4x4& m, float3 p) {
    const float4 h = m * float4{p, 1.0f};
    return {h.x / h.w, h.y / h.w, h.z / h.w};
}

// The scalar triple product of the columns: +1 for a rotation, -1 for a reflection.
float determinant(const float3x3& m) { return dot(m[0], cross(m[1], m[2])); }

// ---- Hand-computed values ----------------------------------------------------------------------------

struct MatrixRow {
    const char* name;
    float4x4 got;
    float4x4 want;
    // A row that leaves this out gets the unit tolerance; a row that gives 0 demands exactly equal
    // values.
    float tolerance = kUnitTolerance;
};

TEST(QVSimdTest, HandComputedMatrices) {
    // Chosen so that the tangent of the half angle is 0.24. The y scale is then 1 / 0.24 =
    // 4.1666667, and dividing by the aspect 4 / 3 gives the x scale 3.125.
    const float fovy = 2.0f * std::atan(0.24f);
    // For near 5 and far 10 the right-handed depth scale is 10 / (5 - 10) = -2 and the offset -2 *
    // 5 = -10. The orthographic rows use 2 / 800 = 0.0025, 2 / 600 = 0.0033333334 and 1 / (11 - 1)
    // = 0.1, with depth offset -1 / 10. The 120 degree turn about (1, 1, 1) carries x to y, y to z
    // and z to x. A longer axis must give exactly the same rotation as a unit one.
    const std::vector<MatrixRow> rows = {
        {"perspective right hand", matrix_perspective_right_hand(fovy, 4.0f / 3.0f, 5, 10),
         matrix_make(3.125f, 0, 0, 0, 0, 4.1666667f, 0, 0, 0, 0, -2, -1, 0, 0, -10, 0), 1e-5f},
        {"perspective left hand", matrix_perspective_left_hand(fovy, 4.0f / 3.0f, 5, 10),
         matrix_make(3.125f, 0, 0, 0, 0, 4.1666667f, 0, 0, 0, 0, 2, 1, 0, 0, -10, 0), 1e-5f},
        {"ortho right hand", matrix_ortho_right_hand(0, 800, 0, 600, 1, 11),
         matrix_make(0.0025f, 0, 0, 0, 0, 0.0033333334f, 0, 0, 0, 0, -0.1f, 0, -1, -1, -0.1f, 1)},
        {"ortho left hand", matrix_ortho_left_hand(0, 800, 0, 600, 1, 11),
         matrix_make(0.0025f, 0, 0, 0, 0, 0.0033333334f, 0, 0, 0, 0, 0.1f, 0, -1, -1, -0.1f, 1)},
        {"look at right hand", matrix_look_at_right_hand({0, 0, 5}, {0, 0, 0}, {0, 1, 0}),
         matrix4x4_translation(0, 0, -5)},
        {"look at right hand, nine floats", matrix_look_at_right_hand(0, 0, 5, 0, 0, 0, 0, 1, 0),
         matrix4x4_translation(0, 0, -5)},
        {"look at left hand", matrix_look_at_left_hand({0, 0, 5}, {0, 0, 0}, {0, 1, 0}),
         matrix_make(-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 5, 1)},
        {"look at left hand, nine floats", matrix_look_at_left_hand(0, 0, 5, 0, 0, 0, 0, 1, 0),
         matrix_make(-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 5, 1)},
        {"rotation about z", matrix4x4_rotation(kPi / 2, float3{0, 0, 1}),
         matrix_make(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)},
        {"rotation about a longer z", matrix4x4_rotation(kPi / 2, float3{0, 0, 2}),
         matrix4x4_rotation(kPi / 2, float3{0, 0, 1}), 0},
        {"rotation, four floats", matrix4x4_rotation(kPi / 2, 0, 0, 2), matrix4x4_rotation(kPi / 2, float3{0, 0, 1}),
         0},
        {"rotation about (1, 1, 1) by 120 degrees", matrix4x4_rotation(2 * kPi / 3, 1, 1, 1),
         matrix_make(0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1)},
        {"matrix_make of 16 floats", matrix_make(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16),
         float4x4{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}, 0},
        {"matrix_make of 4 columns", matrix_make(float4{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}),
         matrix_make(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), 0},
        {"scale, three floats", matrix4x4_scale(2, 3, 4),
         matrix_make(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1), 0},
        {"scale, float3", matrix4x4_scale(float3{2, 3, 4}), matrix4x4_scale(2, 3, 4), 0},
        {"translation, three floats", matrix4x4_translation(2, 3, 4),
         matrix_make(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 3, 4, 1), 0},
        {"translation, float3", matrix4x4_translation(float3{2, 3, 4}), matrix4x4_translation(2, 3, 4), 0},
        {"inverse transpose of diag(2, 4, 8, 1)", matrix_inverse_transpose(matrix4x4_scale(2, 4, 8)),
         matrix4x4_scale(0.5f, 0.25f, 0.125f), 0},
        {"inverse of a translated scale", inverse(matrix4x4_translation(1, 2, 3) * matrix4x4_scale(2, 4, 8)),
         matrix4x4_scale(0.5f, 0.25f, 0.125f) * matrix4x4_translation(-1, -2, -3)},
        {"from quaternion (not normalised)", matrix4x4_from_quaternion({0, 0, 0, 2}), matrix4x4_translation(0, 0, 0),
         0},
        {"from quaternion, 180 degrees about x", matrix4x4_from_quaternion({1, 0, 0, 0}),
         matrix4x4_scale(1, -1, -1), 0},
        {"product applies the right factor first", matrix4x4_translation(1, 0, 0) * matrix4x4_scale(2, 2, 2),
         matrix_make(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1), 0},
        {"transpose", transpose(matrix_make(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)),
         matrix_make(1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16), 0},
    };
    // Translation times scale keeps its offset of 1 because the scale acts first; the other order
    // would give 2. For the same reason the inverse of a translated scale is the inverse scale
    // times the inverse translation, in reversed order.
    for (const MatrixRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(near(row.got, row.want, row.tolerance));
    }
}

TEST(QVSimdTest, ThreeByThreeMatrices) {
    struct Row {
        const char* name;
        float3x3 got;
        float3x3 want;
        // There is no default here: a row that left it out would get 0 and so demand exactly equal
        // values.
        float tolerance;
    };
    // The shear separates the inverse transpose from the plain inverse, which a diagonal matrix
    // cannot do: the inverse has -2 in its second column, the inverse transpose in its first. In
    // the last row the scale acts before the turn, so the doubled x ends up as 2 in column 0; the
    // reversed product would double column 1 instead.
    const std::vector<Row> rows = {
        {"matrix_make of 9 floats", matrix_make(1, 2, 3, 4, 5, 6, 7, 8, 9),
         float3x3{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 0},
        {"matrix_make of 3 columns", matrix_make(float3{1, 2, 3}, {4, 5, 6}, {7, 8, 9}),
         matrix_make(1, 2, 3, 4, 5, 6, 7, 8, 9), 0},
        {"upper left", matrix3x3_upper_left(matrix_make(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)),
         matrix_make(1, 2, 3, 5, 6, 7, 9, 10, 11), 0},
        {"scale, three floats", matrix3x3_scale(2, 4, 8), matrix_make(2, 0, 0, 0, 4, 0, 0, 0, 8), 0},
        {"scale, float3", matrix3x3_scale(float3{2, 4, 8}), matrix3x3_scale(2, 4, 8), 0},
        {"inverse transpose of diag(2, 4, 8)", matrix_inverse_transpose(matrix3x3_scale(2, 4, 8)),
         matrix3x3_scale(0.5f, 0.25f, 0.125f), 0},
        {"inverse transpose of a shear", matrix_inverse_transpose(matrix_make(1, 0, 0, 2, 1, 0, 0, 0, 1)),
         matrix_make(1, -2, 0, 0, 1, 0, 0, 0, 1), 0},
        {"rotation about z", matrix3x3_rotation(kPi / 2, float3{0, 0, 1}), matrix_make(0, 1, 0, -1, 0, 0, 0, 0, 1),
         kUnitTolerance},
        {"rotation, four floats", matrix3x3_rotation(kPi / 2, 0, 0, 3), matrix3x3_rotation(kPi / 2, float3{0, 0, 1}),
         0},
        {"from quaternion", matrix3x3_from_quaternion({0, 0, kHalfRoot2, kHalfRoot2}),
         matrix_make(0, 1, 0, -1, 0, 0, 0, 0, 1), kUnitTolerance},
        {"product applies the right factor first",
         matrix_make(0, 1, 0, -1, 0, 0, 0, 0, 1) * matrix3x3_scale(2, 1, 1), matrix_make(0, 2, 0, -1, 0, 0, 0, 0, 1),
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(near(row.got, row.want, row.tolerance));
    }
}

// The right-handed matrices look along -z and the left-handed ones along +z, so the same near
// distance of 5 is z = -5 in one table row and z = 5 in another. Both must map it to depth 0 and
// the far distance to 1, not to a range from -1 to 1.
TEST(QVSimdTest, ProjectionsMapNearAndFarToDepthZeroAndOne) {
    const float fovy = 2.0f * std::atan(0.24f);
    struct Row {
        const char* name;
        float4x4 m;
        float3 point;
        float3 want;
    };
    const float4x4 rightPerspective = matrix_perspective_right_hand(fovy, 4.0f / 3.0f, 5, 10);
    const float4x4 leftPerspective = matrix_perspective_left_hand(fovy, 4.0f / 3.0f, 5, 10);
    const float4x4 rightOrtho = matrix_ortho_right_hand(0, 800, 0, 600, 1, 11);
    const float4x4 leftOrtho = matrix_ortho_left_hand(0, 800, 0, 600, 1, 11);
    // The far corner of the right-handed box gives x = 800 * 0.0025 - 1 = 1, y = 600 / 300 - 1 = 1
    // and z = -0.1 * -11 - 0.1 = 1. The left-handed rows use the centre (400, 300), which must
    // land on 0 in x and y.
    const std::vector<Row> rows = {
        {"right perspective near", rightPerspective, {0, 0, -5}, {0, 0, 0}},
        {"right perspective far", rightPerspective, {0, 0, -10}, {0, 0, 1}},
        {"left perspective near", leftPerspective, {0, 0, 5}, {0, 0, 0}},
        {"left perspective far", leftPerspective, {0, 0, 10}, {0, 0, 1}},
        {"right ortho far corner", rightOrtho, {800, 600, -11}, {1, 1, 1}},
        {"right ortho near corner", rightOrtho, {0, 0, -1}, {-1, -1, 0}},
        {"left ortho near", leftOrtho, {400, 300, 1}, {0, 0, 0}},
        {"left ortho far", leftOrtho, {400, 300, 11}, {0, 0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(near(projectPoint(row.m, row.point), row.want));
    }
}

TEST(QVSimdTest, HandComputedVectorsAndQuaternions) {
    struct Row {
        const char* name;
        // Scalar and float3 results are padded with zeros to four lanes, so one table and one near
        // overload serve them all.
        float4 got;
        float4 want;
        float tolerance = kUnitTolerance;
    };
    // Halfway to a 90 degree turn is a 45 degree turn, and a quaternion holds half of that: pi /
    // 8.
    const float sin45_2 = std::sin(kPi / 8);
    const float cos45_2 = std::cos(kPi / 8);
    // An axis of length 2 turned by pi gives a z lane of 2 * sin(pi / 2) = 2: the axis is not
    // normalised, so callers who want a unit quaternion must pass a unit axis. In the long-arc row
    // the dot product is -0.707, an angle of 135 degrees; half of it is 3 * pi / 8. The sign of
    // the second quaternion is not flipped to shorten the way.
    const std::vector<Row> rows = {
        {"axis angle keeps the axis length", quaternion_from_axis_angle({0, 0, 2}, kPi),
         {0, 0, 2, std::cos(kPi / 2)}},
        {"euler about x", quaternion_from_euler({kPi / 2, 0, 0}), {kHalfRoot2, 0, 0, kHalfRoot2}},
        {"euler about z", quaternion_from_euler({0, 0, kPi / 2}), {0, 0, kHalfRoot2, kHalfRoot2}},
        {"i times j is k", quaternion_multiply({1, 0, 0, 0}, {0, 1, 0, 0}), {0, 0, 1, 0}, 0},
        {"j times i is -k", quaternion_multiply({0, 1, 0, 0}, {1, 0, 0, 0}), {0, 0, -1, 0}, 0},
        {"inverse divides by the length squared", quaternion_inverse({0, 0, 0, 2}), {0, 0, 0, 0.5f}, 0},
        {"inverse conjugates", quaternion_inverse({0, 0.6f, 0, 0.8f}), {0, -0.6f, 0, 0.8f}},
        {"conjugate", quaternion_conjugate({1, 2, 3, 4}), {-1, -2, -3, 4}, 0},
        {"normalize", quaternion_normalize({0, 0, 3, 4}), {0, 0, 0.6f, 0.8f}},
        {"constructor of four floats", quaternion(1, 2, 3, 4), {1, 2, 3, 4}, 0},
        {"constructor of a vector and w", quaternion(float3{1, 2, 3}, 4), {1, 2, 3, 4}, 0},
        {"identity", quaternion_identity(), {0, 0, 0, 1}, 0},
        {"axis of the identity", {quaternion_axis(quaternion_identity()), 0}, {1, 0, 0, 0}, 0},
        {"axis of 90 degrees about y", {quaternion_axis({0, kHalfRoot2, 0, kHalfRoot2}), 0}, {0, 1, 0, 0}},
        {"angle", {quaternion_angle(quaternion_from_axis_angle({1, 0, 0}, 1)), 0, 0, 0}, {1, 0, 0, 0}},
        {"length", {quaternion_length({1, 2, 2, 4}), quaternion_length_squared({1, 2, 2, 4}), 0, 0},
         {5, 25, 0, 0}, 0},
        {"slerp halfway to 90 degrees about z",
         quaternion_slerp(quaternion_identity(), {0, 0, kHalfRoot2, kHalfRoot2}, 0.5f),
         {0, 0, sin45_2, cos45_2}},
        {"slerp takes the long arc", quaternion_slerp(quaternion_identity(), {0, 0, -kHalfRoot2, -kHalfRoot2}, 0.5f),
         {0, 0, -std::sin(3 * kPi / 8), std::cos(3 * kPi / 8)}},
        {"magnitudes of a 90 degree rotation about z", quaternion(matrix_make(0, 1, 0, -1, 0, 0, 0, 0, 1)),
         {0, 0, kHalfRoot2, kHalfRoot2}},
        {"magnitudes of a 4x4 matrix", quaternion(matrix_make(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 7, 8, 9, 1)),
         {0, 0, kHalfRoot2, kHalfRoot2}},
        {"magnitudes drop the sign", quaternion(matrix3x3_from_quaternion({0, 0, -0.6f, 0.8f})), {0, 0, 0.6f, 0.8f}},
        {"from the identity matrix", quaternion_from_matrix3x3(matrix_make(1, 0, 0, 0, 1, 0, 0, 0, 1)),
         {0, 0, 0, 1}, 0},
        {"from diag(1, -1, -1), step 2", quaternion_from_matrix3x3(matrix3x3_scale(1, -1, -1)), {1, 0, 0, 0}, 0},
        {"from diag(-1, 1, -1), step 3", quaternion_from_matrix3x3(matrix3x3_scale(-1, 1, -1)), {0, 1, 0, 0}, 0},
        {"from diag(-1, -1, 1), step 4", quaternion_from_matrix3x3(matrix3x3_scale(-1, -1, 1)), {0, 0, 1, 0}, 0},
        {"from 90 degrees about z: the conjugate", quaternion_from_matrix3x3(matrix_make(0, 1, 0, -1, 0, 0, 0, 0, 1)),
         {0, 0, -kHalfRoot2, kHalfRoot2}},
        {"rotate a vector", {quaternion_rotate_vector({0, 0, kHalfRoot2, kHalfRoot2}, {1, 0, 0}), 0}, {0, 1, 0, 0}},
        {"lerp of float3 at a quarter", {vector_lerp(float3{0, 4, 8}, float3{4, 8, 0}, 0.25f), 0}, {1, 5, 6, 0}, 0},
        {"lerp of float4 at a quarter", vector_lerp(float4{0, 4, 8, -4}, float4{4, 8, 0, 4}, 0.25f), {1, 5, 6, -2}, 0},
        {"cross", {cross({1, 0, 0}, {0, 1, 0}), 0}, {0, 0, 1, 0}, 0},
        {"matrix times vector", matrix4x4_translation(1, 2, 3) * float4{1, 1, 1, 1}, {2, 3, 4, 1}, 0},
        {"direction vectors of 90 degrees about z: right",
         {right_direction_vector_from_quaternion({0, 0, kHalfRoot2, kHalfRoot2}), 0},
         {0, -1, 0, 0}},
        {"up", {up_direction_vector_from_quaternion({0, 0, kHalfRoot2, kHalfRoot2}), 0}, {1, 0, 0, 0}},
        {"forward", {forward_direction_vector_from_quaternion({0, 0, kHalfRoot2, kHalfRoot2}), 0}, {0, 0, 1, 0}},
        {"direction vectors normalise", {right_direction_vector_from_quaternion({0, 0, 0, 2}), 0}, {1, 0, 0, 0}, 0},
    };
    // The three diagonal matrices have 1 + trace = 0, which is not positive, so they reach the
    // steps that choose by the largest diagonal entry. The quarter lerp of float4 gives 0 + 1 = 1,
    // 4 + 1 = 5, 8 - 2 = 6 and -4 + 2 = -2. The right vector of the 90 degree turn is row 0 of its
    // matrix, (0, -1, 0), not column 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(near(row.got, row.want, row.tolerance));
    }
}

TEST(QVSimdTest, DegreesAndRadiansAreExactAtPi) {
    // These comparisons are exact: 180 degrees must give the float nearest pi, and that float must
    // give back 180, so an error of a single float step fails.
    EXPECT_EQ(radians_from_degrees(180), static_cast<float>(std::numbers::pi));
    EXPECT_EQ(degrees_from_radians(static_cast<float>(std::numbers::pi)), 180.0f);
    EXPECT_EQ(radians_from_degrees(-90), -static_cast<float>(std::numbers::pi / 2));
    EXPECT_EQ(degrees_from_radians(0), 0.0f);
}

TEST(QVSimdTest, RandomFloatStaysInItsRange) {
    // Fixes the sequence of std::rand, so a run that draws from it can be repeated.
    std::srand(7);
    for (int i = 0; i < 10000; ++i) {
        const float r = random_float(-1.5f, 3.0f);
        ASSERT_GE(r, -1.5f);
        // The upper bound is allowed as a result. ASSERT ends the test at the first value out of
        // range instead of reporting up to 10000 of them.
        ASSERT_LE(r, 3.0f);
    }
    // A range of zero width must return its bound exactly.
    EXPECT_EQ(random_float(5, 5), 5.0f);
}

TEST(QVSimdTest, VectorsNormaliseAndKeepTheUnusedLaneZero) {
    EXPECT_TRUE(near(normalize(float3{3, 0, 4}), {0.6f, 0, 0.8f}));
    EXPECT_TRUE(near(normalize(float4{0, 3, 0, 4}), {0, 0.6f, 0, 0.8f}));
    const float2 n2 = normalize(float2{3, 4});
    EXPECT_NEAR(n2.x, 0.6f, kUnitTolerance);
    EXPECT_NEAR(n2.y, 0.8f, kUnitTolerance);
    // The lengths are whole numbers: 4 + 9 + 36 = 49 gives 7, and 1 + 4 + 4 + 16 = 25 gives 5.
    // EXPECT_FLOAT_EQ allows four float steps.
    EXPECT_FLOAT_EQ(length(float3{2, 3, 6}), 7);
    EXPECT_FLOAT_EQ(length(float2{3, 4}), 5);
    EXPECT_FLOAT_EQ(length(float4{1, 2, 2, 4}), 5);

    // Every operation leaves the fourth lane of a float3 at 0.
    const float3 a{1, 2, 3}, b{-4, 5, 0.5f};
    // Covers operators, functions and a default-constructed vector. The plain negation matters
    // here, because flipping the sign of the hidden lane too would turn its 0 into -0.
    const std::vector<float3> results = {a + b, a - b, -a, a * b, 2.0f * a, a * 2.0f, cross(a, b), normalize(a),
                                         vector_lerp(a, b, 0.3f), matrix3x3_rotation(1, a) * b,
                                         quaternion_rotate_vector({0.5f, 0.5f, 0.5f, 0.5f}, a), float3{}};
    for (const float3& v : results) {
        SCOPED_TRACE(str(v));
        // Compared as bits, since -0 equals 0 as a float and would go unnoticed.
        EXPECT_EQ(std::bit_cast<uint32_t>(v.unused_), 0u);
    }
}

// ---- Identities over many quaternions ------------------------------------------------------------------

int stepTaken(const float3x3& m) {
    // For a unit quaternion this sum is 4 * w * w, so step 1 is taken whenever w is clear of 0.
    // The test must come first: the later steps are for half turns and their close neighbours,
    // where w is too small to divide by.
    if (1.0f + m[0][0] + m[1][1] + m[2][2] > 0.0f) return 1;
    // With w near 0 the largest diagonal entry belongs to the largest of x, y and z. The
    // comparisons are strict, so a tie between x and another entry falls through, and a tie
    // between y and z ends in step 4.
    if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) return 2;
    if (m[1][1] > m[2][2]) return 3;
    return 4;
}

struct NamedQuaternion {
    std::string name;
    float4 q;
    int step = 0;  // the step of quaternion_from_matrix3x3 its matrix takes, when pinned
};

// Normalises the axis first because quaternion_from_axis_angle keeps its length, and a skewed axis
// such as (0.8, 0.5, 0.3) would otherwise give a quaternion that is not of unit length.
float4 axisAngle(float3 axis, float radians) { return quaternion_from_axis_angle(normalize(axis), radians); }

// Hand-picked cases (each pinned to the step of quaternion_from_matrix3x3 it takes) and 1000 random unit
// quaternions.
std::vector<NamedQuaternion> quaternionCases() {
    // At pi - 0.01, w is about 0.005 and 4 * w * w about 1e-4, well above rounding, so step 1
    // still applies. With w near 0.0001 the sum is about 4e-8, less than a float step at 1, and
    // the other steps take over. Cases with negative w are included because q and -q are the same
    // rotation but convert with different signs.
    std::vector<NamedQuaternion> cases = {
        {"identity", quaternion_identity(), 1},
        {"negative w", quaternion_normalize({0.1f, -0.2f, 0.3f, -0.9f}), 1},
        {"negated identity", {0, 0, 0, -1}, 1},
        {"pi - 0.01 about a skewed axis", axisAngle({0.8f, 0.5f, 0.3f}, kPi - 0.01f), 1},
        {"pi - 0.01 about a skewed axis, negative w", -axisAngle({0.3f, 0.9f, -0.3f}, kPi - 0.01f), 1},
        {"pi about a mostly-x axis", quaternion_normalize({0.9f, 0.3f, -0.2f, 0}), 2},
        {"pi about a mostly-y axis", quaternion_normalize({0.2f, -0.9f, 0.3f, 0}), 3},
        {"pi about a mostly-z axis", quaternion_normalize({-0.3f, 0.2f, 0.9f, 0}), 4},
        {"near pi about a mostly-x axis", quaternion_normalize({0.9f, 0.3f, -0.2f, -0.0001f}), 2},
        {"near pi about a mostly-y axis", quaternion_normalize({0.2f, -0.9f, 0.3f, 0.0001f}), 3},
        {"near pi about a mostly-z axis", quaternion_normalize({-0.3f, 0.2f, 0.9f, 0.0001f}), 4},
    };
    // The fixed seed gives the same cases on each run with the same standard library. The
    // generator's output is set by the standard, but that of the distribution is not, so another
    // library may produce other quaternions.
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> lane(-1, 1);
    // The bound counts the hand-picked cases at the front as well.
    while (cases.size() < 1010) {
        const float4 q{lane(random), lane(random), lane(random), lane(random)};
        const float l = dot(q, q);
        // Dropping points outside the unit ball leaves the directions evenly spread, where the
        // whole cube would crowd them towards its corners. Points shorter than 0.1 go too, since
        // their direction is poorly determined.
        if (l < 0.01f || l > 1) continue;
        // The number in the name is the index the case gets in the list, which helps to find a
        // failing one again.
        cases.push_back({"random " + std::to_string(cases.size()), quaternion_normalize(q), 0});
    }
    return cases;
}

class QVSimdIdentityTest : public ::testing::Test {
protected:
    // Google Test creates a new fixture object for each test, so the list is built again each time
    // and no test can affect the cases of another.
    const std::vector<NamedQuaternion> cases_ = quaternionCases();
};

TEST_F(QVSimdIdentityTest, HandPickedCasesTakeEveryStep) {
    // Indexed directly by step number, 1 to 4; entry 0 stays unused.
    bool seen[5] = {};
    for (const NamedQuaternion& c : cases_) {
        // Step 0 marks a case with no pinned step, as for the random ones.
        if (c.step == 0) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stepTaken(matrix3x3_from_quaternion(c.q)), c.step);
        seen[c.step] = true;
    }
    // Fails if an edit to the list removes the last case of some step, which would otherwise leave
    // that branch without a pinned case unnoticed.
    EXPECT_TRUE(seen[1] && seen[2] && seen[3] && seen[4]);
}

TEST_F(QVSimdIdentityTest, RotationMatricesComposeAndRotate) {
    const float3 v{0.3f, -1.2f, 0.7f};
    for (size_t i = 0; i < cases_.size(); ++i) {
        const NamedQuaternion& c = cases_[i];
        SCOPED_TRACE(c.name + " " + str(c.q));
        const float3x3 m = matrix3x3_from_quaternion(c.q);
        // Orthonormal with determinant +1.
        EXPECT_TRUE(near(transpose(m) * m, matrix3x3_scale(1, 1, 1), 2e-6f));
        // Orthonormal columns alone would also accept a reflection, whose determinant is -1.
        EXPECT_NEAR(determinant(m), 1.0f, 2e-6f);

        // Pairs each case with one elsewhere in the list, wrapping at the end: case 0 goes with
        // case 3, case 1 with case 10. The pairing is fixed, so failures repeat.
        const float4 other = cases_[(i * 7 + 3) % cases_.size()].q;
        // The quaternion product must keep the order of the matrix product, with the right factor
        // applied first. Comparing matrices avoids the question of sign, as q and -q give the same
        // one.
        EXPECT_TRUE(near(matrix4x4_from_quaternion(quaternion_multiply(c.q, other)),
                         matrix4x4_from_quaternion(c.q) * matrix4x4_from_quaternion(other), 2e-6f));
        // Rotating through the quaternion and through its matrix are separate routes to the same
        // vector.
        EXPECT_TRUE(near(quaternion_rotate_vector(c.q, v), m * v, 2e-6f));

        // The direction vectors are the rows of the rotation matrix.
        const float3x3 rows = transpose(m);
        // Indexing selects columns, so the transposed copy is what gives access to row 0 of m.
        EXPECT_TRUE(near(right_direction_vector_from_quaternion(c.q), rows[0], 2e-6f));
        EXPECT_TRUE(near(up_direction_vector_from_quaternion(c.q), rows[1], 2e-6f));
        EXPECT_TRUE(near(forward_direction_vector_from_quaternion(c.q), rows[2], 2e-6f));

        // The inverse transpose of a rotation is the rotation.
        EXPECT_TRUE(near(matrix_inverse_transpose(m), m, 2e-6f));
        EXPECT_TRUE(near(matrix_inverse_transpose(matrix4x4_from_quaternion(c.q)), matrix4x4_from_quaternion(c.q),
                         2e-6f));
    }
}

TEST_F(QVSimdIdentityTest, InverseUndoesNonUnitQuaternions) {
    for (const NamedQuaternion& c : cases_) {
        // The inverse must divide by the length squared. At scale 3 the conjugate alone would give
        // a product of 9 instead of 1, and at scale 0.25 one of 0.0625, while at scale 1 the
        // difference would not show.
        for (float scale : {1.0f, 0.25f, 3.0f}) {
            SCOPED_TRACE(c.name + " scaled by " + std::to_string(scale));
            const float4 q = scale * c.q;
            EXPECT_TRUE(near(quaternion_multiply(quaternion_inverse(q), q), quaternion_identity(), 2e-6f));
            // Quaternion products depend on their order, so the inverse is checked on both sides.
            EXPECT_TRUE(near(quaternion_multiply(q, quaternion_inverse(q)), quaternion_identity(), 2e-6f));
        }
    }
}

TEST_F(QVSimdIdentityTest, AxisAngleAndEulerAgreeWithRotationMatrices) {
    std::mt19937 random(99);
    std::uniform_real_distribution<float> angle(-kPi, kPi);
    for (const NamedQuaternion& c : cases_) {
        const float3 axis = normalize(c.q.xyz());
        // The identity and its negation have no axis: normalize answers the zero vector for them,
        // and there is no rotation to compare.
        if (dot(axis, axis) == 0) continue;
        const float theta = angle(random);
        SCOPED_TRACE(c.name + " axis " + str(axis) + " angle " + std::to_string(theta));
        EXPECT_TRUE(near(matrix4x4_from_quaternion(quaternion_from_axis_angle(axis, theta)),
                         matrix4x4_rotation(theta, axis), 2e-6f));

        // The lanes of a braced list are evaluated from left to right, so the three draws land in
        // the same lanes with each compiler. As function arguments their order would be open.
        const float3 e{angle(random), angle(random), angle(random)};
        const float4 qx = quaternion_from_axis_angle({1, 0, 0}, e.x);
        const float4 qy = quaternion_from_axis_angle({0, 1, 0}, e.y);
        const float4 qz = quaternion_from_axis_angle({0, 0, 1}, e.z);
        // The product applies its right factor first, so the Euler angles mean a turn about x,
        // then y, then z.
        EXPECT_TRUE(near(quaternion_from_euler(e), quaternion_multiply(quaternion_multiply(qz, qy), qx), 2e-6f));
    }
}

// quaternion_from_matrix3x3 answers the conjugate: the quaternion of transpose(M(q)).
TEST_F(QVSimdIdentityTest, MatrixToQuaternionGivesTheConjugate) {
    for (const NamedQuaternion& c : cases_) {
        SCOPED_TRACE(c.name + " " + str(c.q));
        const float3x3 m = matrix3x3_from_quaternion(c.q);
        const float4 got = quaternion_from_matrix3x3(m);
        const float4 conjugate = quaternion_conjugate(c.q);
        // Step 1 takes w = sqrt(T) / 2 with T = 1 + trace = 4 w^2 rounded in float: the error of T (about
        // 1e-6) grows by 1 / sqrt(T) as w nears 0.
        const float t = 1.0f + m[0][0] + m[1][1] + m[2][2];
        // For the case at pi - 0.01, t is about 1e-4, so the tolerance grows to about 1.5e-6 /
        // 0.01 = 1.5e-4. The other steps use the fixed value, and there t may be 0 or negative, so
        // it must not reach the square root or the division.
        const float tolerance = stepTaken(m) == 1 ? std::max(2e-6f, 1.5e-6f / std::sqrt(t)) : 2e-6f;
        // Either sign is accepted because both are the same rotation, and the matrix holds no
        // trace of which one it came from.
        EXPECT_TRUE(near(got, conjugate, tolerance) || near(got, -conjugate, tolerance))
            << str(got) << " is not +-" << str(conjugate) << " within " << tolerance;
        // Needs no choice of sign, since the matrix is the same for both. The wider tolerance
        // allows for matrix entries being sums of doubled lane products, which enlarge an error in
        // the lanes.
        EXPECT_TRUE(near(matrix3x3_from_quaternion(got), transpose(m), 4 * tolerance));
    }
}

TEST_F(QVSimdIdentityTest, DirectionVectorsRoundTrip) {
    // Counts the cases skipped below, so that the skip itself can be bounded at the end.
    int noise = 0;
    for (const NamedQuaternion& c : cases_) {
        SCOPED_TRACE(c.name + " " + str(c.q));
        const float3 f = forward_direction_vector_from_quaternion(c.q);
        const float3 u = up_direction_vector_from_quaternion(c.q);
        // Up cross forward gives right: for the identity, (0, 1, 0) x (0, 0, 1) = (1, 0, 0).
        const float3 r = normalize(cross(u, f));
        // Conditioning of the matrix conversion, as in MatrixToQuaternionGivesTheConjugate. A T within
        // rounding of 0 but positive takes step 1 on noise alone: no answer to check.
        const auto traceTerm = [](float3 forward, float3 up) {
            const float3 fn = normalize(forward), un = normalize(up);
            // The diagonal of the matrix with rows right, up and forward is right.x, up.y and
            // forward.z, so this is its 1 + trace, the value that decides on step 1.
            return 1.0f + normalize(cross(un, fn)).x + un.y + fn.z;
        };
        const float t = traceTerm(f, u);
        // Uses the same factors as the scaled call below. Normalising the scaled vectors can round
        // differently, so this sum may fall on the other side of 0 from t.
        const float tScaled = traceTerm(3.0f * f, 0.5f * u);
        // Only small positive sums are skipped. At 0 or below the conversion goes by the largest
        // diagonal entry, which is well conditioned there.
        if ((t > 0 && t < 1e-6f) || (tScaled > 0 && tScaled < 1e-6f)) {
            ++noise;
            continue;
        }
        const float smallest = std::min(t, tScaled);
        // The smaller sum has the larger error, so it sets the limit for both calls: 1e-4 gives
        // 3e-6 / 0.01 = 3e-4. A sum that is not positive keeps the floor of 1e-5 and stays out of
        // the square root.
        const float tolerance = smallest > 0 ? std::max(1e-5f, 3e-6f / std::sqrt(smallest)) : 1e-5f;

        const float4 left = quaternion_from_direction_vectors_left_hand(f, u);
        EXPECT_NEAR(quaternion_length(left), 1.0f, 1e-6f);
        // Scaled inputs are normalised first.
        EXPECT_TRUE(near(quaternion_from_direction_vectors_left_hand(3.0f * f, 0.5f * u), left, tolerance));
        // The matrix with rows r, u, f is that of q, so the conversion answers +-q.
        EXPECT_TRUE(near(left, c.q, tolerance) || near(left, -c.q, tolerance)) << str(left);
        // Converting back to direction vectors multiplies lanes in pairs, so an error in the
        // quaternion grows; hence four times the tolerance.
        EXPECT_TRUE(near(right_direction_vector_from_quaternion(left), r, 4 * tolerance));
        EXPECT_TRUE(near(up_direction_vector_from_quaternion(left), u, 4 * tolerance));
        EXPECT_TRUE(near(forward_direction_vector_from_quaternion(left), f, 4 * tolerance));

        const float4 right = quaternion_from_direction_vectors_right_hand(f, u);
        // The right-handed result is the left-handed one followed by a half turn about z, which is
        // the quaternion (0, 0, 1, 0). Both sides come from the same inputs, so the sign must
        // match too.
        EXPECT_TRUE(near(right, quaternion_normalize(quaternion_multiply({0, 0, 1, 0}, left)), 1e-6f));
    }
    // Without this bound, a change that pushed many cases into the skip would leave the test
    // passing while it checked little.
    EXPECT_LT(noise, 5);
}

TEST_F(QVSimdIdentityTest, SlerpEnds) {
    // Interpolates between neighbours in the list, so the last case serves only as an end.
    for (size_t i = 0; i + 1 < cases_.size(); ++i) {
        const float4 q0 = cases_[i].q, q1 = cases_[i + 1].q;
        const float d = dot(q0, q1);
        // Leaves out the pairs for which slerp answers the first quaternion or a plain average
        // instead of reaching its ends; SlerpKeepsItsThresholds covers those. Testing |d| first
        // also keeps a negative number out of the square root.
        if (std::fabs(d) >= 1 || std::sqrt(1 - d * d) < 0.001f) continue;
        SCOPED_TRACE(cases_[i].name + " to " + cases_[i + 1].name);
        // sin(acos d) and sqrt(1 - d^2) part by rounding as s shrinks.
        const float tolerance = std::max(2e-6f, 1e-6f / std::sqrt(1 - d * d));
        // Here -q0 or -q1 is not accepted: slerp keeps the signs of its inputs even when their dot
        // product is negative.
        EXPECT_TRUE(near(quaternion_slerp(q0, q1, 0), q0, tolerance));
        EXPECT_TRUE(near(quaternion_slerp(q0, q1, 1), q1, tolerance));
    }
}

TEST(QVSimdTest, SlerpKeepsItsThresholds) {
    // Unit quaternions whose length squared rounds to exactly 1.
    const std::vector<float4> units = {quaternion_identity(), {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0.6f, 0, 0.8f},
                                       {-0.5f, 0.5f, -0.5f, 0.5f}};
    for (const float4& q : units) {
        SCOPED_TRACE(str(q));
        // Makes sure each sample really reaches the |d| >= 1 case. With a length squared just
        // below 1, the checks below would exercise the averaging instead.
        ASSERT_GE(std::fabs(dot(q, q)), 1.0f);
        for (float t : {0.0f, 0.3f, 1.0f}) {
            EXPECT_TRUE(sameBits(quaternion_slerp(q, q, t), q));
            // The dot product is -1, which also counts as parallel: the first argument comes back
            // unchanged for each t, even at t = 1, where the second would be expected.
            EXPECT_TRUE(sameBits(quaternion_slerp(q, -q, t), q));
        }
    }
    // d = 1 - 2e-7 (rounded to float): s is below 0.001, so the plain average.
    const float w = 1.0f - 2e-7f;
    const float4 q0 = quaternion_identity();
    // w rounds to about 1 - 1.8e-7, so the x lane is about 6e-4. That is also the sine of the
    // angle to the identity, below the threshold of 0.001.
    const float4 q1{std::sqrt(1.0f - w * w), 0, 0, w};
    // Shows that the pair is not caught by the |d| >= 1 case, which would return q0.
    ASSERT_LT(dot(q0, q1), 1.0f);
    for (float t : {0.0f, 0.25f, 1.0f}) {
        // The average ignores t, so even t = 0 and t = 1 give the midpoint and not an end.
        EXPECT_TRUE(sameBits(quaternion_slerp(q0, q1, t), 0.5f * q0 + 0.5f * q1));
    }
}

// ---- Half floats ---------------------------------------------------------------------------------------

TEST(QVSimdTest, HalfFloatsRoundTripEveryPattern) {
    // The counter is wider than the pattern on purpose: a uint16_t would wrap from 0xFFFF to 0 and
    // the loop would never end.
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto h = static_cast<uint16_t>(bits);
        const float f = float32_from_float16(h);
        // An exponent field of all ones means NaN if the fraction is not 0, and infinity if it is.
        const bool isNaN = (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0;
        if (isNaN) {
            ASSERT_TRUE(std::isnan(f)) << std::hex << bits;
            // The exact pattern may change, because a signalling NaN comes back quiet. So only the
            // properties that must survive are checked: full exponent, nonzero fraction and the
            // sign.
            const uint16_t back = float16_from_float32(f);
            ASSERT_EQ(back & 0x7C00, 0x7C00) << std::hex << bits;
            ASSERT_NE(back & 0x03FF, 0) << std::hex << bits;
            ASSERT_EQ(back & 0x8000, h & 0x8000) << std::hex << bits;
        } else {
            // A float holds each half value exactly, including subnormals, infinities and -0, so
            // the way back must restore the same 16 bits.
            ASSERT_EQ(float16_from_float32(f), h) << std::hex << bits;
        }
    }
}

TEST(QVSimdTest, HalfFloatValues) {
    struct Row {
        float value;
        uint16_t half;
    };
    // Neighbouring halves at 1 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01
    // and goes to the even one; a little more goes up. 65504 is the largest finite half, and
    // 65520, midway to 65536, already becomes infinity. The smallest subnormal is 2^-24: half of
    // it ties to 0, and one and a half times it ties to 2 units.
    const std::vector<Row> rows = {
        {1.0f + 0x1p-11f, 0x3C00},       // a tie rounds to even (down)
        {1.0f + 3 * 0x1p-11f, 0x3C02},   // a tie rounds to even (up)
        {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {1e10f, 0x7C00},
        {0x1p-24f, 0x0001},
        {0x1p-25f, 0x0000},
        {3 * 0x1p-25f, 0x0002},
        {0x1p-25f + 0x1p-40f, 0x0001},
        {0x1p-14f, 0x0400},
        {0x1p-14f - 0x1p-25f, 0x0400},  // halfway above the largest subnormal: even, a normal
        {1e-30f, 0x0000},
        {-1e-30f, 0x8000},
        {std::numeric_limits<float>::denorm_min(), 0x0000},
        {-0.0f, 0x8000},
        {0.0f, 0x0000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // Compares the 16-bit patterns, so the rows that expect 0x8000 fail if the sign of zero is
        // lost.
        EXPECT_EQ(float16_from_float32(row.value), row.half);
    }
    const uint16_t nan = float16_from_float32(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);
    // A signalling NaN keeps its payload's upper bits and becomes quiet.
    const uint16_t signalling = float16_from_float32(std::bit_cast<float>(0x7F802000u));
    // The low 13 of the 23 fraction bits are dropped, which turns 0x2000 into 1. With the quiet
    // bit 0x200 and the exponent 0x7C00 that makes 0x7E01.
    EXPECT_EQ(signalling, 0x7E01);

    EXPECT_EQ(float32_from_float16(0x0001), 0x1p-24f);
    // The largest subnormal is 1023 units of 2^-24, which is 2^-14 - 2^-24.
    EXPECT_EQ(float32_from_float16(0x03FF), 0x1p-14f - 0x1p-24f);
    EXPECT_EQ(float32_from_float16(0x7BFF), 65504.0f);
    EXPECT_EQ(float32_from_float16(0xC000), -2.0f);
    // Compared as bits because -0 equals 0 as a float.
    EXPECT_EQ(std::bit_cast<uint32_t>(float32_from_float16(0x8000)), 0x80000000u);
    EXPECT_EQ(float32_from_float16(0xFC00), -std::numeric_limits<float>::infinity());
    // Widening also makes a signalling NaN quiet: the fraction 0x101 moves up 13 bits to 0x202000,
    // and the quiet bit 0x400000 with the exponent 0x7F800000 gives 0x7FE02000.
    EXPECT_EQ(std::bit_cast<uint32_t>(float32_from_float16(0x7D01)), 0x7FE02000u);
    // Repeats one value in each direction at compile time, so both functions must stay usable in
    // constant expressions.
    static_assert(float16_from_float32(1.0f) == 0x3C00 && float32_from_float16(0x3C00) == 1.0f);
}

// ---- Guards against NaN --------------------------------------------------------------------------------

TEST(QVSimdTest, DegenerateInputsGiveFiniteResults) {
    // Rounding leaves radicands slightly negative for rotations near the identity.
    const float3x3 nearIdentity = matrix3x3_from_quaternion(quaternion_normalize({1e-4f, -2e-4f, 3e-4f, 1}));
    const float4 magnitudes = quaternion(nearIdentity);
    EXPECT_TRUE(allFinite(magnitudes)) << str(magnitudes);
    // This conversion takes each lane as a square root, so no lane may be negative, whatever the
    // signs of the original quaternion.
    EXPECT_TRUE(magnitudes.x >= 0 && magnitudes.y >= 0 && magnitudes.z >= 0 && magnitudes.w >= 0);
    // For the x lane the radicand is 1 + 1 - 1.0000001 - 1.0000001, about -2.4e-7. It must be
    // treated as 0, since its square root would be NaN.
    const float4 tilted = quaternion(matrix_make(1, 1e-7f, 0, -1e-7f, 1.0000001f, 0, 0, 0, 1.0000001f));
    EXPECT_TRUE(allFinite(tilted)) << str(tilted);
    EXPECT_EQ(tilted.x, 0.0f);

    struct Row {
        const char* name;
        float4 got;
        float4 want;
    };
    // A w just outside -1 to 1 has no arc cosine, so the angle must act as if w were the nearer
    // limit: 0 above 1, and 2 * pi below -1. The axis comes from the vector part if there is one,
    // otherwise it is (1, 0, 0). Zero vectors stay zero, while a zero quaternion becomes the
    // identity.
    const std::vector<Row> rows = {
        {"angle of w slightly above 1", {quaternion_angle({0, 0, 0, 1.0000001f}), 0, 0, 0}, {0, 0, 0, 0}},
        {"angle of w slightly below -1", {quaternion_angle({0, 0, 0, -1.0000001f}), 0, 0, 0}, {2 * kPi, 0, 0, 0}},
        {"axis of w slightly below -1", {quaternion_axis({0, 0, 0, -1.0000001f}), 0}, {1, 0, 0, 0}},
        {"axis of w slightly above 1", {quaternion_axis({0, 0, 0, 1.0000001f}), 0}, {1, 0, 0, 0}},
        {"axis of a long quaternion, w below -1", {quaternion_axis({0, 0.2f, 0, -1.0000001f}), 0}, {0, 1, 0, 0}},
        {"axis of a long quaternion, w above 1", {quaternion_axis({0, 0, -0.2f, 1.0000001f}), 0}, {0, 0, -1, 0}},
        {"normalize of a zero float3", {normalize(float3{}), 0}, {0, 0, 0, 0}},
        {"normalize of a zero float4", normalize(float4{}), {0, 0, 0, 0}},
        {"normalize of a zero quaternion", quaternion_normalize({}), {0, 0, 0, 1}},
        {"inverse of a zero quaternion", quaternion_inverse({}), {0, 0, 0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(near(row.got, row.want));
    }
    const float2 zero2 = normalize(float2{});
    EXPECT_EQ(zero2.x, 0.0f);
    EXPECT_EQ(zero2.y, 0.0f);

    // With eye and target equal there is no view direction, and with up along the view their cross
    // product is zero, so no side direction follows. Up is tried both against and along the view.
    const std::vector<std::pair<const char*, float4x4>> matrices = {
        {"look at right hand, eye = target", matrix_look_at_right_hand({1, 2, 3}, {1, 2, 3}, {0, 1, 0})},
        {"look at left hand, eye = target", matrix_look_at_left_hand({1, 2, 3}, {1, 2, 3}, {0, 1, 0})},
        {"look at right hand, up along the view", matrix_look_at_right_hand({0, 5, 0}, {0, 0, 0}, {0, 1, 0})},
        {"look at left hand, up along the view", matrix_look_at_left_hand({0, 5, 0}, {0, 0, 0}, {0, -2, 0})},
    };
    for (const auto& [name, m] : matrices) {
        SCOPED_TRACE(name);
        // Only finiteness is checked, as these inputs do not determine an orientation.
        EXPECT_TRUE(allFinite(m)) << str(m);
    }
    // Several directions are tried because a replacement for the unusable up vector could itself
    // be parallel to one of them.
    for (const float3 f : {float3{0, 1, 0}, float3{0, 0, -1}, float3{0, -1, 0}, float3{0, -0.6f, -0.8f},
                           float3{1, 0, 0}}) {
        SCOPED_TRACE(str(f));
        const float4 left = quaternion_from_direction_vectors_left_hand(f, f);
        // The negative factor makes up point against forward, where the left-handed call has both
        // the same. The cross product is zero either way.
        const float4 right = quaternion_from_direction_vectors_right_hand(f, -2.0f * f);
        EXPECT_TRUE(allFinite(left)) << str(left);
        EXPECT_TRUE(allFinite(right)) << str(right);
    }
}

}  // namespace
