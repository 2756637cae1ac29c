/*
 * Fixes the byte layout that the program and the globe's shaders share for per-frame uniforms and
 * per-object records. Explicit padding and the alignment of the vector types put each member at
 * its std140 offset, and trailing padding brings each struct to 512 or 256 bytes. The asserts stop
 * the build when a listed member moves, but they cannot see the GLSL side, so a layout change has
 * to be made there too.
 */
#pragma once

// The bytes the globe's shaders read: one uniform slot per frame and one record per drawn object. Every
// offset is fixed; the GLSL blocks in resources/shaders/globe_common.glsl lay out the same (std140).

#include <cstddef>
#include <cstdint>

#include "quarvel/QVSimd.hpp"

struct TWKGlobeUniforms {
    float timeFraction1;   // fmod(t, 1)
    float timeFraction2;   // fmod(t, 2) / 2
    float timeFraction4;   // fmod(t, 4) / 4
    // Fills bytes 12 to 15, because std140 starts a matrix on a multiple of 16.
    float pad0;
    float4x4 earthModel;
    float4x4 view;
    float4x4 projection;
    float4 sunDirection;   // in the earth mesh's space
    float cloudsAlpha;
    int32_t lightingMode;
    float warpInTime;
    // Fills bytes 236 to 239: a vec3 also starts on a multiple of 16 in std140.
    float pad1;
    float3 cameraDirection;
    float4 bgColorBottom;  // × warpInTime
    float4 bgColorTop;     // × warpInTime
    float backingScale;
    // backingScale ends at byte 292, which leaves 220 bytes; a member added before this must be
    // taken off the padding.
    uint8_t pad2[512 - 292];
};

struct TWKGlobeBeamRecord {
    float4x4 transform;
    float2 lonLat;
    float lifecycle;
    float baseRadius;
    float topRadius;
    float height;
    uint8_t pad[256 - 88];
};

struct TWKGlobeKezlineRecord {
    float2 lonLat0;
    float2 lonLat1;
    float lifecycle;
    float pointSizeMultiplier;
    float pointAlphaMultiplier;
    int32_t numPoints;
    uint8_t pad[256 - 32];
};

struct TWKGlobePinRecord {
    float4x4 transform;
    float lifecycle;
    // lifecycle ends at byte 68 and a vec2 needs a multiple of 8, so lonLat starts at 72.
    float pad0;
    float2 lonLat;
    uint8_t pickValue;  // the shaders read a uint here; the three bytes after it stay zero
    // On a little-endian machine the uint read at byte 80 equals pickValue (0 to 255) only while
    // these bytes are zero, so clear the record before filling it.
    uint8_t pad1[256 - 81];
};

// Keep these two sizes in step with the structs: the asserts below compare against literal
// numbers, not against these constants.
inline constexpr std::size_t kTWKGlobeUniformSlotBytes = 512;
inline constexpr std::size_t kTWKGlobeRecordBytes = 256;
// A full set of records takes 128 × 256 = 32768 bytes.
inline constexpr int kTWKGlobeMaxRecords = 128;

static_assert(sizeof(TWKGlobeUniforms) == 512);
static_assert(offsetof(TWKGlobeUniforms, timeFraction1) == 0);
static_assert(offsetof(TWKGlobeUniforms, timeFraction2) == 4);
static_assert(offsetof(TWKGlobeUniforms, timeFraction4) == 8);
static_assert(offsetof(TWKGlobeUniforms, earthModel) == 16);
static_assert(offsetof(TWKGlobeUniforms, view) == 80);
static_assert(offsetof(TWKGlobeUniforms, projection) == 144);
static_assert(offsetof(TWKGlobeUniforms, sunDirection) == 208);
static_assert(offsetof(TWKGlobeUniforms, cloudsAlpha) == 224);
static_assert(offsetof(TWKGlobeUniforms, lightingMode) == 228);
static_assert(offsetof(TWKGlobeUniforms, warpInTime) == 232);
static_assert(offsetof(TWKGlobeUniforms, cameraDirection) == 240);
static_assert(offsetof(TWKGlobeUniforms, bgColorBottom) == 256);
static_assert(offsetof(TWKGlobeUniforms, bgColorTop) == 272);
static_assert(offsetof(TWKGlobeUniforms, backingScale) == 288);

static_assert(sizeof(TWKGlobeBeamRecord) == 256);
static_assert(offsetof(TWKGlobeBeamRecord, transform) == 0);
static_assert(offsetof(TWKGlobeBeamRecord, lonLat) == 64);
static_assert(offsetof(TWKGlobeBeamRecord, lifecycle) == 72);
static_assert(offsetof(TWKGlobeBeamRecord, baseRadius) == 76);
static_assert(offsetof(TWKGlobeBeamRecord, topRadius) == 80);
static_assert(offsetof(TWKGlobeBeamRecord, height) == 84);

static_assert(sizeof(TWKGlobeKezlineRecord) == 256);
static_assert(offsetof(TWKGlobeKezlineRecord, lonLat0) == 0);
static_assert(offsetof(TWKGlobeKezlineRecord, lonLat1) == 8);
static_assert(offsetof(TWKGlobeKezlineRecord, lifecycle) == 16);
static_assert(offsetof(TWKGlobeKezlineRecord, pointSizeMultiplier) == 20);
static_assert(offsetof(TWKGlobeKezlineRecord, pointAlphaMultiplier) == 24);
static_assert(offsetof(TWKGlobeKezlineRecord, numPoints) == 28);

static_assert(sizeof(TWKGlobePinRecord) == 256);
static_assert(offsetof(TWKGlobePinRecord, transform) == 0);
static_assert(offsetof(TWKGlobePinRecord, lifecycle) == 64);
static_assert(offsetof(TWKGlobePinRecord, lonLat) == 72);
static_assert(offsetof(TWKGlobePinRecord, pickValue) == 80);
