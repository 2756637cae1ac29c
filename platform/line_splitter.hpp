#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Splits a byte stream into lines at "\n" before any decoding, so a read boundary inside a
// multi-byte character loses nothing. Lines come out as bytes without the "\n"; decode each with
// utf8::decodeLossy. Empty lines are handed on; a line longer than kMaxLineBytes is handed on in
// pieces of that size.
class LineSplitter {
public:
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    using LineHandler = std::function<void(std::string_view line)>;

    // Hands on every line the bytes complete and keeps the unfinished rest.
    void push(std::span<const uint8_t> bytes, const LineHandler& handler);
    // Hands on the unfinished rest, if any, as the last line.
    void finish(const LineHandler& handler);

private:
    std::string rest_;
};

}  // namespace platform
