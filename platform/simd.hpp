#pragma once

// Sixteen bytes at a time, for scans that test a whole block of bytes at once (SSE2).
#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

namespace platform::simd {

inline constexpr size_t kBlock = sizeof(__m128i);

// The sixteen bytes at `at` when `left` is at least sixteen; else the `left` bytes there followed by
// zeros, so a scan never reads past the end of its text.
inline __m128i loadBlock(const void* at, size_t left) {
    if (left >= kBlock) return _mm_loadu_si128(static_cast<const __m128i*>(at));
    alignas(kBlock) unsigned char tail[kBlock] = {};
    std::memcpy(tail, at, left);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}

}  // namespace platform::simd
#endif
