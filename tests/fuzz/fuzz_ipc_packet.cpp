// The message-port receive path: a byte stream in pieces goes into a receive buffer and every packet
// is taken out as the peer's reader does. Whatever comes out is a dictionary that frames again and
// comes back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/value.hpp"
#include "quarvel/QVIPC.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader logs every byte it skips; those lines stay in memory.
    static const bool quiet = (twk_fuzz::quietConsole(), true);
    (void)quiet;
    // The first byte chooses how the stream is cut, so split frames are covered too.
    const size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
    platform::Bytes buffer;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        buffer.insert(buffer.end(), data + at, data + at + n);
        while (auto packet = QVIPCPacket::extractFirstPacketFromMutableBuffer(buffer)) {
            if (!packet->dict().is_object()) std::abort();
            platform::Bytes frame = packet->streamPacketData();
            if (frame.empty()) continue;  // over the cap
            auto again = QVIPCPacket::extractFirstPacketFromMutableBuffer(frame);
            if (!again || again->dict() != packet->dict() || !frame.empty()) std::abort();
        }
        if (buffer.size() > kQVIPCMaxPayload + 64) std::abort();
    }
    // The same bytes as one JSON payload.
    (void)QVIPCPacket::withJSON(platform::Bytes(data, data + size));
    twk_fuzz::endOfInput();
    return 0;
}
