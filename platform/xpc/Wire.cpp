/*
 * Turns envelopes into length-prefixed CBOR frames and parses a received byte stream back into
 * envelopes. On the way out, encodeFrame() wraps the output of encodePayload(), which builds every
 * item from putHead(). On the way in, feed() buffers bytes and next() cuts out a complete frame
 * and hands its payload to decodePayload(), which walks it once with a Reader. The parsing helpers
 * report failure by returning false and leave the reason in the Reader, from where decodePayload()
 * copies it to the caller. A FrameReader that has met a bad frame never yields another, because
 * the position of the next frame can no longer be relied on.
 */
#include "platform/xpc/Wire.h"

#include <set>
#include <utility>

#include "platform/value.hpp"

namespace platform::xpc::wire {

namespace {

// CBOR major types used by the schema.
constexpr uint8_t kUnsigned = 0;
constexpr uint8_t kNegative = 1;
constexpr uint8_t kBytes = 2;
constexpr uint8_t kText = 3;
constexpr uint8_t kArray = 4;
constexpr uint8_t kMap = 5;

// Writes the shortest head for the value: below 24 it fits in the initial byte, otherwise 1, 2, 4
// or 8 big-endian bytes follow. Value 300 as kUnsigned takes two bytes, so the output is 0x19 0x01
// 0x2c; a map of 4 entries is the single byte 0xa4.
void putHead(std::string& out, uint8_t major, uint64_t value) {
    const auto m = static_cast<uint8_t>(major << 5);
    if (value < 24) {
        out.push_back(static_cast<char>(m | value));
        return;
    }
    int bytes = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffffULL ? 4 : 8;
    uint8_t additional = bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27;
    out.push_back(static_cast<char>(m | additional));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void putString(std::string& out, uint8_t major, std::string_view s) {
    putHead(out, major, s.size());
    out.append(s);
}

std::string_view kindText(Kind kind) {
    switch (kind) {
    case Kind::Request: return "req";
    case Kind::Reply: return "rep";
    case Kind::Push: return "push";
    }
    // Reached only by a Kind value outside the enumerators.
    return "push";
}

// What value means depends on major: the number itself for kUnsigned, the byte length for kBytes
// and kText, the item count for kArray and the number of key/value pairs for kMap.
struct Head {
    uint8_t major = 0;
    uint64_t value = 0;
};

// A bounds-checked reader over one payload. Every failure sets error_ and makes later reads fail.
class Reader {
public:
    // Keeps only a view, so the payload must outlive the reader and every string_view it hands
    // out.
    explicit Reader(std::string_view data) : data_(data) {}

    bool atEnd() const { return pos_ == data_.size(); }
    size_t remaining() const { return data_.size() - pos_; }
    const std::string& error() const { return error_; }

    // Counts one item against kMaxItems.
    bool countItem() {
        // Keys, values and containers each count as one, at any depth; item 4097 is refused.
        if (++items_ > kMaxItems) return fail("too many items");
        return true;
    }

    bool fail(std::string reason) {
        // The first reason wins, so a caller that adds its own failure later can't hide the
        // original cause. The read position is not rewound, so parsing has to stop at the first
        // false.
        if (error_.empty()) error_ = std::move(reason);
        return false;
    }

    // Reads an item head; refuses tags, floats, simple values and indefinite lengths.
    bool head(Head& h) {
        if (pos_ >= data_.size()) return fail("truncated item");
        if (!countItem()) return false;
        const auto initial = static_cast<uint8_t>(data_[pos_++]);
        h.major = static_cast<uint8_t>(initial >> 5);
        const uint8_t additional = initial & 0x1f;
        if (h.major == 6) return fail("tagged item");
        if (h.major == 7) return fail("float or simple value");
        if (additional < 24) {
            h.value = additional;
            return true;
        }
        if (additional == 31) return fail("indefinite length");
        if (additional > 27) return fail("reserved additional information");
        // 24, 25, 26 and 27 give 1, 2, 4 and 8 following bytes. Longer forms than needed are
        // accepted: 0x18 0x05 reads as 5.
        const size_t bytes = size_t{1} << (additional - 24);
        if (remaining() < bytes) return fail("truncated item");
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
        h.value = v;
        return true;
    }

    bool stringBody(const Head& h, std::string_view& out) {
        // Compared as 64-bit before the cast and before pos_ moves, so a huge declared length can
        // neither wrap the position nor reach past the payload.
        if (h.value > remaining()) return fail("truncated string");
        out = data_.substr(pos_, static_cast<size_t>(h.value));
        pos_ += static_cast<size_t>(h.value);
        return true;
    }

    bool text(std::string_view& out) {
        Head h;
        if (!head(h)) return false;
        if (h.major != kText) return fail("expected a text string");
        if (!stringBody(h, out)) return false;
        if (!utf8::isValid(out)) return fail("text string is not valid UTF-8");
        return true;
    }

    bool unsignedInt(uint64_t& out) {
        Head h;
        if (!head(h)) return false;
        if (h.major != kUnsigned) return fail("expected an unsigned integer");
        out = h.value;
        return true;
    }

    // Checks that a container of `count` entries of `perEntry` items each can fit.
    bool plausibleCount(uint64_t count, uint64_t perEntry) {
        // Every item takes at least one byte, so an impossible count is refused before the loop
        // starts. With 10 bytes left, a map claiming 6 entries fails because 10 / 2 is 5. Dividing
        // avoids the overflow that count * perEntry could have.
        if (count > remaining() / perEntry) return fail("truncated container");
        return true;
    }

    // Skips the value of an unknown envelope key: a scalar, or an array or map of scalars (a map
    // with distinct text keys), so the depth stays at most 2.
    bool skipValue() {
        Head h;
        if (!head(h)) return false;
        if (h.major == kArray) {
            if (!plausibleCount(h.value, 1)) return false;
            for (uint64_t i = 0; i < h.value; ++i) {
                if (!skipScalar()) return false;
            }
            return true;
        }
        if (h.major == kMap) {
            if (!plausibleCount(h.value, 2)) return false;
            std::set<std::string_view> keys;
            for (uint64_t i = 0; i < h.value; ++i) {
                std::string_view key;
                if (!text(key)) return false;
                if (!keys.insert(key).second) return fail("duplicate key");
                if (!skipScalar()) return false;
            }
            return true;
        }
        // Arrays and maps are dealt with above, so only scalars are left; the head is already
        // consumed and is passed on rather than read again.
        return scalarBody(h);
    }

private:
    bool skipScalar() {
        Head h;
        if (!head(h)) return false;
        if (h.major == kArray || h.major == kMap) return fail("nesting too deep");
        return scalarBody(h);
    }

    bool scalarBody(const Head& h) {
        std::string_view s;
        switch (h.major) {
        case kUnsigned:
        // An integer is complete with its head, so there is nothing more to consume.
        case kNegative: return true;
        case kBytes: return stringBody(h, s);
        case kText:
            if (!stringBody(h, s)) return false;
            if (!utf8::isValid(s)) return fail("text string is not valid UTF-8");
            return true;
        default: return fail("unexpected item");
        }
    }

    std::string_view data_;
    size_t pos_ = 0;
    size_t items_ = 0;
    std::string error_;
};

// Reads "msg" into out, which may hold some of the entries when this fails; decodePayload() then
// drops it. Keys may come in any order, since the map sorts them.
bool readDictionary(Reader& r, Dictionary& out) {
    Head h;
    if (!r.head(h)) return false;
    if (h.major != kMap) return r.fail("\"msg\" is not a map");
    // Checked ahead of the loop, so a message over the cap costs no allocation for its entries.
    if (h.value > kMaxMessageEntries) return r.fail("\"msg\" has too many entries");
    if (!r.plausibleCount(h.value, 2)) return false;
    for (uint64_t i = 0; i < h.value; ++i) {
        std::string_view key;
        if (!r.text(key)) return false;
        Head vh;
        if (!r.head(vh)) return false;
        MessageValue value;
        std::string_view body;
        if (vh.major == kText) {
            if (!r.stringBody(vh, body)) return false;
            if (!utf8::isValid(body)) return r.fail("text string is not valid UTF-8");
            value.type = ValueType::String;
        } else if (vh.major == kBytes) {
            if (!r.stringBody(vh, body)) return false;
            value.type = ValueType::Data;
        } else if (vh.major == kArray || vh.major == kMap) {
            return r.fail("nesting too deep");
        } else {
            return r.fail("dictionary value is neither text nor bytes");
        }
        // Copies the bytes out of the payload, because the view would dangle once the frame buffer
        // is compacted or cleared.
        value.bytes.assign(body);
        if (!out.emplace(std::string(key), std::move(value)).second) return r.fail("duplicate key");
    }
    return true;
}

// Returns false for convenience; callers here use it in front of a comma operator to report and
// return in one statement.
bool setError(std::string* error, const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
}

}  // namespace

std::string encodePayload(const Envelope& envelope) {
    std::string out;
    // Only an estimate to save reallocations. The 18 per entry covers the heads of key and value,
    // at most 9 bytes each.
    size_t size = 32;
    for (const auto& [k, v] : envelope.msg) size += k.size() + v.bytes.size() + 18;
    out.reserve(size);
    const bool reply = envelope.kind == Kind::Reply;
    // The count has to match the pairs written below: v, k, id and msg, plus re for a reply. An re
    // set on a request or push is not written.
    putHead(out, kMap, reply ? 5 : 4);
    putString(out, kText, "v");
    putHead(out, kUnsigned, 1);
    putString(out, kText, "k");
    putString(out, kText, kindText(envelope.kind));
    putString(out, kText, "id");
    putHead(out, kUnsigned, envelope.id);
    if (reply) {
        putString(out, kText, "re");
        putHead(out, kUnsigned, envelope.re.value_or(0));
    }
    putString(out, kText, "msg");
    putHead(out, kMap, envelope.msg.size());
    for (const auto& [key, value] : envelope.msg) {
        putString(out, kText, key);
        putString(out, value.type == ValueType::String ? kText : kBytes, value.bytes);
    }
    return out;
}

// The prefix counts the payload alone, without its own 4 bytes: a 300-byte payload starts with 00
// 00 01 2c and makes a 304-byte frame. Size and entry limits are applied when decoding, not here.
std::string encodeFrame(const Envelope& envelope) {
    std::string payload = encodePayload(envelope);
    const auto n = static_cast<uint32_t>(payload.size());
    std::string frame;
    frame.reserve(kFrameHeaderLength + payload.size());
    frame.push_back(static_cast<char>((n >> 24) & 0xff));
    frame.push_back(static_cast<char>((n >> 16) & 0xff));
    frame.push_back(static_cast<char>((n >> 8) & 0xff));
    frame.push_back(static_cast<char>(n & 0xff));
    frame.append(payload);
    return frame;
}

// Collects the fields in optionals and checks for required ones after the loop, so the envelope's
// keys may arrive in any order.
std::optional<Envelope> decodePayload(std::string_view payload, std::string* error) {
    Reader r(payload);
    Head top;
    if (!r.head(top)) return setError(error, r.error()), std::nullopt;
    if (top.major != kMap) return setError(error, "envelope is not a map"), std::nullopt;
    if (!r.plausibleCount(top.value, 2)) return setError(error, r.error()), std::nullopt;

    std::optional<uint64_t> version, id, re;
    std::optional<Kind> kind;
    std::optional<Dictionary> msg;
    std::set<std::string_view> unknownKeys;
    bool ok = true;
    for (uint64_t i = 0; ok && i < top.value; ++i) {
        std::string_view key;
        if (!r.text(key)) {
            ok = false;
            break;
        }
        // Runs before the value is read, and the && at each use then skips the read, so a repeated
        // key ends the loop without replacing a field that gets used.
        auto once = [&](bool present) { return present ? r.fail("duplicate key") : true; };
        if (key == "v") {
            uint64_t v = 0;
            ok = once(version.has_value()) && r.unsignedInt(v);
            version = v;
        } else if (key == "k") {
            std::string_view k;
            ok = once(kind.has_value()) && r.text(k);
            if (!ok) break;
            if (k == "req") kind = Kind::Request;
            else if (k == "rep") kind = Kind::Reply;
            else if (k == "push") kind = Kind::Push;
            else ok = r.fail("unknown \"k\"");
        } else if (key == "id") {
            uint64_t v = 0;
            ok = once(id.has_value()) && r.unsignedInt(v);
            id = v;
        } else if (key == "re") {
            uint64_t v = 0;
            ok = once(re.has_value()) && r.unsignedInt(v);
            re = v;
        } else if (key == "msg") {
            Dictionary d;
            ok = once(msg.has_value()) && readDictionary(r, d);
            msg = std::move(d);
        } else {
            // Unknown keys are tolerated, but their values must still be well formed and they may
            // not repeat.
            ok = unknownKeys.insert(key).second ? r.skipValue() : r.fail("duplicate key");
        }
    }
    if (ok && !r.atEnd()) ok = r.fail("bytes after the envelope");
    // An absent version also compares unequal to 1, so this one test covers both cases and the
    // inner choice picks the reason.
    if (ok && version != 1u) ok = r.fail(version ? "unsupported \"v\"" : "missing \"v\"");
    if (ok && !kind) ok = r.fail("missing \"k\"");
    if (ok && !id) ok = r.fail("missing \"id\"");
    if (ok && !msg) ok = r.fail("missing \"msg\"");
    if (ok && kind == Kind::Reply && !re) ok = r.fail("reply without \"re\"");
    if (!ok) return setError(error, r.error()), std::nullopt;

    Envelope e;
    e.kind = *kind;
    e.id = *id;
    // An "re" on a request or push is parsed but dropped, so e.re is set exactly when the envelope
    // is a reply.
    if (e.kind == Kind::Reply) e.re = re;
    e.msg = std::move(*msg);
    return e;
}

void FrameReader::feed(std::string_view bytes) {
    if (failed_) return;
    // Consumed bytes are removed only once they make up at least half the buffer, so an erase
    // never moves more bytes than it frees. With 1000 bytes buffered, an offset of 400 is left
    // alone, while 500 moves the remaining 500 to the front.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

// One feed() may complete several frames, so call this until it stops returning Frame. out is
// written only for Frame.
FrameReader::Status FrameReader::next(Envelope& out, std::string* error) {
    if (failed_) return setError(error, "earlier protocol error"), Status::Error;
    const size_t available = buffer_.size() - offset_;
    if (available < kFrameHeaderLength) return Status::NeedMore;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + offset_);
    const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    // Judged as soon as the header is in, so an oversized frame is refused without waiting for its
    // body.
    if (n == 0 || n > kMaxPayloadLength) {
        failed_ = true;
        return setError(error, n == 0 ? "zero frame length" : "frame longer than 1 MiB"), Status::Error;
    }
    // The subtraction can't wrap, as at least the header is present. With n = 300 and 200 bytes
    // available, 196 < 300 asks for more and leaves offset_ at the header, which is read again
    // next time.
    if (available - kFrameHeaderLength < n) return Status::NeedMore;
    auto envelope = decodePayload(std::string_view(buffer_).substr(offset_ + kFrameHeaderLength, n), error);
    if (!envelope) {
        failed_ = true;
        return Status::Error;
    }
    offset_ += kFrameHeaderLength + n;
    // With everything consumed, resetting costs no move. The envelope owns copies of its strings,
    // so it stays valid.
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    out = std::move(*envelope);
    return Status::Frame;
}

// Counts any unread bytes, even a complete frame not yet taken, so the answer means "truncated"
// only after next() has returned NeedMore.
bool FrameReader::hasPartialFrame() const { return bufferedBytes() != 0; }

// Looks only at the frame in front: a complete 14-byte frame followed by 3 stray bytes gives
// false, because 13 < 10 does not hold. Once next() has taken that frame, the 3 bytes alone give
// true. After a protocol error it is false, as more bytes would not help.
bool FrameReader::hasIncompleteFrame() const {
    const size_t available = bufferedBytes();
    if (available == 0 || failed_) return false;
    if (available < kFrameHeaderLength) return true;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + offset_);
    const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    return available - kFrameHeaderLength < n;
}

}  // namespace platform::xpc::wire
