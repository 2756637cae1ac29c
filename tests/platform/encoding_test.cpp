/*
 * Checks the conversions between bytes and text: base64 and hex encoding, strict base64 decoding,
 * and UTF-8 decoding that substitutes invalid input. The tests are driven by tables, with the
 * row's name or data in the trace. The UTF-8 table serves two tests, one decoding each input whole
 * and one cutting it at every position, so a new row is exercised both ways.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/line_splitter.hpp"
#include "platform/value.hpp"

namespace platform {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10.
struct Vector {
    std::string data, base64, hex;
};
// Lengths 0 to 6 cover each remainder of division by 3: "f" leaves one byte and needs two pads,
// "fo" needs one pad, "foo" needs none.
const std::vector<Vector> kRfc4648 = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666f"},
    {"foo", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "666f6f62"},
    {"fooba", "Zm9vYmE=", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "666f6f626172"},
};

TEST(EncodingTest, Rfc4648Vectors) {
    for (const auto& v : kRfc4648) {
        SCOPED_TRACE(v.data);
        const Bytes data = bytesOf(v.data);
        EXPECT_EQ(base64Encode(data), v.base64);
        EXPECT_EQ(hexString(data), v.hex);
        auto decoded = base64Decode(v.base64);
        // Empty text must decode to a present but empty value, which is different from a refusal.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, data);
    }
}

TEST(EncodingTest, HexIsLowerCaseAndBase64HasNoLineBreaks) {
    EXPECT_EQ(hexString(Bytes{0x00, 0x0A, 0xAB, 0xFF, 0x7F}), "000aabff7f");

    // 7 shares no factor with 256, so i * 7 + 3 runs through all 256 byte values, three times over
    // the 768 bytes.
    Bytes all(256 * 3);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::string encoded = base64Encode(all);
    // 768 bytes are 256 full groups, which gives 1024 characters without padding. That is far
    // beyond the 76 characters at which MIME encoders break lines.
    EXPECT_EQ(encoded.size(), all.size() / 3 * 4);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    // Every length round-trips, so every padding case is covered.
    for (size_t n = 0; n <= 64; ++n) {
        SCOPED_TRACE(n);
        std::span<const uint8_t> part(all.data(), n);
        auto back = base64Decode(base64Encode(part));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
    }
}

TEST(EncodingTest, Base64DecodeSkipsWhiteSpaceAndRefusesTheRest) {
    struct Case {
        std::string name, text;
        // No value means the text must be refused, while an empty string means it decodes to zero
        // bytes.
        std::optional<std::string> expected;
    };
    // White space is dropped before grouping, so " Z m9v\tYg= =\f\v" reads as "Zm9vYg==". In
    // "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte. Ignoring them
    // would give "f", the same as "Zg==", so refusing them keeps a single spelling for each byte
    // string. The NUL row passes its length because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"line breaks", "Zm9v\r\nYmFy\n", "foobar"},
        {"spaces and tabs everywhere", " Z m9v\tYg= =\f\v", "foob"},
        {"only white space", " \n\t", ""},
        {"character outside the alphabet", "Zm9v!", std::nullopt},
        {"URL-safe alphabet", "-_8=", std::nullopt},
        {"non-ASCII space", "Zm9v\xC2\xA0", std::nullopt},
        {"NUL byte", std::string("Zm9v\0", 5), std::nullopt},
        {"missing padding", "Zg", std::nullopt},
        {"short padding", "Zg=", std::nullopt},
        {"too much padding", "Zg===", std::nullopt},
        {"three pad characters", "Z===", std::nullopt},
        {"padding first", "=Zg=", std::nullopt},
        {"padding inside the last group", "Z=g=", std::nullopt},
        {"padding before more data", "Zg==Zm9v", std::nullopt},
        {"data after padding", "Zm8=a", std::nullopt},
        {"non-zero bits under the padding", "Zh==", std::nullopt},
        {"non-zero bits under one pad", "Zm9=", std::nullopt},
        {"single character", "Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = base64Decode(c.text);
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            EXPECT_EQ(*decoded, bytesOf(*c.expected));
        }
    }
}

struct LossyCase {
    // An input equal to its expected text is a valid one. The validity check relies on this, so an
    // invalid row must have a different expected text.
    std::string name, input, expected;
};

const std::vector<LossyCase>& lossyCases() {
    // The UTF-8 form of U+FFFD, the replacement character.
    static const std::string R = "\xEF\xBF\xBD";
    // The number of replacements is the point of the invalid rows. E2 82 could still begin a
    // character, so the pair gives one replacement, while E0 can't be followed by 80, so E0 80 AF
    // gives three. In the mixed row F1 80 80, E1 80 and C2 give one each before the "b". Literals
    // such as "\x82" "A" are split because a hex escape would otherwise swallow the letter.
    static const std::vector<LossyCase> cases = {
        {"ASCII", "plain text", "plain text"},
        {"empty", "", ""},
        {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two-byte form", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte form", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"valid four-byte form", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"truncated sequence at the end", "ok\xE2\x82", "ok" + R},
        {"truncated four-byte form at the end", "\xF0\x9F\x98", R},
        {"lead byte alone at the end", "x\xC3", "x" + R},
        {"truncated sequence before ASCII", "\xE2\x82" "A", R + "A"},
        {"overlong two-byte form", "\xC0\xAF", R + R},
        {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte form", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogate code point", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"lead byte F5", "\xF5\x80", R + R},
        {"stray continuation byte", "a\x80" "b", "a" + R + "b"},
        {"byte FF", "\xFF", R},
        {"valid after invalid", "\xC3\x28", R + "("},
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    return cases;
}

TEST(EncodingTest, Utf8DecodeLossyReplacesEachMaximalInvalidSubpart) {
    for (const auto& c : lossyCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::decodeLossy(c.input), c.expected);
        EXPECT_EQ(utf8::isValid(c.input), c.input == c.expected);
        EXPECT_TRUE(utf8::isValid(c.expected));
    }
}

// Decoding a stream as it arrives: every prefix of every input decodes, up to an unfinished sequence at
// its end, to the start of the whole input's decoding, and the rest decodes to the remainder.
TEST(EncodingTest, Utf8DecodeLossyPrefixStopsOnlyAtAnUnfinishedSequence) {
    for (const auto& c : lossyCases()) {
        SCOPED_TRACE(c.name);
        const std::span<const uint8_t> whole(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            SCOPED_TRACE(cut);
            // Text already in the output shows that the function appends and does not overwrite.
            std::string out = "kept|";
            const size_t n = utf8::decodeLossyPrefix(whole.first(cut), &out);
            ASSERT_LE(n, cut);
            // The longest sequence has four bytes, so at most three can be held back as
            // unfinished.
            EXPECT_LT(cut - n, 4u);
            // Decoding resumes at n, not at the cut. With F0 9F 98 80 cut after three bytes, n is
            // 0 and the whole character is decoded in the second step.
            EXPECT_EQ(out + utf8::decodeLossy(whole.subspan(n)), "kept|" + c.expected);
            // The same when the stream ends at the cut: the held-back bytes are then decoded as
            // final, and become a replacement.
            EXPECT_EQ(out + utf8::decodeLossy(whole.subspan(n, cut - n)), "kept|" + utf8::decodeLossy(whole.first(cut)));
        }
    }
    std::string out;
    // E2 82 may still be completed by a later byte, so only "ok" is consumed.
    EXPECT_EQ(utf8::decodeLossyPrefix(std::string_view("ok\xE2\x82"), &out), 2u);
    EXPECT_EQ(out, "ok");
    out.clear();
    // 28 can't continue E2, so waiting would not help: E2 is replaced, "(" is kept, and all four
    // bytes are consumed.
    EXPECT_EQ(utf8::decodeLossyPrefix(std::string_view("ok\xE2\x28"), &out), 4u);  // invalid, not unfinished
    EXPECT_EQ(out, "ok\xEF\xBF\xBD(");
}

}  // namespace
}  // namespace platform
