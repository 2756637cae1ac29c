/*
 * Checks the byte streams that a numbered factory hands out: type 0 fills reads with zeros, type 1
 * with random bytes, and the other numbers tried yield a null pointer. The tests get a stream from
 * the factory and read through the base class, so both kinds answer to one contract. Reads return
 * the byte count, or -1 for a null buffer with a nonzero length.
 */
#include "quarvel/QVRandomStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

TEST(QVRandomStreamTest, StreamWithType) {
    EXPECT_NE(dynamic_cast<QVRandomStreamZeroes*>(QVRandomStream::streamWithType(0).get()), nullptr);
    EXPECT_NE(dynamic_cast<QVRandomStreamArc4random*>(QVRandomStream::streamWithType(1).get()), nullptr);
    // 2 and -1 sit just outside the valid range, so a bounds check off by one at either end would
    // show here.
    for (int32_t type : {2, -1, 3, 1000}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(QVRandomStream::streamWithType(type), nullptr);
    }
}

// Open from the start and endless: nothing changes with open() or close().
TEST(QVRandomStreamTest, AlwaysOpenWithoutBuffer) {
    for (int32_t type : {0, 1}) {
        SCOPED_TRACE(type);
        std::unique_ptr<QVRandomStream> stream = QVRandomStream::streamWithType(type);
        ASSERT_NE(stream, nullptr);
        // Run again after open, read and close, so a state change at any of those steps is caught.
        auto check = [&] {
            EXPECT_EQ(stream->streamStatus(), 2u);
            EXPECT_TRUE(stream->hasBytesAvailable());
            uint8_t* buffer = nullptr;
            uint64_t length = 0;
            EXPECT_FALSE(stream->getBuffer(&buffer, &length));
        };
        check();
        stream->open();
        check();
        std::vector<uint8_t> bytes(4096);
        EXPECT_EQ(stream->read(bytes.data(), bytes.size()), 4096);
        check();
        stream->close();
        check();
        EXPECT_EQ(stream->read(bytes.data(), 10), 10);
    }
}

TEST(QVRandomStreamTest, ZeroStreamFillsWithZeros) {
    std::unique_ptr<QVRandomStream> stream = QVRandomStream::streamWithType(0);
    ASSERT_NE(stream, nullptr);
    // One byte longer than the read and prefilled with 0xAA: zeros in the first 100 prove the
    // write, and byte 100 still 0xAA proves it stopped there.
    std::vector<uint8_t> bytes(101, 0xAA);
    EXPECT_EQ(stream->read(bytes.data(), 100), 100);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 100, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(bytes[100], 0xAA);
    EXPECT_EQ(stream->read(bytes.data(), 0), 0);
}

TEST(QVRandomStreamTest, RandomStreamFillsWithRandomBytes) {
    std::unique_ptr<QVRandomStream> stream = QVRandomStream::streamWithType(1);
    ASSERT_NE(stream, nullptr);
    std::vector<uint8_t> first(64);
    std::vector<uint8_t> second(64);
    EXPECT_EQ(stream->read(first.data(), first.size()), 64);
    EXPECT_EQ(stream->read(second.data(), second.size()), 64);
    // Two honest random 64-byte reads match with a chance of 2^-512, so equality means a repeating
    // source.
    EXPECT_NE(first, second);

    // The whole buffer is written: the tail of a large read is not left zero.
    std::vector<uint8_t> large(1 << 20, 0);
    EXPECT_EQ(stream->read(large.data(), large.size()), 1 << 20);
    EXPECT_FALSE(std::all_of(large.end() - 64, large.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(stream->read(large.data(), 0), 0);
}

TEST(QVRandomStreamTest, ReadWithoutBufferFails) {
    for (int32_t type : {0, 1}) {
        SCOPED_TRACE(type);
        std::unique_ptr<QVRandomStream> stream = QVRandomStream::streamWithType(type);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->read(nullptr, 16), -1);
        // Length zero is tested before the pointer matters, so null is accepted here.
        EXPECT_EQ(stream->read(nullptr, 0), 0);
    }
}

}  // namespace
