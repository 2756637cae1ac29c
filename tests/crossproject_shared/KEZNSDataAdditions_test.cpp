/*
 * Checks how pemOfType wraps bytes as Base64 text between a BEGIN and an END line. The layout test
 * builds data of chosen sizes, cuts the result at its line feeds, compares the line lengths and
 * decodes the joined Base64 back to the input. The remaining tests cover empty data and the labels
 * that are accepted or give no value.
 */
#include "crossproject_shared/KEZNSDataAdditions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.hpp"

namespace {

using KEZNSDataAdditions::pemOfType;

// The values wrap at 256: 11, 48, 85, and at index 7 270 becomes 14. As 37 is odd, 256 bytes pass
// before the pattern repeats, so misplaced pieces show up.
std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    return data;
}

// Returns one entry more than there are line feeds, so the tests can see whether the text ends
// with one.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    lines.push_back(text.substr(start));  // after the final line feed: empty
    return lines;
}

TEST(KEZNSDataAdditionsTest, PemLinesAreSixtyFourCharacters) {
    struct Case {
        size_t size;
        std::vector<size_t> lineLengths;  // of the Base64 lines between header and footer
    };
    // 1000 bytes make 334 groups of four characters, which fill 20 lines of 64 and leave 56.
    std::vector<size_t> thousand(20, 64);  // 1000 bytes: 1336 characters
    thousand.push_back(56);
    const std::vector<Case> cases = {
        {0, {0}},            // header, an empty line, footer
        {1, {4}},
        {48, {64}},
        {49, {64, 4}},
        {96, {64, 64}},
        {97, {64, 64, 4}},
        {1000, thousand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<uint8_t> data = bytes(c.size);
        std::optional<std::string> pem = pemOfType(data, "CERTIFICATE");
        ASSERT_TRUE(pem.has_value());

        std::vector<std::string> lines = splitLines(*pem);
        // The three extra entries are the header, the footer and the empty one after the last line
        // feed.
        ASSERT_EQ(lines.size(), c.lineLengths.size() + 3);
        EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
        EXPECT_EQ(lines[lines.size() - 2], "-----END CERTIFICATE-----");
        EXPECT_EQ(lines.back(), "");  // the text ends with one line feed

        std::string base64;
        std::vector<size_t> lengths;
        for (size_t i = 1; i + 2 < lines.size(); ++i) {
            lengths.push_back(lines[i].size());
            base64 += lines[i];
        }
        EXPECT_EQ(lengths, c.lineLengths);
        EXPECT_EQ(platform::base64Decode(base64), data);
    }
}

TEST(KEZNSDataAdditionsTest, EmptyDataGivesHeaderEmptyLineFooter) {
    EXPECT_EQ(pemOfType({}, "X509 CRL"), "-----BEGIN X509 CRL-----\n\n-----END X509 CRL-----\n");
}

// The label is copied into the header and footer, so a line break in it would add lines of its own
// to the text. The accepted lengths run from 1 to 64.
TEST(KEZNSDataAdditionsTest, LabelMustBeCapitalsDigitsAndBlanks) {
    struct Case {
        std::string label;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"CERTIFICATE", true},
        {"RSA PRIVATE KEY", true},
        {"X509 CRL", true},
        {std::string(64, 'A'), true},
        {"", false},
        {std::string(65, 'A'), false},
        {"X-----\nup /bin/sh", false},
        {"CERTIFICATE\n", false},
        {"CERT\rIFICATE", false},
        {"CERT\tIFICATE", false},
        {"certificate", false},
        {"NEW-CERTIFICATE", false},
        {std::string("CERT\0X", 6), false},
        {"CERTIFICAT\xC3\x89", false},
    };
    const std::vector<uint8_t> data = bytes(10);
    for (const Case& c : cases) {
        // PrintToString escapes control characters, which keeps the trace of such labels readable.
        SCOPED_TRACE(testing::PrintToString(c.label));
        std::optional<std::string> pem = pemOfType(data, c.label);
        EXPECT_EQ(pem.has_value(), c.accepted);
        if (pem) {
            EXPECT_TRUE(pem->starts_with("-----BEGIN " + c.label + "-----\n"));
        }
    }
}

}  // namespace
