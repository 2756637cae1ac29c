#pragma once

// The helper link's wire format. A frame is a 4-byte big-endian payload length N (1 ≤ N ≤ 1 MiB)
// followed by N bytes of CBOR: the envelope map {"v": 1, "k": "req"|"rep"|"push", "id": uint,
// "re": uint (replies only), "msg": {text: text|bytes}}. The codec covers exactly this schema:
// definite lengths, no tags or floats, depth at most 2, valid UTF-8 text, no duplicate keys, at most
// kMaxMessageEntries entries in "msg" and at most kMaxItems CBOR items in the whole payload.
// Encoding writes v, k, id, re, msg, and the dictionary keys in byte order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/Connection.h"

namespace platform::xpc::wire {

inline constexpr uint32_t kMaxPayloadLength = 1024u * 1024u;
inline constexpr size_t kMaxMessageEntries = 8;
inline constexpr size_t kMaxItems = 4096;
inline constexpr size_t kFrameHeaderLength = 4;

enum class Kind { Request, Reply, Push };

struct Envelope {
    Kind kind = Kind::Push;
    uint64_t id = 0;
    std::optional<uint64_t> re;  // replies only
    Dictionary msg;
    bool operator==(const Envelope&) const = default;
};

// The CBOR payload, without the length prefix. A reply without `re` is written with re 0.
std::string encodePayload(const Envelope& envelope);
// Length prefix + payload.
std::string encodeFrame(const Envelope& envelope);

// Decodes one payload; none and *error (a short reason) when it is not a valid envelope.
std::optional<Envelope> decodePayload(std::string_view payload, std::string* error = nullptr);

// Splits a byte stream into frames.
class FrameReader {
public:
    enum class Status { NeedMore, Frame, Error };

    // Appends received bytes.
    void feed(std::string_view bytes);
    // The next complete frame's envelope (Frame), NeedMore, or Error (bad length or payload; the
    // reader stays in the error state).
    Status next(Envelope& out, std::string* error = nullptr);
    // At end of stream: true when bytes of an unfinished frame are left (a truncated frame).
    bool hasPartialFrame() const;
    // True when the buffered bytes start an unfinished frame (no complete frame is waiting).
    bool hasIncompleteFrame() const;
    size_t bufferedBytes() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    size_t offset_ = 0;
    bool failed_ = false;
};

}  // namespace platform::xpc::wire
