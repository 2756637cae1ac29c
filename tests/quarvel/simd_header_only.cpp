// Build check: the vector header stands alone, and every overload instantiates.
#include "quarvel/QVSimd.hpp"

namespace {

// The functions without a libm call are usable in constant expressions.
constexpr float3 kA{1, 2, 3};
// The small whole-number lanes of the two vectors make each result computed from them exact in
// float, so the checks below can use == instead of a tolerance.
constexpr float3 kB{4, 5, 6};
constexpr float4 kQ{0, 0, 0, 1};
// Both matrices are identities, so products, transposes and inverses must give the same matrix
// back exactly. An identity is symmetric, though, so these checks cannot tell rows from columns.
constexpr float3x3 kM3 = matrix_make(1, 0, 0, 0, 1, 0, 0, 0, 1);
constexpr float4x4 kM4 = matrix_make(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);

// 1 * 4 + 2 * 5 + 3 * 6 = 32.
static_assert(dot(kA, kB) == 32);
// (2 * 6 - 3 * 5, 3 * 4 - 1 * 6, 1 * 5 - 2 * 4) = (-3, 6, -3); swapped operands would flip each
// sign.
static_assert(cross(kA, kB) == float3{-3, 6, -3});
static_assert(dot(float2{1, 2}, float2{3, 4}) == 11);
static_assert(dot(kQ, kQ) == 1);
static_assert((kA + kB - kA) * 2.0f == float3{8, 10, 12});
// The lane products are (3, 8), negated (-3, -8), and adding (1, 1) gives (-2, -7). This covers
// the scalar on the left as well as the unary minus.
static_assert(-(float2{1, 2} * float2{3, 4}) + 0.5f * float2{2, 2} == float2{-2, -7});
static_assert((float4{1, 2, 3, 4} * float4{1, 1, 1, 1}) * 1.0f == float4{1, 2, 3, 4});
static_assert(kM3 * kA == kA && (kM3 * kM3) == kM3 && transpose(kM3) == kM3 && inverse(kM3) == kM3);
static_assert(kM4 * kQ == kQ && (kM4 * kM4) == kM4 && transpose(kM4) == kM4 && inverse(kM4) == kM4);
static_assert(kM3 + kM3 - kM3 == kM3 && -(-kM3) == 1.0f * kM3 && kM3 * 1.0f == kM3);
static_assert(kM4 + kM4 - kM4 == kM4 && -(-kM4) == 1.0f * kM4 && kM4 * 1.0f == kM4);
// 0.5 is a power of two that a half float holds exactly, so the round trip loses nothing.
static_assert(float32_from_float16(float16_from_float32(0.5f)) == 0.5f);
static_assert(radians_from_degrees(degrees_from_radians(0)) == 0);
static_assert(vector_lerp(kA, kB, 0) == kA && vector_lerp(kQ, kQ, 0.5f) == kQ);
// Indexing a matrix selects a column: [1] is the second column passed in, [3] the fourth.
static_assert(matrix_make(kA, kB, kA)[1] == kB && matrix_make(kQ, kQ, kQ, kQ)[3] == kQ);
static_assert(matrix3x3_upper_left(kM4) == kM3);
static_assert(matrix_inverse_transpose(kM3) == kM3 && matrix_inverse_transpose(kM4) == kM4);
static_assert(matrix4x4_from_quaternion(kQ) == kM4 && matrix3x3_from_quaternion(kQ) == kM3);
static_assert(matrix4x4_scale(1, 1, 1) == kM4 && matrix4x4_scale(float3{1, 1, 1}) == kM4);
static_assert(matrix3x3_scale(1, 1, 1) == kM3 && matrix3x3_scale(float3{1, 1, 1}) == kM3);
static_assert(matrix4x4_translation(0, 0, 0) == kM4 && matrix4x4_translation(float3{}) == kM4);
// The x scale is 2 / (right - left) = 2 / 2 = 1.
static_assert(matrix_ortho_right_hand(-1, 1, -1, 1, 0, 1)[0][0] == 1);
// The left-handed depth scale is 1 / (far - near) = 1 / (1 - 0) = 1.
static_assert(matrix_ortho_left_hand(-1, 1, -1, 1, 0, 1)[2][2] == 1);
static_assert(quaternion(0, 0, 0, 1) == kQ && quaternion(float3{}, 1) == kQ && quaternion_identity() == kQ);
static_assert(quaternion_length_squared(kQ) == 1 && quaternion_conjugate(kQ) == kQ);
static_assert(quaternion_inverse(kQ) == kQ && quaternion_multiply(kQ, kQ) == kQ);
static_assert(quaternion_rotate_vector(kQ, kA) == kA);

}  // namespace

// The rest call into libm; referenced so each one is compiled.
float qvSimdHeaderOnlyCheck(float t) {
    // One lane comes from the parameter, so the calls below depend on a run-time value and are not
    // constant expressions.
    const float3 v{t, 1, 2};
    const float4 q = quaternion_normalize({t, 1, 2, 3});
    // Each call adds one scalar taken from its result, so overloads with different return types
    // all fit into a single sum.
    float sum = length(float2{t, 1}) + length(v) + length(q) + normalize(float2{t, 1}).x + normalize(v).x +
                normalize(q).x + random_float(0, t);
    sum += matrix4x4_rotation(t, v)[0][0] + matrix4x4_rotation(t, 1, 0, 0)[0][0] + matrix3x3_rotation(t, v)[0][0] +
           matrix3x3_rotation(t, 0, 1, 0)[0][0];
    sum += matrix_look_at_right_hand(v, float3{}, float3{0, 1, 0})[0][0] +
           matrix_look_at_right_hand(t, 0, 1, 0, 0, 0, 0, 1, 0)[0][0] +
           matrix_look_at_left_hand(v, float3{}, float3{0, 1, 0})[0][0] +
           matrix_look_at_left_hand(t, 0, 1, 0, 0, 0, 0, 1, 0)[0][0];
    sum += matrix_perspective_right_hand(t, 1, 1, 2)[0][0] + matrix_perspective_left_hand(t, 1, 1, 2)[0][0];
    sum += quaternion_from_axis_angle(v, t).w + quaternion_from_euler(v).w + quaternion(kM3).w +
           quaternion(kM4).w + quaternion_length(q) + quaternion_angle(q) + quaternion_axis(q).x +
           quaternion_slerp(q, kQ, t).w + quaternion_from_matrix3x3(kM3).w +
           quaternion_from_direction_vectors_left_hand(v, float3{0, 1, 0}).w +
           quaternion_from_direction_vectors_right_hand(v, float3{0, 1, 0}).w +
           right_direction_vector_from_quaternion(q).x + up_direction_vector_from_quaternion(q).x +
           forward_direction_vector_from_quaternion(q).x;
    // Returning the sum makes each result above count as used.
    return sum;
}
