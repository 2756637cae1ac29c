/*
 * Cuts incoming bytes at newlines, passing whole pieces straight from the input and carrying an
 * unfinished tail in rest_ between push() calls until finish() hands it on.
 */
#include "platform/line_splitter.hpp"

namespace platform {

void LineSplitter::push(std::span<const uint8_t> bytes, const LineHandler& handler) {
    std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (;;) {
        size_t newline = in.find('\n');
        std::string_view segment = in.substr(0, newline == std::string_view::npos ? in.size() : newline);
        // Over-long lines go out in pieces; the rest never exceeds kMaxLineBytes.
        while (rest_.size() + segment.size() > kMaxLineBytes) {
            // With 65,530 bytes kept and 10 arriving, take is 6: a full 65,536 go out and 4
            // remain.
            size_t take = kMaxLineBytes - rest_.size();
            if (rest_.empty()) {
                handler(segment.substr(0, take));
            } else {
                rest_.append(segment.substr(0, take));
                handler(rest_);
                rest_.clear();
            }
            segment.remove_prefix(take);
        }
        if (newline == std::string_view::npos) {
            rest_.append(segment);
            return;
        }
        if (rest_.empty()) {
            handler(segment);
        } else {
            rest_.append(segment);
            handler(rest_);
            rest_.clear();
        }
        in.remove_prefix(newline + 1);
    }
}

void LineSplitter::finish(const LineHandler& handler) {
    if (rest_.empty()) return;
    std::string last;
    // Empties rest_ before the handler runs, so a handler that throws leaves nothing to be sent
    // twice.
    last.swap(rest_);
    handler(last);
}

}  // namespace platform
