/*
 * Pins the SHA-1 and XXH64 results of QVHash to known answers. Short texts are compared with fixed
 * vectors, and for SHA-1 the three entry points have to agree on them. A SHA-1 run over more than
 * 4 GiB is instead compared with an OpenSSL digest fed piece by piece, and XXH64 on 1 MiB is
 * compared with itself after its end is altered or cut off.
 */
#include "quarvel/QVHash.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.hpp"

namespace {

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(QVHashTest, SHA1PublishedVectors) {
    struct Case {
        std::string_view text;
        std::string_view digest;
    };
    // The third text is 56 bytes long. With SHA-1's padding byte and 8-byte length that makes 65,
    // one more than a 64-byte block holds, so the padding spills into a second block.
    const std::vector<Case> cases = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(platform::hexString(QVHash::hashForBytes(c.text.data(), c.text.size())), c.digest);
        EXPECT_EQ(platform::hexString(QVHash::hashForData(bytesOf(c.text))), c.digest);
        EXPECT_EQ(platform::hexString(QVHash::hashForString(c.text)), c.digest);
    }
}

// One byte above 0x7f is enough: "abc\xff" gives the digest of no bytes, not that of "abc".
// Distinct non-ASCII strings therefore share one hash here.
TEST(QVHashTest, HashForStringOfNonASCIITextIsTheDigestOfNoBytes) {
    const platform::Bytes empty = QVHash::hashForBytes(nullptr, 0);
    ASSERT_EQ(empty.size(), 20u);
    for (std::string_view text : {"ñ", "abc\xff", "\x80"}) {
        SCOPED_TRACE(platform::hexString(bytesOf(text)));
        EXPECT_EQ(QVHash::hashForString(text), empty);
        // The bytes themselves still digest as they are.
        EXPECT_NE(QVHash::hashForData(bytesOf(text)), empty);
    }
}

TEST(QVHashTest, XXH64PublishedVectors) {
    struct Case {
        std::string_view text;
        uint64_t hash;
    };
    // These are the values for seed 0. The last text has 39 bytes and so passes through XXH64's
    // 32-byte stripe loop, which the shorter ones skip.
    const std::vector<Case> cases = {
        {"", 0xef46db3751d8e999ull},
        {"a", 0xd24ec4f1a98c6e5bull},
        {"abc", 0x44bc2cf5ad770999ull},
        {"Nobody inspects the spammish repetition", 0xfbcea83c8a378bf1ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(QVHash::xxhashForBytes(c.text.data(), c.text.size()), c.hash);
    }
}

struct MDContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-1 fed in 1 MiB pieces, the reference for digests of long inputs.
platform::Bytes pieceWiseSHA1(const uint8_t* bytes, uint64_t length) {
    std::unique_ptr<EVP_MD_CTX, MDContextFree> ctx(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr), 1);
    constexpr uint64_t kPiece = uint64_t{1} << 20;
    // The last piece is cut to what remains: for 4 GiB + 3 bytes, 4096 full pieces are followed by
    // one of 3 bytes.
    for (uint64_t offset = 0; offset < length; offset += kPiece) {
        EXPECT_EQ(EVP_DigestUpdate(ctx.get(), bytes + offset, std::min(kPiece, length - offset)), 1);
    }
    // The buffer has room for the largest digest OpenSSL makes; the final call reports the real
    // size, 20 for SHA-1, and the rest is trimmed.
    platform::Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), digest.data(), &size), 1);
    digest.resize(size);
    return digest;
}

// A digest over 4 GiB and more covers every byte, not the length cut to 32 bits.
TEST(QVHashTest, HashForBytesCoversLengthsBeyond32Bits) {
    // This is 4294967299, or 3 modulo 2^32.
    constexpr uint64_t kLength = (uint64_t{4} << 30) + 3;
    void* mapping = ::mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
    if (mapping == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB + 3 bytes";
    // Lets reads of the untouched pages share the huge zero page: fewer faults, the same zeros.
    ::madvise(mapping, kLength, MADV_HUGEPAGE);
    auto* bytes = static_cast<uint8_t*>(mapping);
    // Untouched pages read as zeros; only the last page is written.
    bytes[kLength - 3] = 'a';
    bytes[kLength - 2] = 'b';
    bytes[kLength - 1] = 'c';

    const platform::Bytes digest = QVHash::hashForBytes(bytes, kLength);
    const platform::Bytes expected = pieceWiseSHA1(bytes, kLength);
    ::munmap(mapping, kLength);

    // Checked after the unmapping, because a failed ASSERT returns at once and would leave the
    // mapping behind.
    ASSERT_EQ(digest.size(), 20u);
    EXPECT_EQ(platform::hexString(digest), platform::hexString(expected));
    // What a 32-bit length would have digested.
    EXPECT_NE(platform::hexString(digest), platform::hexString(QVHash::hashForString("abc")));
}

TEST(QVHashTest, XXH64CoversTheWholeBuffer) {
    std::vector<uint8_t> data(1 << 20, 0x5a);
    const uint64_t before = QVHash::xxhashForBytes(data.data(), data.size());
    // Turns the last byte from 0x5a into 0x5b, so a hash that stopped short of the end would not
    // change.
    data.back() ^= 1;
    EXPECT_NE(QVHash::xxhashForBytes(data.data(), data.size()), before);
    EXPECT_NE(QVHash::xxhashForBytes(data.data(), data.size() - 1), QVHash::xxhashForBytes(data.data(), data.size()));
}

}  // namespace
