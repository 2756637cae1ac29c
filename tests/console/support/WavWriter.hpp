#pragma once

// Small WAV files for the sound tests: chunks written as given, so a test can also make damaged ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.hpp"

namespace twk::test {

struct WavChunk {
    std::string id;                       // four characters
    platform::Bytes body;
    std::optional<uint32_t> claimedSize;  // the size written, when it should lie
};

inline void appendLE(platform::Bytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The body of a "fmt " chunk; align 0 means channels × bits / 8.
inline platform::Bytes wavFormat(int format, int channels, int rate, int bits, int align = 0) {
    platform::Bytes body;
    appendLE(body, static_cast<uint32_t>(format), 2);
    appendLE(body, static_cast<uint32_t>(channels), 2);
    appendLE(body, static_cast<uint32_t>(rate), 4);
    const int blockAlign = align != 0 ? align : channels * bits / 8;
    appendLE(body, static_cast<uint32_t>(rate * blockAlign), 4);
    appendLE(body, static_cast<uint32_t>(blockAlign), 2);
    appendLE(body, static_cast<uint32_t>(bits), 2);
    return body;
}

// A RIFF file of the chunks, each padded to an even length.
inline platform::Bytes wavFile(const std::vector<WavChunk>& chunks, const std::string& magic = "RIFF") {
    platform::Bytes body(magic.begin(), magic.end());
    appendLE(body, 0, 4);
    body.insert(body.end(), {'W', 'A', 'V', 'E'});
    for (const WavChunk& chunk : chunks) {
        body.insert(body.end(), chunk.id.begin(), chunk.id.end());
        appendLE(body, chunk.claimedSize.value_or(static_cast<uint32_t>(chunk.body.size())), 4);
        body.insert(body.end(), chunk.body.begin(), chunk.body.end());
        if (chunk.body.size() % 2 == 1) body.push_back(0);
    }
    const uint32_t riffSize = static_cast<uint32_t>(body.size() - 8);
    for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));
    return body;
}

// A 16-bit mono 44,100 Hz file whose samples are the bytes of the text (padded to whole frames).
inline platform::Bytes wavOfText(const std::string& text) {
    platform::Bytes samples(text.begin(), text.end());
    if (samples.size() % 2 == 1) samples.push_back(0);
    return wavFile({{"fmt ", wavFormat(1, 1, 44100, 16), {}}, {"data", samples, {}}});
}

}  // namespace twk::test
