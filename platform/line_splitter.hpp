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

namespace utf8 {
// For a stream decoded as it arrives: appends to *out the decoding of the longest prefix of bytes that
// no bytes after them can change (all but an unfinished sequence at the end) and returns its length n.
// For every extension b of bytes, decodeLossy(b) is *out's addition followed by decodeLossy(b from n).
size_t decodeLossyPrefix(std::span<const uint8_t> bytes, std::string* out);
inline size_t decodeLossyPrefix(std::string_view text, std::string* out) {
    return decodeLossyPrefix(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
}
}  // namespace utf8

}  // namespace platform
