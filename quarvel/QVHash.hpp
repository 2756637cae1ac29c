#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/value.hpp"

// SHA-1 digests and the 64-bit xxHash. Stateless; any thread.
class QVHash {
public:
    // XXH64 of the bytes with seed 0.
    static uint64_t xxhashForBytes(const void* bytes, uint64_t length);
    // The 20-byte SHA-1 over the whole length; empty only when the digest itself fails.
    static platform::Bytes hashForBytes(const void* bytes, uint64_t length);
    static platform::Bytes hashForData(std::span<const uint8_t> data);
    // The SHA-1 of the text's bytes when every byte is ASCII, else the SHA-1 of no bytes.
    static platform::Bytes hashForString(std::string_view string);
};
