#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/value.hpp"

namespace NSData_KDAdditions {

// The 32-byte SHA-256 digest; none when the digest fails.
std::optional<platform::Bytes> sha256(std::span<const uint8_t> self);

// Lower-case hexadecimal, two digits a byte.
std::string hexString(std::span<const uint8_t> self);

// CRC-32 of IEEE 802.3 (as zlib computes it) over the whole length; 0 for no bytes.
uint32_t crc32(std::span<const uint8_t> self);

// The data lengthened with zero bytes to the next multiple of blockSize; unchanged when the length
// already is a multiple or blockSize is 0.
platform::Bytes dataByPaddingToBlockSize(const platform::Bytes& self, uint8_t blockSize);

}  // namespace NSData_KDAdditions
