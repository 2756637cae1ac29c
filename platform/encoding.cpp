#include "platform/value.hpp"

#include "platform/line_splitter.hpp"

#include "platform/simd.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeBase64Table() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr std::array<int8_t, 256> kBase64Table = makeBase64Table();

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(n >> 18) & 63]);
        out.push_back(kBase64Alphabet[(n >> 12) & 63]);
        out.push_back(kBase64Alphabet[(n >> 6) & 63]);
        out.push_back(kBase64Alphabet[n & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t n = uint32_t{bytes[i]} << 16;
        out.push_back(kBase64Alphabet[(n >> 18) & 63]);
        out.push_back(kBase64Alphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out.push_back(kBase64Alphabet[(n >> 18) & 63]);
        out.push_back(kBase64Alphabet[(n >> 12) & 63]);
        out.push_back(kBase64Alphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Collect the significant characters; white space is skipped, anything else outside the alphabet refused.
    std::string chars;
    chars.reserve(text.size());
    for (char c : text) {
        if (isAsciiSpace(c)) continue;
        if (c != '=' && kBase64Table[static_cast<uint8_t>(c)] < 0) return std::nullopt;
        chars.push_back(c);
    }
    if (chars.size() % 4 != 0) return std::nullopt;

    Bytes out;
    out.reserve(chars.size() / 4 * 3);
    for (size_t i = 0; i < chars.size(); i += 4) {
        bool last = i + 4 == chars.size();
        size_t padding = 0;
        if (chars[i + 3] == '=') padding = chars[i + 2] == '=' ? 2 : 1;
        // Padding only at the very end, only in the last two places, never before data.
        if (padding > 0 && !last) return std::nullopt;
        for (size_t k = 0; k < 4 - padding; ++k) {
            if (chars[i + k] == '=') return std::nullopt;
        }
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint32_t sextet = k < 4 - padding ? static_cast<uint32_t>(kBase64Table[static_cast<uint8_t>(chars[i + k])]) : 0;
            n = (n << 6) | sextet;
        }
        // Bits that the padding drops must be zero (canonical form).
        if (padding == 1 && (n & 0xFF) != 0) return std::nullopt;
        if (padding == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

std::string hexString(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

namespace utf8 {

namespace {

// Length of the valid sequence starting at bytes[i], or 0 when it is invalid; *consumed is then the
// length of the maximal subpart of a well-formed sequence (at least 1). *truncated, when given, tells
// that the answer is 0 only because the bytes end inside the sequence.
size_t decodeOne(std::span<const uint8_t> bytes, size_t i, size_t* consumed, bool* truncated = nullptr) {
    uint8_t b0 = bytes[i];
    *consumed = 1;
    if (truncated != nullptr) *truncated = false;
    if (b0 < 0x80) return 1;
    size_t length;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        if (b0 == 0xED) hi = 0x9F;       // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) {
            if (truncated != nullptr) *truncated = true;
            return 0;
        }
        uint8_t b = bytes[i + k];
        uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return 0;
        *consumed = k + 1;
    }
    return length;
}

}  // namespace

bool isValid(std::string_view text) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t consumed;
        size_t length = decodeOne(bytes, i, &consumed);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

namespace {

// Where the run of bytes below 0x80 that starts at `from` ends: sixteen bytes per test where the
// processor tests sixteen at once, else eight.
size_t asciiRunEnd(std::span<const uint8_t> bytes, size_t from) {
    size_t run = from;
#if defined(__SSE2__)
    for (; run < bytes.size(); run += simd::kBlock) {
        const __m128i block = simd::loadBlock(bytes.data() + run, bytes.size() - run);
        // One bit per byte: its top bit.
        const auto high = static_cast<uint32_t>(_mm_movemask_epi8(block));
        if (high != 0) return std::min(bytes.size(), run + static_cast<size_t>(__builtin_ctz(high)));
    }
    return bytes.size();
#else
    for (; run + sizeof(uint64_t) <= bytes.size(); run += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + run, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (run < bytes.size() && bytes[run] < 0x80) ++run;
    return run;
#endif
}

// Appends the decoding of bytes to *out, up to the end or, when `stopAtTruncated`, up to a sequence
// the bytes end inside of; returns how many bytes were decoded.
size_t decodeInto(std::span<const uint8_t> bytes, std::string* out, bool stopAtTruncated) {
    out->reserve(out->size() + bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        // A byte below 0x80 decodes to itself: a run of them is copied at once.
        const size_t run = asciiRunEnd(bytes, i);
        if (run > i) {
            out->append(reinterpret_cast<const char*>(bytes.data() + i), run - i);
            i = run;
            continue;
        }
        size_t consumed;
        bool truncated;
        size_t length = decodeOne(bytes, i, &consumed, &truncated);
        if (length == 0) {
            if (truncated && stopAtTruncated) break;
            out->append("\xEF\xBF\xBD");
            i += consumed;
        } else {
            out->append(reinterpret_cast<const char*>(bytes.data() + i), length);
            i += length;
        }
    }
    return i;
}

}  // namespace

std::string decodeLossy(std::span<const uint8_t> bytes) {
    std::string out;
    decodeInto(bytes, &out, false);
    return out;
}

size_t decodeLossyPrefix(std::span<const uint8_t> bytes, std::string* out) {
    return decodeInto(bytes, out, true);
}

}  // namespace utf8

}  // namespace platform
