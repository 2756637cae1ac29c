#pragma once

// PCM WAV decoding for the sound players.
#include <cstdint>
#include <optional>

#include "platform/value.hpp"

struct TWKWavData {
    int channels = 0;         // 1 or 2
    int sampleRate = 0;       // 8,000 to 96,000
    int bitsPerSample = 0;    // 8 or 16
    platform::Bytes samples;  // whole frames only
};

class TWKWav {
public:
    // RIFF/WAVE with a PCM "fmt " chunk; every size is checked against the bytes left. None for
    // anything else.
    static std::optional<TWKWavData> parse(const platform::Bytes& bytes);
};
