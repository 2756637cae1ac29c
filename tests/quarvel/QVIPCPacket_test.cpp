/*
 * Checks how QVIPCPacket cuts packets out of a byte stream and writes them back. Small helpers
 * build frames by hand, independently of the class, so the byte layout itself is under test. The
 * table feeds whole and damaged buffers to the extraction and compares the packet, the bytes left
 * over and the console lines. The second test sends a packet through the class's own writer and
 * reader, then tries the factories and the size limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvel/QVIPC.hpp"
#include "tests/support/console_capture.hpp"

namespace {

using platform::Bytes;

// Eight bytes: the marker 78 04, the length as a big-endian 32-bit number, and a 16-bit check of
// length + 0x7804 modulo 65536. A 24-byte payload gives the check 0x781c. A nonzero checkDelta
// makes the check wrong on purpose.
Bytes header(uint32_t length, int checkDelta = 0) {
    uint16_t check = static_cast<uint16_t>(length + 0x7804u + static_cast<uint32_t>(checkDelta));
    return {0x78, 0x04, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), static_cast<uint8_t>(check >> 8),
            static_cast<uint8_t>(check)};
}

Bytes frame(const std::string& payload, int checkDelta = 0) {
    Bytes out = header(static_cast<uint32_t>(payload.size()), checkDelta);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A depth of 1 gives {} and each further level adds six characters, so depth 3 is {"a":{"a":{}}}.
std::string nestedObject(int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += "{\"a\":";
    s += "{}";
    for (int i = 1; i < depth; ++i) s += "}";
    return s;
}

TEST(QVIPCPacket, ExtractionTable) {
    const Bytes garbage5{1, 2, 3, 4, 5};
    const Bytes valid = frame(R"({"command":"ping","n":1})");
    const Bytes next = frame(R"({"command":"next"})");
    // Five bytes are fewer than a header, so they must stay in the buffer until more data arrives.
    const Bytes nextStart(next.begin(), next.begin() + 5);
    // The braces, key and quotes around the text take 14 bytes. A payload of 0x87fc makes the
    // check 0x10000, which is stored as zero and must still be accepted.
    const std::string big(0x87FC - 14, 'x');
    const std::string wrapping = R"({"command":")" + big + R"("})";
    ASSERT_EQ(wrapping.size(), 0x87FCu);

    struct Case {
        const char* name;
        Bytes buffer;
        bool packet;
        Bytes remaining;
        std::vector<std::string> lines;
    };
    // A complete frame with bad content is removed without yielding a packet, while one that lacks
    // data stays whole. After a wrong check the search goes on in the same call: the 25-byte bad
    // frame and the 32-byte valid one go in a single chop of 57. A length over the cap is rejected
    // at once instead of being waited for.
    std::vector<Case> cases = {
        {"seven bytes", {1, 2, 3, 4, 5, 6, 7}, false, {1, 2, 3, 4, 5, 6, 7}, {}},
        {"garbage, frame, partial", cat({garbage5, valid, nextStart}), true, nextStart,
         {"Chopping " + std::to_string(5 + valid.size()) + " bytes from start of buffer"}},
        {"check off by one", cat({frame(R"({"command":"bad"})", 1), valid}), true, {},
         {"Checksum failed", "Chopping " + std::to_string(frame(R"({"command":"bad"})").size() + valid.size()) +
                                 " bytes from start of buffer"}},
        {"too short", cat({header(100), Bytes(20, 'a')}), false, cat({header(100), Bytes(20, 'a')}),
         {"Available data too short for length 100"}},
        {"20 garbage", Bytes(20, 0x55), false, Bytes(8, 0x55), {"Chopping 12 bytes from start of buffer"}},
        {"8 garbage", Bytes(8, 0x55), false, Bytes(8, 0x55), {}},
        {"not JSON", frame("not json"), false, {}, {"Chopping 16 bytes from start of buffer"}},
        {"array", frame("[1,2]"), false, {}, {"Chopping 13 bytes from start of buffer"}},
        {"invalid UTF-8", frame("{\"a\":\"\xff\xfe\"}"), false, {}, {"Chopping 18 bytes from start of buffer"}},
        {"nested 65", frame(nestedObject(65)), false, {},
         {"Chopping " + std::to_string(8 + nestedObject(65).size()) + " bytes from start of buffer"}},
        {"nested 64", frame(nestedObject(64)), true, {},
         {"Chopping " + std::to_string(8 + nestedObject(64).size()) + " bytes from start of buffer"}},
        {"check wraps to zero", frame(wrapping), true, {},
         {"Chopping " + std::to_string(8 + wrapping.size()) + " bytes from start of buffer"}},
        {"over the cap", cat({header(kQVIPCMaxPayload + 1), valid}), true, {},
         {"Packet length 16777217 over limit", "Chopping " + std::to_string(8 + valid.size()) +
                                                   " bytes from start of buffer"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        twk::test::ConsoleCapture console;
        // Extraction shortens the buffer it is given, so it works on a copy.
        Bytes buffer = c.buffer;
        auto packet = QVIPCPacket::extractFirstPacketFromMutableBuffer(buffer);
        EXPECT_EQ(packet != nullptr, c.packet);
        EXPECT_EQ(buffer, c.remaining);
        EXPECT_EQ(console.lines(), c.lines);
    }
}

TEST(QVIPCPacket, RoundTrips) {
    auto packet = QVIPCPacket::withCommand("ping", {{"a", 1}, {"text", "h\xc3\xa9"}});
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->dict(), (platform::Value{{"a", 1}, {"command", "ping"}, {"text", "h\xc3\xa9"}}));
    // Keys come out in sorted order and é stays raw UTF-8 instead of becoming an escape.
    EXPECT_EQ(packet->json(), R"({"a":1,"command":"ping","text":"hé"})");
    Bytes stream = packet->streamPacketData();
    auto back = QVIPCPacket::extractFirstPacketFromMutableBuffer(stream);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dict(), packet->dict());
    // Reading the packet consumed its whole frame.
    EXPECT_TRUE(stream.empty());

    const std::string withCommand = R"({"command":"x"})";
    EXPECT_TRUE(QVIPCPacket::withJSON(Bytes(withCommand.begin(), withCommand.end())));
    // Parsing from JSON requires a command, whereas withDict accepts an object without one, as the
    // next packet shows.
    const std::string noCommand = R"({"a":1})";
    EXPECT_FALSE(QVIPCPacket::withJSON(Bytes(noCommand.begin(), noCommand.end())));
    EXPECT_FALSE(QVIPCPacket::withDict(platform::Value::array()));
    EXPECT_FALSE(QVIPCPacket::withCommand("x", platform::Value::array()));

    // The JSON around the text takes 8 bytes, which puts the payload exactly one byte over the
    // cap. Such a packet can be built, but its stream data is empty.
    auto huge = QVIPCPacket::withDict({{"k", std::string(kQVIPCMaxPayload + 1 - 8, 'x')}});
    ASSERT_TRUE(huge);
    ASSERT_EQ(huge->json().size(), kQVIPCMaxPayload + 1);
    EXPECT_TRUE(huge->streamPacketData().empty());
    // The description cuts the JSON to 256 bytes and marks the cut with an ellipsis, so a huge
    // packet does not flood a log.
    EXPECT_EQ(huge->description().size(), std::string("QVIPCPacket ").size() + 256 + std::string("…").size() +
                                              std::string(" port: mid:0").size());
}

}  // namespace
