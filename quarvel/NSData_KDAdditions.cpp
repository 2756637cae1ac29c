/*
 * Computes digests and checksums over byte ranges and pads buffers; the CRC runs on a 256-entry
 * table built at compile time.
 */
#include "quarvel/NSData_KDAdditions.hpp"

#include <openssl/evp.h>

#include <array>

namespace NSData_KDAdditions {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Each step shifts one bit out at the low end and folds the constant in when that bit was
        // 1.
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

std::optional<platform::Bytes> sha256(std::span<const uint8_t> self) {
    // Sized for the largest digest the library can write, then cut to the length reported.
    platform::Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(self.data(), self.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        return std::nullopt;
    }
    digest.resize(length);
    return digest;
}

std::string hexString(std::span<const uint8_t> self) { return platform::hexString(self); }

uint32_t crc32(std::span<const uint8_t> self) {
    // This start value and the final inversion cancel out for empty input, giving 0.
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : self) c = kCrcTable[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

platform::Bytes dataByPaddingToBlockSize(const platform::Bytes& self, uint8_t blockSize) {
    if (blockSize == 0 || self.size() % blockSize == 0) return self;
    platform::Bytes padded = self;
    // 13 bytes with a block size of 8 leave 5 over, so 3 zeros are added, giving 16.
    padded.resize(self.size() + (blockSize - self.size() % blockSize), 0);
    return padded;
}

}  // namespace NSData_KDAdditions
