/*
 * Makes, parses, prints and hashes 16-byte identifiers. random fills the bytes from the kernel,
 * then overwrites the version and variant bits. fromString and string convert from and to the
 * 36-character form, so text parsed in lower case prints in upper case.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

void fillRandom(uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        // getrandom may give fewer bytes than asked, so the next round goes on at out + done.
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without the kernel's generator there is no safe fallback.
            std::fprintf(stderr, "platform: getrandom failed: %s\n", strerrordesc_np(errno));
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random() {
    std::array<uint8_t, 16> bytes;
    fillRandom(bytes.data(), bytes.size());
    // 0xAB becomes 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // 0xFF becomes 0xBF: the top two bits are now 10.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    size_t out = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // "E6" gives 14 << 4 | 6 = 0xE6. The four hyphens leave 32 digits, so out ends at 16, the
        // size of the array.
        bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::string() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // Bytes 4, 6, 8 and 10 begin after 8, 12, 16 and 20 digits, which puts the hyphens at 8,
        // 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 15]);
    }
    return out;
}

}  // namespace platform

size_t std::hash<platform::UUID>::operator()(const platform::UUID& uuid) const noexcept {
    // The bytes are random for generated identifiers; fold them FNV-1a style to cover parsed ones too.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : uuid.bytes()) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
}
