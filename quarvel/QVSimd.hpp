/*
 * Small value types for 3D maths and the functions that build, combine and convert them. Matrix
 * operators are written with the vector ones, the 3x3 rotations are cut from the 4x4 ones, and
 * views and projections are assembled directly as columns. Apart from random_float, which draws on
 * the process-wide rand() state, results depend only on the arguments. Some functions normalise
 * their input and others take it as given, so check whether a unit axis or unit quaternion is
 * expected before passing one in.
 */
#pragma once

// 32-bit float vectors, column-major 3x3 and 4x4 matrices and quaternions, with the exported family of
// free functions over them. A quaternion is a float4 (x, y, z, w), w the scalar part.
// Matrices act on column vectors (M * v); in A * B the transform B applies first.
// m[i][j] (or m.columns[i][j]) is column i, row j.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>

// The lane accessors do not check the index: whatever is not 0 means y.
struct alignas(8) float2 {
    float x = 0;
    float y = 0;

    constexpr float2() = default;
    constexpr float2(float x_, float y_) : x(x_), y(y_) {}

    constexpr float& operator[](int i) { return i == 0 ? x : y; }
    constexpr float operator[](int i) const { return i == 0 ? x : y; }
    friend constexpr bool operator==(const float2&, const float2&) = default;
};

// Three lanes of value plus a fourth that carries none: every constructor and operation writes 0 there.
struct alignas(16) float3 {
    float x = 0;
    float y = 0;
    float z = 0;

    constexpr float3() = default;
    constexpr float3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    // An index other than 0 or 1 gives z, so even 3 reads z and not the fourth lane.
    constexpr float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    // Written out instead of defaulted, so that the fourth lane stays out of the comparison.
    friend constexpr bool operator==(const float3& a, const float3& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }

    // Occupies bytes 12 to 15, which alignas(16) would otherwise leave as padding.
    float unused_ = 0;  // carries no value; always 0
};

struct alignas(16) float4 {
    float x = 0;
    float y = 0;
    float z = 0;
    float w = 0;

    constexpr float4() = default;
    constexpr float4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    constexpr float4(float3 v, float w_) : x(v.x), y(v.y), z(v.z), w(w_) {}

    constexpr float3 xyz() const { return {x, y, z}; }
    constexpr float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
    constexpr float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
    friend constexpr bool operator==(const float4&, const float4&) = default;
};

// A default matrix is all zeros, not the identity. Each column takes 16 bytes, so the columns
// start at bytes 0, 16 and 32 and the nine values are not packed together.
struct float3x3 {
    float3 columns[3];

    constexpr float3x3() = default;
    constexpr float3x3(float3 c0, float3 c1, float3 c2) : columns{c0, c1, c2} {}

    // The index must be 0 to 2. It goes straight into the array, unlike the vectors' lane
    // accessors, which map a stray index to the last lane.
    constexpr float3& operator[](int i) { return columns[i]; }
    constexpr const float3& operator[](int i) const { return columns[i]; }
    friend constexpr bool operator==(const float3x3& a, const float3x3& b) {
        return a.columns[0] == b.columns[0] && a.columns[1] == b.columns[1] && a.columns[2] == b.columns[2];
    }
};

// Also zero by default. Here the 16 floats do lie without gaps, column after column.
struct float4x4 {
    float4 columns[4];

    constexpr float4x4() = default;
    constexpr float4x4(float4 c0, float4 c1, float4 c2, float4 c3) : columns{c0, c1, c2, c3} {}

    constexpr float4& operator[](int i) { return columns[i]; }
    constexpr const float4& operator[](int i) const { return columns[i]; }
    friend constexpr bool operator==(const float4x4&, const float4x4&) = default;
};

// These stop the build when an added member or changed alignment alters the layout; the 48 bytes
// of float3x3 are three 16-byte columns.
static_assert(sizeof(float2) == 8 && alignof(float2) == 8);
static_assert(sizeof(float3) == 16 && alignof(float3) == 16);
static_assert(sizeof(float4) == 16 && alignof(float4) == 16);
static_assert(sizeof(float3x3) == 48 && alignof(float3x3) == 16);
static_assert(sizeof(float4x4) == 64 && alignof(float4x4) == 16);

// ---- Vector operators -------------------------------------------------------------------------------

constexpr float2 operator+(float2 a, float2 b) { return {a.x + b.x, a.y + b.y}; }
constexpr float2 operator-(float2 a, float2 b) { return {a.x - b.x, a.y - b.y}; }
constexpr float2 operator-(float2 a) { return {-a.x, -a.y}; }
// Lane by lane, not a dot product: (1, 2) * (3, 4) is (3, 8).
constexpr float2 operator*(float2 a, float2 b) { return {a.x * b.x, a.y * b.y}; }
constexpr float2 operator*(float s, float2 a) { return {s * a.x, s * a.y}; }
constexpr float2 operator*(float2 a, float s) { return {a.x * s, a.y * s}; }

