/*
 * Tests the framed CBOR message format by comparing the wire encoder, payload decoder and frame
 * reader with bytes assembled independently of them. Small builders produce CBOR items, and a
 * frame is a four-byte big-endian length followed by one payload. Valid messages go through
 * encode, decode and encode again, while malformed streams go through a helper that drains a frame
 * reader and then treats leftover partial data as an error. Further cases probe size and item
 * limits, delivery one byte at a time, and random or mutated input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/xpc/Wire.h"

namespace wire = platform::xpc::wire;
using platform::xpc::Dictionary;
using platform::xpc::MessageValue;
using platform::xpc::ValueType;

namespace {

// Hand-made CBOR pieces, so the rejected payloads below are written out byte by byte.
std::string head(uint8_t major, uint64_t n) {
    // Builds a CBOR item head: the major type sits in the top three bits, and the low five hold
    // either the value or a code for how many value bytes follow. It picks the shortest form that
    // fits, so head(0, 300) gives 19 01 2c.
    std::string out;
    const auto m = static_cast<uint8_t>(major << 5);
    if (n < 24) {
        out.push_back(static_cast<char>(m | n));
    } else if (n <= 0xff) {
        out.push_back(static_cast<char>(m | 24));
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        out.push_back(static_cast<char>(m | 25));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else if (n <= 0xffffffffULL) {
        out.push_back(static_cast<char>(m | 26));
        // Most significant byte first, as CBOR requires: 70000 becomes 1a 00 01 11 70.
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    } else {
        out.push_back(static_cast<char>(m | 27));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    return out;
}
std::string cuint(uint64_t n) { return head(0, n); }
// The length counts bytes, not characters, so an accented letter in UTF-8 adds two. A plain
// literal ends at its first NUL; data with embedded zeros has to come in as a std::string built
// with an explicit length.
std::string text(std::string_view s) { return head(3, s.size()) + std::string(s); }
std::string bytes(std::string_view s) { return head(2, s.size()) + std::string(s); }
// Writes only the head. The caller must append n keys and n values, so map(2) needs four items
// after it.
std::string map(size_t n) { return head(5, n); }

// Prefixes the payload with its size as four big-endian bytes; the prefix doesn't count itself. A
// 39-byte payload gets 00 00 00 27.
std::string frame(const std::string& payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                    static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
    return out + payload;
}

// Makes binary strings printable, so a failed comparison shows readable bytes. Iterating as
// unsigned char matters: with a signed char, a byte such as 0xff would turn into a negative index
// into digits.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Inverse of hex for lowercase digits only, since letters are offset from 'a'. A trailing odd
// digit is dropped.
std::string unhex(std::string_view h) {
    std::string out;
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(v(h[i]) * 16 + v(h[i + 1])));
    return out;
}

// Just the value that follows a "msg" key, without the key itself, so a case can also place it
// under a different key.
const std::string kGetVersionMsg = map(1) + text("command") + text("get-version");

// Frames decoded before the stream stopped, plus whether it stopped badly. Both can be set: a good
// frame followed by a zero length yields one frame and an error.
struct StreamResult {
    std::vector<wire::Envelope> frames;
    bool protocolError = false;
};

// What a connection makes of a byte stream that ends after `stream`.
StreamResult readStream(const std::string& stream) {
    StreamResult r;
    wire::FrameReader reader;
    // The whole stream is fed at once, then next() is called until it reports something other than
    // a frame.
    reader.feed(stream);
    wire::Envelope e;
    for (;;) {
        auto status = reader.next(e);
        if (status == wire::FrameReader::Status::Frame) {
            r.frames.push_back(e);
            continue;
        }
        // Running out of input is a proper end only on a frame boundary. Bytes left over, even two
        // of the four length bytes, count as an error because no more will arrive.
        r.protocolError = status == wire::FrameReader::Status::Error || reader.hasPartialFrame();
        return r;
    }
}

}  // namespace

// Pins the exact bytes, so a change to the encoder that its own decoder would still accept is
// caught here.
TEST(xpcWireTest, GoldenGetVersionFrame) {
    wire::Envelope e;
    e.kind = wire::Kind::Request;
    e.id = 1;
    e.msg.emplace("command", MessageValue{ValueType::String, "get-version"});
    const std::string golden =
        "00000027"                  // payload length 39
        "a4"                        // map(4)
        "6176" "01"                 // "v": 1
        "616b" "63726571"           // "k": "req"
        "626964" "01"               // "id": 1
        "636d7367"                  // "msg":
        "a1"                        // map(1)
        "67636f6d6d616e64"          // "command":
        "6b6765742d76657273696f6e"; // "get-version"
    EXPECT_EQ(hex(wire::encodeFrame(e)), golden);

    auto streamed = readStream(unhex(golden));
    ASSERT_FALSE(streamed.protocolError);
    ASSERT_EQ(streamed.frames.size(), 1u);
    EXPECT_EQ(streamed.frames[0], e);
}

TEST(xpcWireTest, ReplyAndPushRoundTripByteForByte) {
    wire::Envelope reply;
    // The numbers are chosen to need different head widths: 300 takes two value bytes, 70000 takes
    // four, and the push id of 5000000000 takes eight.
    reply.kind = wire::Kind::Reply;
    reply.id = 300;
    reply.re = 70000;
    reply.msg.emplace("reply", MessageValue{ValueType::Data, std::string("{\"version\":6967}")});
    reply.msg.emplace("command-og", MessageValue{ValueType::String, "get-version"});

    wire::Envelope push;
    push.kind = wire::Kind::Push;
    push.id = 5000000000ULL;
    // The explicit length keeps the leading zero byte, which would otherwise end the literal and
    // leave an empty string.
    push.msg.emplace("data", MessageValue{ValueType::Data, std::string("\x00\xff\x01", 3)});
    push.msg.emplace("command", MessageValue{ValueType::String, "openvpn-line \xc3\xa9"});
    // Added last but expected first on the wire, because uppercase letters sort before lowercase
    // ones in byte order. The empty value also checks a zero-length text item.
    push.msg.emplace("Z", MessageValue{ValueType::String, ""});

    for (const auto& e : {reply, push}) {
        const std::string payload = wire::encodePayload(e);
        std::string error;
        auto decoded = wire::decodePayload(payload, &error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(*decoded, e);
        // Encoding again must give the same bytes, which field equality alone wouldn't show.
        EXPECT_EQ(wire::encodePayload(*decoded), payload);
    }

    // Fixed key order: v, k, id, re, msg, then the dictionary keys in byte order.
    const std::string expected = map(5) + text("v") + cuint(1) + text("k") + text("rep") + text("id") + cuint(300) +
                                 text("re") + cuint(70000) + text("msg") + map(2) + text("command-og") +
                                 text("get-version") + text("reply") + bytes("{\"version\":6967}");
    EXPECT_EQ(hex(wire::encodePayload(reply)), hex(expected));
    // "command" comes before "data" although it is longer, so the order is plain byte order and
    // not shortest key first.
    const std::string expectedPush = map(4) + text("v") + cuint(1) + text("k") + text("push") + text("id") +
                                     cuint(5000000000ULL) + text("msg") + map(3) + text("Z") + text("") +
                                     text("command") + text("openvpn-line \xc3\xa9") + text("data") +
                                     bytes(std::string("\x00\xff\x01", 3));
    EXPECT_EQ(hex(wire::encodePayload(push)), hex(expectedPush));
}

TEST(xpcWireTest, DecodingSkipsUnknownKeysAndAcceptsAnyKeyOrder) {
    // A newer peer's extra keys (scalar, array, map of scalars) are skipped.
    const std::string payload = map(7) + text("msg") + kGetVersionMsg + text("x-note") + text("hello") +
                                text("id") + cuint(9) + text("x-list") + head(4, 2) + cuint(1) + bytes("b") +
                                text("x-map") + map(1) + text("a") + head(1, 3) + text("k") + text("push") +
                                text("v") + cuint(1);
    std::string error;
    auto e = wire::decodePayload(payload, &error);
    ASSERT_TRUE(e) << error;
    EXPECT_EQ(e->kind, wire::Kind::Push);
    EXPECT_EQ(e->id, 9u);
    EXPECT_EQ(e->msg.at("command").bytes, "get-version");
}

TEST(xpcWireTest, RejectedPayloadsAreProtocolErrors) {
    // Valid key/value pairs from which the cases are assembled. When a pair is dropped or added
    // the map count changes with it, as in map(3) for the missing "v", so the count isn't what
    // gets rejected.
    const std::string v1 = text("v") + cuint(1);
    const std::string kReq = text("k") + text("req");
    const std::string id1 = text("id") + cuint(1);
    const std::string msg = text("msg") + kGetVersionMsg;
    const std::string good = frame(map(4) + v1 + kReq + id1 + msg);

    struct Case {
        const char* name;
        std::string stream;  // everything the peer sent before its end of stream
    };
    // Depth starts at 1 for the envelope, so "msg" or an unknown key's map is at 2 and a map
    // inside either is at 3. Several cases carry a value that a lenient decoder could take for the
    // right one: f93c00 is the float 1.0, and c1 puts a tag on the integer 1. In the UTF-8 cases,
    // ff can't occur in UTF-8 at all and c3 lacks its second byte.
    const std::vector<Case> cases = {
        {"zero length", unhex("00000000")},
        {"zero length after a good frame", good + unhex("00000000")},
        {"16 MiB + 1", unhex("01000001") + std::string(64, 'a')},
        {"1 MiB + 1", unhex("00100001") + std::string(64, 'a')},
        {"9 \"msg\" entries", [&] {
             // Keys run from "a" to "i", all distinct, so the entry count is at issue and not a
             // duplicate key.
             std::string m = map(9);
             for (char c = 'a'; c < 'a' + 9; ++c) m += text(std::string(1, c)) + text("x");
             return frame(map(4) + v1 + kReq + id1 + text("msg") + m);
         }()},
        {"5,000 items in an unknown key's array", [&] {
             // With the 13 items around them, including the array itself, these zeros make 5,008
             // items. They take about 5 KB, far below the payload limit, so it is the item limit
             // that applies.
             std::string a = head(4, 4995);
             for (int i = 0; i < 4995; ++i) a += cuint(0);
             return frame(map(5) + v1 + kReq + id1 + msg + text("x") + a);
         }()},
        {"truncated frame", good.substr(0, good.size() - 3)},
        {"truncated length", unhex("0000")},
        {"CBOR tag", frame(map(4) + text("v") + unhex("c1") + cuint(1) + kReq + id1 + msg)},
        {"indefinite-length map", frame(unhex("bf") + v1 + kReq + id1 + msg + unhex("ff"))},
        {"indefinite-length text", frame(map(4) + v1 + text("k") + unhex("7f") + text("req") + unhex("ff") + id1 +
                                         msg)},
        {"float", frame(map(4) + text("v") + unhex("f93c00") + kReq + id1 + msg)},
        {"true as a value", frame(map(4) + v1 + kReq + id1 + text("msg") + map(1) + text("command") + unhex("f5"))},
        {"nested map at depth 3",
         frame(map(4) + v1 + kReq + id1 + text("msg") + map(1) + text("command") + map(1) + text("a") + text("b"))},
        {"unknown key nesting to depth 3",
         frame(map(5) + v1 + kReq + id1 + msg + text("x") + map(1) + text("a") + map(0))},
        {"duplicate envelope key", frame(map(5) + v1 + v1 + kReq + id1 + msg)},
        {"duplicate unknown key", frame(map(6) + v1 + kReq + id1 + msg + text("x") + cuint(1) + text("x") + cuint(2))},
        {"duplicate dictionary key", frame(map(4) + v1 + kReq + id1 + text("msg") + map(2) + text("command") +
                                           text("a") + text("command") + text("b"))},
        {"non-UTF-8 text value",
         frame(map(4) + v1 + kReq + id1 + text("msg") + map(1) + text("command") + text("get\xff"))},
        {"non-UTF-8 key", frame(map(4) + v1 + kReq + id1 + text("msg") + map(1) + text("\xc3") + text("a"))},
        {"dictionary value that is an integer",
         frame(map(4) + v1 + kReq + id1 + text("msg") + map(1) + text("command") + cuint(5))},
        {"dictionary key that is bytes",
         frame(map(4) + v1 + kReq + id1 + text("msg") + map(1) + bytes("command") + text("a"))},
        {"\"v\": 2", frame(map(4) + text("v") + cuint(2) + kReq + id1 + msg)},
        {"no \"v\"", frame(map(3) + kReq + id1 + msg)},
        {"\"k\": 0", frame(map(4) + v1 + text("k") + cuint(0) + id1 + msg)},
        {"\"k\": \"request\"", frame(map(4) + v1 + text("k") + text("request") + id1 + msg)},
        {"\"req\" without \"id\"", frame(map(3) + v1 + kReq + msg)},
        {"\"id\" as text", frame(map(4) + v1 + kReq + text("id") + text("1") + msg)},
        {"\"rep\" without \"re\"", frame(map(4) + v1 + text("k") + text("rep") + id1 + msg)},
        {"envelope without \"msg\"", frame(map(3) + v1 + kReq + id1)},
        {"old-style \"d\" in place of \"msg\"", frame(map(4) + v1 + kReq + id1 + text("d") + kGetVersionMsg)},
        {"\"msg\" not a map", frame(map(4) + v1 + kReq + id1 + text("msg") + text("command"))},
        {"envelope not a map", frame(text("hello"))},
        {"bytes after the envelope", frame(map(4) + v1 + kReq + id1 + msg + cuint(0))},
        {"map claiming 2^32 entries", frame(head(5, 0xffffffffULL) + v1)},
        {"string claiming 2^63 bytes", frame(map(4) + v1 + kReq + id1 + text("msg") + map(1) + text("command") +
                                             head(3, 0x8000000000000000ULL) + "x")},
        {"reserved additional information", frame(map(4) + v1 + text("k") + unhex("7c") + id1 + msg)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = readStream(c.stream);
        EXPECT_TRUE(r.protocolError);
        // Only frames that were complete and valid before the bad one come out.
        for (const auto& e : r.frames) EXPECT_EQ(e.msg.at("command").bytes, "get-version");
        // Runs the decoder directly on what follows the length prefix, bypassing the frame reader,
        // and requires an error text whenever it fails. Streams of four bytes or fewer have no
        // payload to pass.
        if (c.stream.size() > 4) {
            std::string error;
            auto direct = wire::decodePayload(std::string_view(c.stream).substr(4), &error);
            if (!direct) {
                EXPECT_FALSE(error.empty());
            }
        }
    }
}

// The limits hold at their edges: 8 entries and a 1 MiB payload decode; one item or byte more does not.
TEST(xpcWireTest, LimitsAcceptTheirEdges) {
    wire::Envelope e;
    e.kind = wire::Kind::Request;
    e.id = 1;
    for (char c = 'a'; c < 'a' + 8; ++c) e.msg.emplace(std::string(1, c), MessageValue{ValueType::Data, "x"});
    auto back = wire::decodePayload(wire::encodePayload(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);

    wire::Envelope big;
    big.kind = wire::Kind::Request;
    big.id = 1;
    big.msg.emplace("data", MessageValue{ValueType::Data, ""});
    // An empty byte string has a one-byte head, while a length above 65,535 needs five, hence the
    // extra 4. Without it the payload would end up four bytes over the limit.
    const size_t overhead = wire::encodePayload(big).size() + 4;  // the byte string's head grows to 5 bytes
    big.msg.at("data").bytes.assign(wire::kMaxPayloadLength - overhead, 'd');
    const std::string atLimit = wire::encodeFrame(big);
    ASSERT_EQ(atLimit.size() - 4, wire::kMaxPayloadLength);
    auto r = readStream(atLimit);
    EXPECT_FALSE(r.protocolError);
    EXPECT_EQ(r.frames.size(), 1u);
    // One more byte leaves the head size unchanged, so the payload is exactly one over the limit.
    big.msg.at("data").bytes.push_back('d');
    EXPECT_TRUE(readStream(wire::encodeFrame(big)).protocolError);

    // 4,096 items in all decode; the envelope here spends 11 of them before the unknown key's array.
    const std::string v1 = text("v") + cuint(1);
    const std::string rest = text("k") + text("req") + text("id") + cuint(1) + text("msg") + map(0) + text("x");
    // The eleven are the envelope map, the four keys, their three scalar values, the empty "msg"
    // map and this array itself. Adding 4,085 elements gives exactly 4,096.
    std::string a = head(4, 4096 - 11);
    for (int i = 0; i < 4096 - 11; ++i) a += cuint(0);
    EXPECT_TRUE(wire::decodePayload(map(5) + v1 + rest + a));
    // One more element makes 4,097 items. The exact error text is checked below to show that the
    // item limit caused the failure.
    a = head(4, 4096 - 10);
    for (int i = 0; i < 4096 - 10; ++i) a += cuint(0);
    std::string error;
    EXPECT_FALSE(wire::decodePayload(map(5) + v1 + rest + a, &error));
    EXPECT_EQ(error, "too many items");
}

TEST(xpcWireTest, FramesSplitAcrossReadsAndBackToBack) {
    wire::Envelope a;
    a.kind = wire::Kind::Push;
    a.id = 1;
    a.msg.emplace("command", MessageValue{ValueType::String, "a"});
    wire::Envelope b = a;
    b.id = 2;
    // Large enough to need a four-byte length inside the payload and to span many thousands of
    // feeds.
    b.msg.at("command").bytes = std::string(70000, 'b');
    const std::string stream = wire::encodeFrame(a) + wire::encodeFrame(b);

    wire::FrameReader reader;
    std::vector<wire::Envelope> got;
    wire::Envelope e;
    for (char c : stream) {
        // The view points at a loop variable that is gone after this pass, so the reader has to
        // keep its own copy of the bytes. Calling next() after each one also covers a length
        // prefix that arrives in pieces.
        reader.feed(std::string_view(&c, 1));
        while (reader.next(e) == wire::FrameReader::Status::Frame) got.push_back(e);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_FALSE(reader.hasPartialFrame());
}

// Random and mutated input never crashes; whatever decodes re-encodes to an equal envelope.
TEST(xpcWireTest, FuzzRandomBytes) {
    // A fixed seed gives the same inputs on each run, so a failure can be reproduced.
    std::mt19937_64 rng(20240611);
    wire::Envelope seed;
    seed.kind = wire::Kind::Reply;
    seed.id = 7;
    seed.re = 3;
    seed.msg.emplace("command-og", MessageValue{ValueType::String, "get-version"});
    seed.msg.emplace("reply", MessageValue{ValueType::Data, "{\"version\":6967}"});
    const std::string seedFrame = wire::encodeFrame(seed);

    size_t decoded = 0;
    for (int i = 0; i < 10000; ++i) {
        std::string input;
        // Even rounds use up to 95 random bytes, and every second one of those gets a matching
        // length prefix. Odd rounds damage a valid frame instead.
        if (i % 2 == 0) {
            input.resize(rng() % 96);
            for (auto& c : input) c = static_cast<char>(rng());
            if (i % 4 == 0 && input.size() >= 4) {
                // A plausible length prefix, so the payload decoder sees the bytes.
                const auto n = static_cast<uint32_t>(input.size() - 4);
                input[0] = 0;
                input[1] = 0;
                // The payload is at most 91 bytes here, so two length bytes are more than enough.
                input[2] = static_cast<char>(n >> 8);
                input[3] = static_cast<char>(n & 0xff);
            }
        } else {
            input = seedFrame;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                // Only bytes after the prefix are changed, so the length stays right and the
                // damage reaches the payload decoder. Positions may repeat, so fewer bytes than
                // flips can end up different.
                input[4 + rng() % (input.size() - 4)] = static_cast<char>(rng());
            }
        }
        auto r = readStream(input);
        for (const auto& e : r.frames) {
            ++decoded;
            auto again = wire::decodePayload(wire::encodePayload(e));
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, e);
        }
        // Also decodes input the frame reader may have turned away because of its prefix. The
        // result is dropped on purpose: the call only has to return.
        if (input.size() > 4) (void)wire::decodePayload(std::string_view(input).substr(4));
    }
    // Guards against an empty test: if no input decoded, the round-trip checks in the loop would
    // never have run.
    EXPECT_GT(decoded, 0u);
}
