/*
 * Walks the chunks of a RIFF/WAVE buffer in one pass, takes the format from "fmt " and returns
 * with the samples at the first "data" chunk; other chunks are skipped.
 */
#include "TWKWav.hpp"

#include <cstring>
#include <string_view>

namespace {

uint32_t le32(const uint8_t* p) {
    // Low byte first: 44 AC 00 00 in hex is 44100. Widening before the shift keeps the top byte
    // out of a sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Needs four readable bytes at p.
bool idIs(const uint8_t* p, std::string_view id) { return std::memcmp(p, id.data(), 4) == 0; }

}  // namespace

std::optional<TWKWavData> TWKWav::parse(const platform::Bytes& bytes) {
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (size < 12 || !idIs(data, "RIFF") || !idIs(data + 8, "WAVE")) return std::nullopt;

    std::optional<TWKWavData> format;
    size_t pos = 12;
    // pos never passes size, so this unsigned subtraction can't wrap.
    while (size - pos >= 8) {
        const uint8_t* header = data + pos;
        const uint64_t chunkSize = le32(header + 4);
        pos += 8;
        if (chunkSize > size - pos) return std::nullopt;
        const uint8_t* body = data + pos;
        if (idIs(header, "fmt ")) {
            if (chunkSize < 16) return std::nullopt;
            const uint16_t tag = le16(body);
            const uint16_t channels = le16(body + 2);
            const uint32_t rate = le32(body + 4);
            const uint16_t align = le16(body + 12);
            const uint16_t bits = le16(body + 14);
            // The frame size must agree with the other fields: two channels of 16 bits need 4.
            if (tag != 1 || (channels != 1 && channels != 2) || (bits != 8 && bits != 16) || rate < 8000 ||
                rate > 96000 || align != channels * bits / 8)
                return std::nullopt;
            format = TWKWavData{channels, static_cast<int>(rate), bits, {}};
        } else if (idIs(header, "data")) {
            if (!format) return std::nullopt;
            const size_t frame = static_cast<size_t>(format->channels * format->bitsPerSample / 8);
            // Drops an incomplete last frame: 1003 bytes at 4 per frame keep 1000.
            const size_t whole = static_cast<size_t>(chunkSize) / frame * frame;
            format->samples.assign(body, body + whole);
            return format;
        }
        // Chunks are padded to even length, so a size of 5 takes up 6 bytes. The 64-bit sum can't
        // overflow.
        const uint64_t padded = chunkSize + (chunkSize & 1);
        if (padded > size - pos) return std::nullopt;
        pos += static_cast<size_t>(padded);
    }
    return std::nullopt;
}