constexpr float3 operator+(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr float3 operator-(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr float3 operator-(float3 a) { return {-a.x, -a.y, -a.z}; }
constexpr float3 operator*(float3 a, float3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
constexpr float3 operator*(float s, float3 a) { return {s * a.x, s * a.y, s * a.z}; }
constexpr float3 operator*(float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }

constexpr float4 operator+(float4 a, float4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
constexpr float4 operator-(float4 a, float4 b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
constexpr float4 operator-(float4 a) { return {-a.x, -a.y, -a.z, -a.w}; }
constexpr float4 operator*(float4 a, float4 b) { return {a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w}; }
constexpr float4 operator*(float s, float4 a) { return {s * a.x, s * a.y, s * a.z, s * a.w}; }
constexpr float4 operator*(float4 a, float s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }

constexpr float dot(float2 a, float2 b) { return a.x * b.x + a.y * b.y; }
constexpr float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr float dot(float4 a, float4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

// Perpendicular to both inputs, with sign set by their order: x cross y is z, y cross x is -z.
// Parallel inputs give the zero vector, which normalize keeps as zero; look_at depends on that to
// stay finite.
constexpr float3 cross(float3 a, float3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The squares are summed in float, so a component of about 1.9e19 or more makes the length
// infinite.
inline float length(float2 v) { return std::sqrt(dot(v, v)); }
inline float length(float3 v) { return std::sqrt(dot(v, v)); }
inline float length(float4 v) { return std::sqrt(dot(v, v)); }

// Divides by the length; a vector of length 0 stays the zero vector.
inline float2 normalize(float2 v) {
    // Without the test, 0 times 1/0 would give NaN in each lane. A vector so small that its
    // squares underflow, such as (1e-23, 0), also counts as zero.
    const float d = dot(v, v);
    return d == 0.0f ? float2{} : v * (1.0f / std::sqrt(d));
}
inline float3 normalize(float3 v) {
    const float d = dot(v, v);
    return d == 0.0f ? float3{} : v * (1.0f / std::sqrt(d));
}
inline float4 normalize(float4 v) {
    const float d = dot(v, v);
    return d == 0.0f ? float4{} : v * (1.0f / std::sqrt(d));
}

// ---- Matrix operators -------------------------------------------------------------------------------

constexpr float3 operator*(const float3x3& m, float3 v) {
    // A sum of the columns weighted by the lanes of v, so column 0 is where (1, 0, 0) lands,
    // column 1 where (0, 1, 0) lands, and so on.
    return m.columns[0] * v.x + m.columns[1] * v.y + m.columns[2] * v.z;
}
// v.w weights the translation column: a translation by (5, 0, 0) takes (1, 2, 3, 1) to (6, 2, 3,
// 1) but leaves (1, 2, 3, 0) as it is. Use w = 1 for points and w = 0 for directions.
constexpr float4 operator*(const float4x4& m, float4 v) {
    return m.columns[0] * v.x + m.columns[1] * v.y + m.columns[2] * v.z + m.columns[3] * v.w;
}
constexpr float3x3 operator*(const float3x3& a, const float3x3& b) {
    return {a * b.columns[0], a * b.columns[1], a * b.columns[2]};
}
// Each result column is a applied to that column of b, which is why b acts first. With a
// translation by 1 in x and a scale by 2, translation * scale takes x = 3 to 7, and scale *
// translation takes it to 8.
constexpr float4x4 operator*(const float4x4& a, const float4x4& b) {
    return {a * b.columns[0], a * b.columns[1], a * b.columns[2], a * b.columns[3]};
}
constexpr float3x3 operator+(const float3x3& a, const float3x3& b) {
    return {a.columns[0] + b.columns[0], a.columns[1] + b.columns[1], a.columns[2] + b.columns[2]};
}
constexpr float4x4 operator+(const float4x4& a, const float4x4& b) {
    return {a.columns[0] + b.columns[0], a.columns[1] + b.columns[1], a.columns[2] + b.columns[2],
            a.columns[3] + b.columns[3]};
}
constexpr float3x3 operator-(const float3x3& a, const float3x3& b) {
    return {a.columns[0] - b.columns[0], a.columns[1] - b.columns[1], a.columns[2] - b.columns[2]};
}
constexpr float4x4 operator-(const float4x4& a, const float4x4& b) {
    return {a.columns[0] - b.columns[0], a.columns[1] - b.columns[1], a.columns[2] - b.columns[2],
            a.columns[3] - b.columns[3]};
}
constexpr float3x3 operator-(const float3x3& a) { return {-a.columns[0], -a.columns[1], -a.columns[2]}; }
constexpr float4x4 operator-(const float4x4& a) {
    return {-a.columns[0], -a.columns[1], -a.columns[2], -a.columns[3]};
}
constexpr float3x3 operator*(float s, const float3x3& a) {
    return {s * a.columns[0], s * a.columns[1], s * a.columns[2]};
}
constexpr float3x3 operator*(const float3x3& a, float s) { return s * a; }
constexpr float4x4 operator*(float s, const float4x4& a) {
    return {s * a.columns[0], s * a.columns[1], s * a.columns[2], s * a.columns[3]};
}
constexpr float4x4 operator*(const float4x4& a, float s) { return s * a; }

constexpr float3x3 transpose(const float3x3& m) {
    float3x3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = m[j][i];
    return r;
}
constexpr float4x4 transpose(const float4x4& m) {
    float4x4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r[i][j] = m[j][i];
    return r;
}

// General inverse by cofactors. A singular matrix gives infinities or NaNs.
constexpr float3x3 inverse(const float3x3& m) {
    const float3 a = m.columns[0], b = m.columns[1], c = m.columns[2];
    // Each cross product is perpendicular to two columns, so its dot product with them is 0, and
    // with the remaining column it is the determinant. Dividing by the determinant thus makes rows
    // times columns the identity. For a scale by (2, 4, 5), r0 is (20, 0, 0), the determinant 40,
    // and the first entry 0.5.
    const float3 r0 = cross(b, c), r1 = cross(c, a), r2 = cross(a, b);
    const float inv = 1.0f / dot(a, r0);
    // Rows of the inverse are r0, r1, r2 scaled.
    return transpose(float3x3{r0 * inv, r1 * inv, r2 * inv});
}

constexpr float4x4 inverse(const float4x4& m) {
    // Flattened as column * 4 + row, so a[4] is m[1][0]. The result array r uses the same layout.
    float a[16] = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) a[i * 4 + j] = m[i][j];
    float r[16] = {};
    // r becomes the adjugate: r[j * 4 + i] is the signed 3x3 determinant left after striking out
    // the column and row of a[i * 4 + j], negative where i + j is odd. So r[4] belongs to a[1] and
    // r[1] to a[4]; keep this swap of indexes when editing a term.
    r[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] +
           a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
    r[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] - a[8] * a[7] * a[14] -
           a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
    r[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] +
           a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
    r[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] - a[8] * a[6] * a[13] -
            a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
    r[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] - a[9] * a[3] * a[14] -
           a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
    r[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] +
           a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
    r[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] -
           a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
    r[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] +
            a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
    r[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
           a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
    r[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] -
           a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
    r[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] +
            a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
    r[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] -
            a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
    r[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] -
           a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
    r[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
           a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
    r[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
            a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
    r[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] +
            a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
    // The determinant reuses the cofactors of column 0 of m, which sit at r[0], r[4], r[8] and
    // r[12]. For matrix4x4_scale(2, 4, 5) only a[0] * r[0] = 2 * 20 is left, so det is 40 and
    // out[0][0] is 20 / 40 = 0.5.
    const float det = a[0] * r[0] + a[1] * r[4] + a[2] * r[8] + a[3] * r[12];
    const float inv = 1.0f / det;
    float4x4 out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[i][j] = r[i * 4 + j] * inv;
    return out;
}

// ---- Constructors and conversions ---------------------------------------------------------------------

// IEEE 754 half precision, on bits. Subnormals both ways; a NaN keeps its upper payload bits and gets the
// quiet bit.
constexpr float float32_from_float16(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits = 0;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            uint32_t e = 113;  // biased float exponent of 2^-14
            // A half subnormal has no implicit leading 1, but the float does, so the mantissa is
            // shifted until bit 10 is set, and the exponent drops by one each time. For 0x0001
            // that takes ten shifts, e ends at 103, and the result is 2^(103 - 127) = 2^-24.
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                --e;
            }
            bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
        }
    } else if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
        if (mantissa != 0) bits |= 0x00400000u;
    } else {
        // 112 is the difference of the biases, 127 - 15, and 13 that of the mantissa widths, so
        // the conversion is exact. 0x3C00 has exponent 15, which becomes 127, and gives 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

// Nearest half-precision value, ties to even; 65520 and above become infinity.
constexpr uint16_t float16_from_float32(float f) {
    const uint32_t x = std::bit_cast<uint32_t>(f);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t exponent = (x >> 23) & 0xFFu;
    const uint32_t mantissa = x & 0x7FFFFFu;
    if (exponent == 0xFF) {
        if (mantissa == 0) return static_cast<uint16_t>(sign | 0x7C00u);
        // Setting the quiet bit also keeps the mantissa non-zero: a NaN whose payload lies only in
        // the 13 dropped bits would otherwise turn into infinity.
        return static_cast<uint16_t>(sign | 0x7C00u | 0x0200u | (mantissa >> 13));
    }
    const int e = static_cast<int>(exponent) - 112;  // biased half exponent
    // Reached from 65536 up. Values from 65520 to just below that become infinity through the
    // rounding carry at the end.
    if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    if (e <= 0) {
        // Half subnormal (or zero): the value in units of 2^-24.
        const int shift = 14 - e;
        // A shift above 24 means a magnitude below 2^-25, less than half the smallest subnormal,
        // so it rounds to a zero that keeps its sign. The return also keeps the shifts below
        // within 32 bits.
        if (exponent == 0 || shift > 24) return static_cast<uint16_t>(sign);
        // Restores the implicit leading 1 before shifting. For 2^-15, e is 0 and shift 14, so q is
        // 0x800000 >> 14 = 512, and 512 units of 2^-24 are 2^-15 again.
        const uint32_t m = mantissa | 0x800000u;
        uint32_t q = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1);
        const uint32_t half = 1u << (shift - 1);
        // Rounding 0x3FF up gives 0x400, which is already the encoding of the smallest normal
        // value, so the carry needs no extra handling.
        if (rest > half || (rest == half && (q & 1u))) ++q;
        return static_cast<uint16_t>(sign | q);
    }
    uint32_t q = (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
    // The 13 bits that do not fit decide the rounding, with 0x1000 as the exact half. 1 + 2^-11 is
    // a tie on the even 0x3C00 and stays 1.0; 1 + 3 * 2^-11 is a tie on the odd 0x3C01 and goes up
    // to 0x3C02.
    const uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (q & 1u))) ++q;  // a carry may reach infinity, as it should
    return static_cast<uint16_t>(sign | q);
}

// min + (max - min) * (rand() / 2147483647), in double, rounded to float.
inline float random_float(float min, float max) {
    // Where RAND_MAX is 2147483647, r runs from 0 to 1 with both ends possible, so max itself can
    // be returned. A smaller RAND_MAX would confine the results to the part of the range near min.
    const double r = static_cast<double>(std::rand()) / 2147483647.0;
    // The difference is taken in double because max - min can overflow a float, as for -3e38 and
    // 3e38.
    return static_cast<float>(static_cast<double>(min) + (static_cast<double>(max) - static_cast<double>(min)) * r);
}

constexpr float degrees_from_radians(float radians) {
    return static_cast<float>(static_cast<double>(radians) / std::numbers::pi * 180.0);
}

constexpr float radians_from_degrees(float degrees) {
    // The division is done in float and only the product with pi in double, so the last bit can
    // differ from a calculation in double throughout.
    return static_cast<float>(static_cast<double>(degrees / 180.0f) * std::numbers::pi);
}

// t is not clamped: 0 gives a, 1 gives b, and values outside extrapolate, so from 1 to 3 with t =
// 2 the result is 5.
constexpr float3 vector_lerp(float3 a, float3 b, float t) { return (1.0f - t) * a + t * b; }
constexpr float4 vector_lerp(float4 a, float4 b, float t) { return (1.0f - t) * a + t * b; }

// Arguments run column by column: the first three are column 0. A matrix written out row by row on
// paper must be transposed before it is passed here.
constexpr float3x3 matrix_make(float m00, float m01, float m02, float m10, float m11, float m12, float m20,
                               float m21, float m22) {
    return {float3{m00, m01, m02}, float3{m10, m11, m12}, float3{m20, m21, m22}};
}

// Also column by column, so a translation belongs in m30, m31 and m32.
constexpr float4x4 matrix_make(float m00, float m01, float m02, float m03, float m10, float m11, float m12,
                               float m13, float m20, float m21, float m22, float m23, float m30, float m31,
                               float m32, float m33) {
    return {float4{m00, m01, m02, m03}, float4{m10, m11, m12, m13}, float4{m20, m21, m22, m23},
            float4{m30, m31, m32, m33}};
}

constexpr float3x3 matrix_make(float3 c0, float3 c1, float3 c2) { return {c0, c1, c2}; }
constexpr float4x4 matrix_make(float4 c0, float4 c1, float4 c2, float4 c3) { return {c0, c1, c2, c3}; }

// Drops the translation column and the w lanes, leaving the part that acts on directions.
constexpr float3x3 matrix3x3_upper_left(const float4x4& m) {
    return {m.columns[0].xyz(), m.columns[1].xyz(), m.columns[2].xyz()};
}

// The matrix for surface normals, which stay perpendicular to a surface under uneven scaling only
// with this form: a scale by (2, 1, 1) becomes a scale by (0.5, 1, 1). A pure rotation comes back
// unchanged up to rounding. A singular matrix fails as in inverse().
constexpr float3x3 matrix_inverse_transpose(const float3x3& m) { return inverse(transpose(m)); }
// With a translation d in the input, -d shows up in the w lanes of the first three columns for an
// otherwise identity matrix. For normals, take the upper left 3x3 first.
constexpr float4x4 matrix_inverse_transpose(const float4x4& m) { return inverse(transpose(m)); }

// ---- Rotation, scale and translation ----------------------------------------------------------------

// Rotation by radians about the normalised axis, counter-clockwise when the axis points at the viewer.
inline float4x4 matrix4x4_rotation(float radians, float3 axis) {
    // A zero axis stays zero and leaves cos(radians) on the 3x3 diagonal, which is a scale and no
    // rotation, so the axis must have a length.
    const float3 a = normalize(axis);
    const float c = std::cos(radians);
    const float s = std::sin(radians);
    const float k = 1.0f - c;
    const float x = a.x, y = a.y, z = a.z;
    // The sum of c times the identity, k times the products of the axis components, and s times
    // the cross product with the axis. For 90 degrees about z, column 0 is (0, 1, 0), so x turns
    // to y.
    return {float4{c + x * x * k, x * y * k + z * s, x * z * k - y * s, 0.0f},
            float4{x * y * k - z * s, c + y * y * k, y * z * k + x * s, 0.0f},
            float4{x * z * k + y * s, y * z * k - x * s, c + z * z * k, 0.0f}, float4{0.0f, 0.0f, 0.0f, 1.0f}};
}
inline float4x4 matrix4x4_rotation(float radians, float x, float y, float z) {
    return matrix4x4_rotation(radians, float3{x, y, z});
}
inline float3x3 matrix3x3_rotation(float radians, float3 axis) {
    return matrix3x3_upper_left(matrix4x4_rotation(radians, axis));
}
inline float3x3 matrix3x3_rotation(float radians, float x, float y, float z) {
    return matrix3x3_rotation(radians, float3{x, y, z});
}

// The quaternion is used as given, not normalised first.
constexpr float4x4 matrix4x4_from_quaternion(float4 q) {
    // Gives a rotation only for a unit quaternion. Each term is a product of two components, so q
    // and -q give the same matrix. With q = (0, 0, 0.7071, 0.7071), a quarter turn about z, column
    // 0 comes out as (0, 1, 0).
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    return {float4{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w), 2.0f * (x * z - y * w), 0.0f},
            float4{2.0f * (x * y - z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w), 0.0f},
            float4{2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * (x * x + y * y), 0.0f},
            float4{0.0f, 0.0f, 0.0f, 1.0f}};
}
constexpr float3x3 matrix3x3_from_quaternion(float4 q) { return matrix3x3_upper_left(matrix4x4_from_quaternion(q)); }

constexpr float4x4 matrix4x4_scale(float sx, float sy, float sz) {
    return {float4{sx, 0.0f, 0.0f, 0.0f}, float4{0.0f, sy, 0.0f, 0.0f}, float4{0.0f, 0.0f, sz, 0.0f},
            float4{0.0f, 0.0f, 0.0f, 1.0f}};
}
constexpr float4x4 matrix4x4_scale(float3 s) { return matrix4x4_scale(s.x, s.y, s.z); }
constexpr float3x3 matrix3x3_scale(float sx, float sy, float sz) {
    return {float3{sx, 0.0f, 0.0f}, float3{0.0f, sy, 0.0f}, float3{0.0f, 0.0f, sz}};
}
constexpr float3x3 matrix3x3_scale(float3 s) { return matrix3x3_scale(s.x, s.y, s.z); }

constexpr float4x4 matrix4x4_translation(float dx, float dy, float dz) {
    return {float4{1.0f, 0.0f, 0.0f, 0.0f}, float4{0.0f, 1.0f, 0.0f, 0.0f}, float4{0.0f, 0.0f, 1.0f, 0.0f},
            float4{dx, dy, dz, 1.0f}};
}
constexpr float4x4 matrix4x4_translation(float3 d) { return matrix4x4_translation(d.x, d.y, d.z); }

// ---- Views and projections (depth 0 at near, 1 at far) ----------------------------------------------

namespace qvsimd_detail {
// Builds the view matrix from a unit z axis chosen by the caller, whose sign is the only
// difference between the two hands. The camera axes become the rows of the rotation, so
// multiplying by a point yields its coordinates along them.
inline float4x4 look_at(float3 eye, float3 z, float3 up) {
    const float3 x = normalize(cross(up, z));
    // Needs no normalize: z and x are perpendicular and of unit length, or x is zero.
    const float3 y = cross(z, x);
    // The last column moves the eye to the origin after the rotation, hence the dot products with
    // the axes and not plain -eye.
    return {float4{x.x, y.x, z.x, 0.0f}, float4{x.y, y.y, z.y, 0.0f}, float4{x.z, y.z, z.z, 0.0f},
            float4{-dot(x, eye), -dot(y, eye), -dot(z, eye), 1.0f}};
}
}  // namespace qvsimd_detail

// Looks down -z. eye = target, or up parallel to the view direction, gives a degenerate but finite matrix.
inline float4x4 matrix_look_at_right_hand(float3 eye, float3 target, float3 up) {
    // z points from the target back to the eye, so what is viewed has negative z: with the eye at
    // (0, 0, 5) and the target at the origin, the target lands at (0, 0, -5).
    return qvsimd_detail::look_at(eye, normalize(eye - target), up);
}
inline float4x4 matrix_look_at_right_hand(float eyeX, float eyeY, float eyeZ, float targetX, float targetY,
                                          float targetZ, float upX, float upY, float upZ) {
    return matrix_look_at_right_hand(float3{eyeX, eyeY, eyeZ}, float3{targetX, targetY, targetZ},
                                     float3{upX, upY, upZ});
}
// Looks down +z.
inline float4x4 matrix_look_at_left_hand(float3 eye, float3 target, float3 up) {
    // z points from the eye to the target, so the same eye and target put the target at (0, 0, 5).
    return qvsimd_detail::look_at(eye, normalize(target - eye), up);
}
inline float4x4 matrix_look_at_left_hand(float eyeX, float eyeY, float eyeZ, float targetX, float targetY,
                                         float targetZ, float upX, float upY, float upZ) {
    return matrix_look_at_left_hand(float3{eyeX, eyeY, eyeZ}, float3{targetX, targetY, targetZ},
                                    float3{upX, upY, upZ});
}

// fovyRadians is the full vertical angle, strictly between 0 and pi; 90 degrees gives ys = 1.
// aspect is width over height and must not be 0, nearZ and farZ must differ, and farZ must be
// finite, because an infinite one makes zs NaN.
inline float4x4 matrix_perspective_right_hand(float fovyRadians, float aspect, float nearZ, float farZ) {
    const float ys = 1.0f / std::tan(fovyRadians * 0.5f);
    const float xs = ys / aspect;
    const float zs = farZ / (nearZ - farZ);
    // The -1 copies -z into w for the later division by w. With near 1 and far 3, zs is -1.5: z =
    // -1 gives 1.5 - 1.5 = 0, and z = -3 gives 4.5 - 1.5 = 3 over w = 3, which is depth 1.
    return {float4{xs, 0.0f, 0.0f, 0.0f}, float4{0.0f, ys, 0.0f, 0.0f}, float4{0.0f, 0.0f, zs, -1.0f},
            float4{0.0f, 0.0f, nearZ * zs, 0.0f}};
}
inline float4x4 matrix_perspective_left_hand(float fovyRadians, float aspect, float nearZ, float farZ) {
    const float ys = 1.0f / std::tan(fovyRadians * 0.5f);
    const float xs = ys / aspect;
    // Positive here because visible points have positive z and w takes z itself. With near 1 and
    // far 3, zs is 1.5, and z = 3 gives (4.5 - 1.5) / 3 = 1.
    const float zs = farZ / (farZ - nearZ);
    return {float4{xs, 0.0f, 0.0f, 0.0f}, float4{0.0f, ys, 0.0f, 0.0f}, float4{0.0f, 0.0f, zs, 1.0f},
            float4{0.0f, 0.0f, -nearZ * zs, 0.0f}};
}

// Maps the box to -1..1 in x and y, and -nearZ..-farZ to depth 0..1, with w left at 1. For left 0
// and right 10, x becomes 0.2 * x - 1. Near 1 and far 3 give depth -0.5 * z - 0.5, so z = -3 lands
// at 1. Opposite sides must differ, or the divisions have no finite result.
constexpr float4x4 matrix_ortho_right_hand(float left, float right, float bottom, float top, float nearZ,
                                           float farZ) {
    return {float4{2.0f / (right - left), 0.0f, 0.0f, 0.0f}, float4{0.0f, 2.0f / (top - bottom), 0.0f, 0.0f},
            float4{0.0f, 0.0f, -1.0f / (farZ - nearZ), 0.0f},
            float4{(left + right) / (left - right), (top + bottom) / (bottom - top), nearZ / (nearZ - farZ), 1.0f}};
}
constexpr float4x4 matrix_ortho_left_hand(float left, float right, float bottom, float top, float nearZ,
                                          float farZ) {
    float4x4 m = matrix_ortho_right_hand(left, right, bottom, top, nearZ, farZ);
    // Only the sign of the z factor depends on the hand. The offset nearZ / (nearZ - farZ) still
    // fits: near 1 and far 3 give 0.5 * z - 0.5, which is 0 at z = 1 and 1 at z = 3.
    m.columns[2] = float4{0.0f, 0.0f, 1.0f / (farZ - nearZ), 0.0f};
    return m;
}

// ---- Quaternions -------------------------------------------------------------------------------------

constexpr float4 quaternion(float x, float y, float z, float w) { return {x, y, z, w}; }
constexpr float4 quaternion(float3 v, float w) { return {v.x, v.y, v.z, w}; }
constexpr float4 quaternion_identity() { return {0.0f, 0.0f, 0.0f, 1.0f}; }

// The axis is used as given, not normalised: its length carries into the result.
inline float4 quaternion_from_axis_angle(float3 axis, float radians) {
    // Half the angle, because rotating a vector multiplies by the quaternion on one side and its
    // conjugate on the other. A quarter turn about z gives (0, 0, 0.7071, 0.7071). Only a unit
    // axis gives a unit quaternion.
    const float s = std::sin(radians * 0.5f);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(radians * 0.5f)};
}

// Angles about x, y and z; the rotation about x applies first, then y, then z.
inline float4 quaternion_from_euler(float3 e) {
    // The expanded product qz * qy * qx of the three single-axis quaternions, in radians. Changing
    // the order of the axes changes the signs of the mixed terms below. (pi/2, 0, 0) gives
    // (0.7071, 0, 0, 0.7071).
    const float cx = std::cos(e.x * 0.5f), sx = std::sin(e.x * 0.5f);
    const float cy = std::cos(e.y * 0.5f), sy = std::sin(e.y * 0.5f);
    const float cz = std::cos(e.z * 0.5f), sz = std::sin(e.z * 0.5f);
    return {sx * cy * cz - cx * sy * sz, cx * sy * cz + sx * cy * sz, cx * cy * sz - sx * sy * cz,
            cx * cy * cz + sx * sy * sz};
}

// Magnitudes only: every component is non-negative. Radicands are clamped at 0 against rounding.
inline float4 quaternion(const float3x3& m) {
    // For the matrix of a unit quaternion, each radicand is four times one squared component, for
    // example 1 + m00 - m11 - m22 = 4x². The diagonal holds squares only, so turns of 90 and -90
    // degrees about z give the same result here; quaternion_from_matrix3x3 reads the off-diagonal
    // entries for the signs.
    const float m00 = m[0][0], m11 = m[1][1], m22 = m[2][2];
    const auto root = [](float r) { return 0.5f * std::sqrt(r > 0.0f ? r : 0.0f); };
    return {root(1.0f + m00 - m11 - m22), root(1.0f - m00 + m11 - m22), root(1.0f - m00 - m11 + m22),
            root(1.0f + m00 + m11 + m22)};
}
inline float4 quaternion(const float4x4& m) { return quaternion(matrix3x3_upper_left(m)); }

inline float quaternion_length(float4 q) { return std::sqrt(dot(q, q)); }
constexpr float quaternion_length_squared(float4 q) { return dot(q, q); }

// A quaternion of length 0 normalises to the identity.
inline float4 quaternion_normalize(float4 q) {
    const float d = dot(q, q);
    return d == 0.0f ? quaternion_identity() : q * (1.0f / std::sqrt(d));
}

// Reverses the rotation of a unit quaternion. For other lengths use quaternion_inverse, which also
// divides by the squared length.
constexpr float4 quaternion_conjugate(float4 q) { return {-q.x, -q.y, -q.z, q.w}; }

// Conjugate over length squared; the inverse of a quaternion of length 0 is the identity.
constexpr float4 quaternion_inverse(float4 q) {
    const float d = dot(q, q);
    if (d == 0.0f) return quaternion_identity();
    return {-q.x / d, -q.y / d, -q.z / d, q.w / d};
}

// Hamilton product q0 q1: rotation by q1 first, then q0.
constexpr float4 quaternion_multiply(float4 q0, float4 q1) {
    const float3 p = q0.xyz(), r = q1.xyz();
    const float a = q0.w, b = q1.w;
    // The order matters through the cross product: (1, 0, 0, 0) times (0, 1, 0, 0) is (0, 0, 1,
    // 0), and the other way round (0, 0, -1, 0).
    return quaternion(a * r + b * p + cross(p, r), a * b - dot(p, r));
}

// w is clamped to [-1, 1], so a slightly non-unit quaternion gives no NaN.
inline float quaternion_angle(float4 q) {
    // The result lies between 0 and 2 pi, and the sign of q counts although q and -q are the same
    // rotation: w = 0.7071 gives pi/2, w = -0.7071 gives 3 pi/2.
    const float w = q.w > 1.0f ? 1.0f : (q.w < -1.0f ? -1.0f : q.w);
    return 2.0f * std::acos(w);
}

// (1, 0, 0) for a rotation by (nearly) nothing.
inline float3 quaternion_axis(float4 q) {
    if (std::fabs(q.w) > 1.0f) q = quaternion_normalize(q);
    const float r = 1.0f - q.w * q.w;
    // For a unit quaternion this is the sine of half the angle, the factor that
    // quaternion_from_axis_angle put on the axis; dividing by it restores the axis. The clamp
    // keeps rounding from passing a negative number to sqrt.
    const float s = std::sqrt(r > 0.0f ? r : 0.0f);
    if (s < 0.00001f) return {1.0f, 0.0f, 0.0f};
    return {q.x / s, q.y / s, q.z / s};
}

// The same as q * v * conjugate(q), expanded so that no matrix or full product is needed. q must
// be a unit quaternion, otherwise the result is scaled by its squared length. A quarter turn about
// z takes (1, 0, 0) to (0, 1, 0) through the last term alone.
constexpr float3 quaternion_rotate_vector(float4 q, float3 v) {
    const float3 u = q.xyz();
    const float w = q.w;
    return 2.0f * dot(u, v) * u + (w * w - dot(u, u)) * v + 2.0f * w * cross(u, v);
}

// No sign flip for the shorter arc and no normalisation of the result: q0 when abs(d) >= 1, the plain
// average when the arc is too short to divide by.
inline float4 quaternion_slerp(float4 q0, float4 q1, float t) {
    const float d = dot(q0, q1);
    // Beyond 1 in magnitude acos would give NaN, and at exactly 1 the sine below is 0. For unit
    // inputs this happens when q1 is q0 or -q0, which are the same rotation.
    if (std::fabs(d) >= 1.0f) return q0;
    const float theta = std::acos(d);
    // The sine of theta, without another trigonometric call. For unit inputs a quarter circle
    // apart, s is 1 and t = 0.5 weights both with sin(45 degrees) = 0.7071.
    const float s = std::sqrt(1.0f - d * d);
    if (std::fabs(s) < 0.001f) return 0.5f * q0 + 0.5f * q1;
    return (std::sin((1.0f - t) * theta) / s) * q0 + (std::sin(t * theta) / s) * q1;
}

// Convention. m[i][j] is column i, row j.
// For a rotation matrix R = matrix3x3_from_quaternion(q) this returns the CONJUGATE of q
// (up to sign): the quaternion of the inverse rotation, transpose(R). It matches
// right/up/forward_direction_vector_from_quaternion, which read the ROWS of the rotation
// matrix, so quaternion_from_direction_vectors_* round-trip with them.
// The globe relies on this: its camera update feeds this result to innerOrientation.
// Do not "correct" the sign; tests pin it.
inline float4 quaternion_from_matrix3x3(const float3x3& m) {
    const float m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
    const float m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
    const float m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
    const auto twiceRoot = [](float r) { return static_cast<float>(2.0 * std::sqrt(static_cast<double>(r))); };
    float4 q;
    // For a rotation matrix this is 4w², so d below is 4 times the magnitude of w. A quarter turn
    // about z has m01 = 1 and m10 = -1, so t is 2, d is 2.828, z comes out as -0.7071 and w as
    // 0.7071.
    const float t = 1.0f + m00 + m11 + m22;
    if (t > 0.0f) {
        const float d = 2.0f * std::sqrt(t);
        q = {(m21 - m12) / d, (m02 - m20) / d, (m10 - m01) / d, d / 4.0f};
    } else if (m00 > m11 && m00 > m22) {
        // Without a positive t, w is 0 up to rounding, a half turn, and dividing by it would fail.
        // This and the next two branches divide by the largest of x, y and z instead, found from
        // the largest diagonal entry. A half turn about x has the diagonal (1, -1, -1), so d is 4
        // and the result (1, 0, 0, 0).
        const float d = twiceRoot(1.0f + m00 - m11 - m22);
        q = {d / 4.0f, (m01 + m10) / d, (m02 + m20) / d, (m21 - m12) / d};
    } else if (m11 > m22) {
        const float d = twiceRoot(1.0f + m11 - m00 - m22);
        q = {(m01 + m10) / d, d / 4.0f, (m12 + m21) / d, (m02 - m20) / d};
    } else {
        const float d = twiceRoot(1.0f + m22 - m00 - m11);
        q = {(m02 + m20) / d, (m12 + m21) / d, d / 4.0f, (m10 - m01) / d};
    }
    return quaternion_normalize(q);
}

// The columns are right, up and forward, and the conjugate returned for that matrix turns them
// into rows, which the direction getters read back. up is not made perpendicular to forward, so
// pass them perpendicular; parallel ones leave a zero right axis. Forward z with up y gives the
// identity.
inline float4 quaternion_from_direction_vectors_left_hand(float3 forward, float3 up) {
    const float3 f = normalize(forward);
    const float3 u = normalize(up);
    const float3 r = normalize(cross(u, f));
    return quaternion_normalize(quaternion_from_matrix3x3(matrix_make(r, u, f)));
}

// (0, 0, 1, 0) times the left-handed result, normalised.
inline float4 quaternion_from_direction_vectors_right_hand(float3 forward, float3 up) {
    const float3 f = normalize(forward);
    const float3 u = normalize(up);
    const float3 r = normalize(cross(u, f));
    const float4 q = quaternion_from_matrix3x3(matrix_make(r, u, f));
    // The product written out: the vector part is w * (0, 0, 1) plus (0, 0, 1) cross (x, y, z),
    // and the scalar part is -z. It adds a half turn about z after q, so forward z with up y gives
    // (0, 0, 1, 0).
    return quaternion_normalize(float4{-q.y, q.x, q.w, -q.z});
}

// The rows of the rotation matrix of q: the axes carried by the inverse rotation.
inline float3 right_direction_vector_from_quaternion(float4 q) {
    // Row 0 of matrix3x3_from_quaternion. For a quarter turn about z it is (0, -1, 0), while
    // quaternion_rotate_vector takes (1, 0, 0) to (0, 1, 0); do not mix the two.
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    return normalize(float3{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - w * z), 2.0f * (x * z + w * y)});
}
inline float3 up_direction_vector_from_quaternion(float4 q) {
    // Row 1 of the same matrix; a quarter turn about z gives (1, 0, 0).
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    return normalize(float3{2.0f * (x * y + w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - w * x)});
}
inline float3 forward_direction_vector_from_quaternion(float4 q) {
    // Row 2; a quarter turn about x gives (0, 1, 0). For a unit quaternion the normalize only
    // removes rounding.
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    return normalize(float3{2.0f * (x * z - w * y), 2.0f * (y * z + w * x), 1.0f - 2.0f * (x * x + y * y)});
}
