/*
 * Checks the byte helpers against published values and small worked cases: a CRC-32, a SHA-256
 * digest with its hexadecimal text, and zero padding to a block size. Texts pass through bytesOf
 * to become byte buffers. The digest is checked through hexString, so a fault in either one fails
 * that test, and hexString then gets checks of its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarvel/NSData_KDAdditions.hpp"

namespace {

// Copies the characters alone, with no terminating zero, which would change the checksums and
// digests.
platform::Bytes bytesOf(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

TEST(NSData_KDAdditionsTest, CRC32MatchesIEEE8023) {
    struct Case {
        std::string_view text;
        uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(NSData_KDAdditions::crc32(bytesOf(c.text)), c.crc);
    }
}

TEST(NSData_KDAdditionsTest, SHA256AndHexString) {
    struct Case {
        std::string_view text;
        std::string_view digestHex;
    };
    const std::vector<Case> cases = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto digest = NSData_KDAdditions::sha256(bytesOf(c.text));
        // Stops the test here, since the next lines dereference the optional.
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(digest->size(), 32u);
        EXPECT_EQ(NSData_KDAdditions::hexString(*digest), c.digestHex);
    }
    // Two lowercase digits per byte, with the leading zero kept: 0x0f gives "0f", not "f".
    EXPECT_EQ(NSData_KDAdditions::hexString(platform::Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    EXPECT_EQ(NSData_KDAdditions::hexString(platform::Bytes{}), "");
}

TEST(NSData_KDAdditionsTest, PaddingToBlockSize) {
    struct Case {
        size_t length;
        uint8_t blockSize;
        size_t paddedLength;
    };
    // The length is rounded up to a multiple of the block: 17 bytes with block 16 give 32. A
    // length that already fits, such as 16, gets no extra block.
    const std::vector<Case> cases = {
        {5, 16, 16}, {16, 16, 16}, {17, 16, 32}, {0, 16, 0}, {3, 255, 255}, {5, 1, 5},
        {5, 0, 5},  // block size 0: unchanged, no division by zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, block " << int{c.blockSize});
        platform::Bytes data(c.length);
        // The values start at 0xA0 and reach 0xB0 for the longest row, so no data byte is zero and
        // data can't be mistaken for padding.
        for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
        platform::Bytes padded = NSData_KDAdditions::dataByPaddingToBlockSize(data, c.blockSize);
        // Must hold before std::equal runs, which would read past the end of a result shorter than
        // the data.
        ASSERT_EQ(padded.size(), c.paddedLength);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), padded.begin()));
        for (size_t i = c.length; i < padded.size(); ++i) EXPECT_EQ(padded[i], 0) << "byte " << i;
    }
}

}  // namespace
