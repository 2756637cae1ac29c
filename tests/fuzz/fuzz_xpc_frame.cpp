// The helper link's frame reader and envelope decoder, fed a byte stream in pieces. Whatever decodes
// must stay within the envelope's limits and encode back to an equal envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/xpc/Wire.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace wire = platform::xpc::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte chooses how the stream is cut, so split frames are covered too.
    const size_t piece = size == 0 ? 1 : 1 + static_cast<uint8_t>(bytes[0]) % 64;
    wire::FrameReader reader;
    wire::Envelope envelope;
    for (size_t at = 0; at < size; at += piece) {
        reader.feed(bytes.substr(at, piece));
        for (;;) {
            const auto status = reader.next(envelope);
            if (status != wire::FrameReader::Status::Frame) break;
            if (envelope.msg.size() > wire::kMaxMessageEntries) std::abort();
            auto again = wire::decodePayload(wire::encodePayload(envelope));
            if (!again || !(*again == envelope)) std::abort();
        }
    }
    (void)reader.hasPartialFrame();
    (void)reader.hasIncompleteFrame();
    // The same bytes as one payload.
    (void)wire::decodePayload(bytes);
    twk_fuzz::endOfInput();
    return 0;
}
