/*
 * Exercises the string helpers of NSString_KDAdditions: suffix and prefix checks, validators,
 * encoders, formatters, password and card classification, file name numbering and the udid derived
 * from the machine id. The tests are mostly tables of rows walked in a loop, where SCOPED_TRACE
 * names the row so that a failure can be traced to its input. The udid tests run in a fixture that
 * first points the path lookup at a temporary root and only then writes a machine-id file there.
 * They also capture the console, since falling back to a random UUID has to be announced on it.
 */
#include "quarvel/NSString_KDAdditions.hpp"

#include "console_capture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/uuid.hpp"

namespace {

namespace S = NSString_KDAdditions;
namespace paths = platform::paths;
namespace stdfs = std::filesystem;

using twk::test::ConsoleCapture;

TEST(NSString_KDAdditionsTest, EndsAndBeginsWithString) {
    struct Case {
        std::string self, argument;
        bool ends, begins;
    };
    // The last row passes explicit lengths because a plain literal would end at the zero byte and
    // turn "a\0b" into "a". It shows that the comparison runs over the whole string and does not
    // stop at a zero byte.
    const std::vector<Case> cases = {
        {"Tarnwick", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
        {"Tarnwick", "wick", true, false},
        {"Tarnwick", "Tarn", false, true},
        {"Tarnwick", "Tarnwick", true, true},
        {"wick", "Tarnwick", false, false},   // longer than the receiver
        {"Tarnwick", "WICK", false, false},   // bytes, case kept
        {"Zürich", "rich", true, false},
        {"Zürich", "Zü", false, true},
        {std::string("a\0b", 3), std::string("\0b", 2), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.self + " / " + c.argument);
        EXPECT_EQ(S::endsWithString(c.self, c.argument), c.ends);
        EXPECT_EQ(S::beginsWithString(c.self, c.argument), c.begins);
    }
}

// Shared by the email and IP address tables, whose validators both map one text to yes or no.
struct ValidatorCase {
    std::string text;
    bool valid;
};

TEST(NSString_KDAdditionsTest, IsValidEmail) {
    const std::vector<ValidatorCase> cases = {
        {"a@b.co", true},
        {"a@@b.co", true},  // the first "@" belongs to the prefix
        {"first.last+tag@mail.example.com", true},
        {"a b@x.org", true},
        {"ü@b.co", true},
        {"a@b-c.d-e.com", true},
        {"a@1.2.3.com", true},
        {"a@--.co", true},
        {"a\t@b.co", true},
        {"a@B.CO", true},
        {"a@b.c", false},
        {"a@b", false},
        {"@b.co", false},
        {"", false},
        {"a\n@b.co", false},
        {"a\r@b.co", false},
        {"a\v@b.co", false},
        {"a\f@b.co", false},
        {"a\xC2\x85@b.co", false},   // U+0085
        {"a\xE2\x80\xA8@b.co", false},  // U+2028
        {"a\xE2\x80\xA9@b.co", false},  // U+2029
        {"a@b.co\n", false},
        {"a@b..co", false},
        {"a@.b.co", false},
        {"a@b.c0", false},
        {"a@b_c.com", false},
        {"a@b.co.", false},
        {"a@b.cö", false},
        {"a@b.co@", false},
        {"a@b c.com", false},
        {"a@.co", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S::isValidEmail(c.text), c.valid);
    }
}

TEST(NSString_KDAdditionsTest, IsValidIPAddress) {
    // Four decimal parts from 0 to 255 are accepted, written without leading zeros, signs or
    // surrounding spaces. The leading zero rows matter because some parsers read "01" as octal.
    const std::vector<ValidatorCase> cases = {
        {"0.0.0.0", true},
        {"1.2.3.4", true},
        {"10.0.0.1", true},
        {"199.249.200.1", true},
        {"255.255.255.255", true},
        {"01.2.3.4", false},
        {"1.2.3.00", false},
        {"256.1.1.1", false},
        {"1.2.3.260", false},
        {"300.1.1.1", false},
        {"1.2.3.1000", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.3.", false},
        {".1.2.3", false},
        {"1..2.3", false},
        {"1.2.3.4 ", false},
        {" 1.2.3.4", false},
        {"+1.2.3.4", false},
        {"a.b.c.d", false},
        {"", false},
        {"::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S::isValidIPAddress(c.text), c.valid);
    }
}

// Inputs of about 200,000 characters guard against a matcher that recurses once per character or
// retries every split: it could exhaust the stack or run for very long. The results still have to
// be right, so accepted and rejected texts are mixed. The single label of 200,000 letters passing
// as a hostname also shows that no label length limit is applied.
TEST(NSString_KDAdditionsTest, ValidatorsTakeVeryLongInput) {
    const size_t n = 200000;
    const std::string letters(n, 'a');
    // Grows by two characters up to exactly 200,000, so the text ends in a dot; adding one "a"
    // below completes the last label and flips the hostname result.
    std::string labels;
    while (labels.size() < n - 1) labels += "a.";
    const std::string email = std::string(n - 5, 'x') + "@b.co";
    std::string longDomain = "x@";
    while (longDomain.size() < n - 3) longDomain += "b.";
    longDomain += "com";

    EXPECT_FALSE(S::isValidEmail(letters));
    EXPECT_TRUE(S::isValidEmail(email));
    EXPECT_TRUE(S::isValidEmail(longDomain));
    EXPECT_FALSE(S::isValidEmail(longDomain + "."));
    EXPECT_TRUE(S::isValidHostname(letters));
    EXPECT_FALSE(S::isValidHostname(labels));  // trailing dot
    EXPECT_TRUE(S::isValidHostname(labels + "a"));
    EXPECT_FALSE(S::isValidIPAddress(letters));
    EXPECT_FALSE(S::isValidIPAddress(labels));
    EXPECT_FALSE(S::isValidIPAddress(std::string(n, '1')));
}

TEST(NSString_KDAdditionsTest, UrlEncode) {
    // Letters and digits stay and other characters become one %XX per UTF-8 byte, with upper-case
    // digits. Even "-", ".", "_" and "~", which URLs may carry as they are, get encoded. The
    // literal "a\xFF" "b" is split because a hex escape would otherwise swallow the "b" as a
    // further digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b/é", "a%20b%2Fé"},
        {"100%", "100%25"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},  // emoji: not a letter
        {"", ""},
        {"abcXYZ019", "abcXYZ019"},
        {"-._~?&=+", "%2D%2E%5F%7E%3F%26%3D%2B"},
        {"Zürich日本", "Zürich日本"},   // letters of every script stay
        {"a\xFF" "b", "a%FFb"},          // not UTF-8: the byte encoded
        {"\n", "%0A"},
    };
    for (const auto& [text, encoded] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::urlEncode(text), encoded);
    }
}

TEST(NSString_KDAdditionsTest, StringWithBytes) {
    // An exact multiple of the unit prints without decimals, anything else with one: 1024 gives "1
    // KB" but 1025 gives "1.0 KB". The unit is chosen before rounding, so 1048575 bytes, or
    // 1023.999 KB, read "1024.0 KB" and not "1 MB". MB is the largest unit, hence 5120 MB for 5 ×
    // 2^30 bytes. The last row expects 2^44 although the exact quotient lies just below it.
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0 bytes"},
        {512, "512 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1025, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1 MB"},
        {1572864, "1.5 MB"},
        {uint64_t{5} << 30, "5120 MB"},
        {UINT64_MAX, "17592186044416 MB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(S::stringWithBytes(bytes), text);
    }
}

TEST(NSString_KDAdditionsTest, BoolValuePG) {
    // Leading white space, then at most one sign, then zeros are skipped, and the next character
    // decides: t or y in either case, or a digit from 1 to 9, means true. So "00t" is true, while
    // "+-1" is false because the second sign is the deciding character.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"t", true},   {"f", false},     {"T", true},       {"F", false},     {"YES", true},
        {"yes", true}, {"NO", false},    {"true", true},    {"false", false}, {"0", false},
        {"1", true},   {" 7", true},     {"\t y", true},    {"", false},      {"-0", false},
        {"+0001", true}, {"-9", true},   {"000", false},    {"00t", true},    {"+-1", false},
        {"\xC2\xA0" "7", true},  // no-break space is white space
        {"x1", false},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::boolValuePG(text), value);
    }
}

TEST(NSString_KDAdditionsTest, ChopIPV6String) {
    // A line feed goes in only when the text has more than 21 characters and more than 5 parts. It
    // follows the first half of the parts, rounded down, and the colon before it stays: 8 parts
    // split 4 and 4, 7 parts split 3 and 4.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "2001:0db8:85a3:0000:\n0000:8a2e:0370:7334"},
        {"2001:db8:0:0:0:ff00:42", "2001:db8:0:\n0:0:ff00:42"},      // 7 parts: 3 before the break
        {"2001:db8::8a2e:370:7334", "2001:db8::\n8a2e:370:7334"},   // an empty part counts
        {"1:2:3:4:5:6:7:89abcde", "1:2:3:4:5:6:7:89abcde"},          // 21 characters: kept
        {"aaaaaa:bbbbbb:cccccc:dddddd:eeeeee", "aaaaaa:bbbbbb:cccccc:dddddd:eeeeee"},  // 5 parts: kept
        {"fe80::1", "fe80::1"},
        {"", ""},
        // 17 characters (29 bytes): counted in characters, so kept.
        {"éé:éé:éé:éé:éé:éé", "éé:éé:éé:éé:éé:éé"},
    };
    for (const auto& [text, chopped] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::chopIPV6String(text), chopped);
    }
}

TEST(NSString_KDAdditionsTest, PasswordStrength) {
    EXPECT_EQ(S::passwordStrength(""), 0u);
    // These comparisons fix only the ordering of strengths, not their values, so they can survive
    // a change of weights that would break the worked numbers below.
    EXPECT_LT(S::passwordStrength("aaaa"), S::passwordStrength("a1B!"));
    EXPECT_LT(S::passwordStrength("abababab"), S::passwordStrength("abcdefgh"));  // repeated steps weigh less
    EXPECT_LT(S::passwordStrength("abcd"), S::passwordStrength("abcd!"));
    // Hand-worked: weighted length × log2(pool), rounded up.
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"a", 5},                  // 1 × log2 26
        {"ab", 10},                // 2 × 4.70
        {"aaaa", 9},               // (1 + 1/2 + 1/6 + 1/12) × 4.70
        {" ", 4},                  // pool 16
        {"é", 7},                  // pool 112
        {"\xF0\x9F\x98\x80", 14},  // two UTF-16 units: 2 × log2 112
    };
    // Rounding up is visible in the rows: 1.75 × 4.70 is 8.23 and gives 9, while the exact 4.0 of
    // the single space stays 4.
    for (const auto& [text, bits] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::passwordStrength(text), bits);
    }
}

TEST(NSString_KDAdditionsTest, CardTypeForAccountNumber) {
    // The result is a small code chosen by leading digits and length, with 0 for no match.
    // Boundaries are probed from both sides: 622126 is accepted but 622125 is not, and 55 is
    // accepted but 56 is not. "visa" trims down to nothing and so gives 0.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"6011000000000004", 3},
        {"6221260000000000", 3},
        {"6500000000000002", 3},
        {"201400000000009", 4},
        {"214900000000001", 4},
        {"3530111333300000", 5},
        {"3088000000000009", 5},
        {"378282246310005", 1},
        {"341111111111111", 1},
        {"30569309025904", 2},
        {"38520000023237", 2},
        {"5555555555554444", 6},
        {"5105105105105100", 6},
        {"4111111111111111", 7},
        {"4222222222222", 7},
        {" 4111111111111111\n", 7},  // non-digits trimmed from both ends
        {"x378282246310005-", 1},
        {"4111 1111 1111 1111", 0},  // inner ones stay: 19 characters
        {"5655555555554444", 0},
        {"6221250000000000", 0},
        {"1234", 0},
        {"", 0},
        {"visa", 0},
    };
    for (const auto& [number, type] : cases) {
        SCOPED_TRACE(number);
        EXPECT_EQ(S::cardTypeForAccountNumber(number), type);
    }
}

TEST(NSString_KDAdditionsTest, StringByAppendingSequenceNumberRelativeToFilenames) {
    struct Case {
        std::string self;
        std::vector<std::string> names;
        std::optional<std::string> result;
    };
    // The bare name wins if it is free, even when numbered ones exist; otherwise the lowest free
    // number is appended, so gaps are filled. Names are compared without regard to case, in
    // non-ASCII letters too, while the result keeps the receiver's own spelling.
    const std::vector<Case> cases = {
        {"Server", {"server", "Server 1"}, "Server 2"},
        {"Server", {}, "Server"},
        {"Server", {"Server 1"}, "Server"},
        {"Server", {"SERVER", "server 1", "sErVeR 2"}, "Server 3"},
        {"Zürich", {"zürich"}, "Zürich 1"},
        {"ZÜRICH", {"zürich", "Zürich 1"}, "ZÜRICH 2"},
        {"Server", {"Server", "Server 2"}, "Server 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.self);
        EXPECT_EQ(S::stringByAppendingSequenceNumberRelativeToFilenames(c.self, c.names), c.result);
    }

    // Index i holds "Server i" and index 0 the bare name, so the vector has 10,000 entries. With 1
    // to 9999 all taken there is no result, and freeing the last one yields it again: 9999 is the
    // highest number tried.
    std::vector<std::string> taken{"Server"};
    for (int i = 1; i <= 9999; ++i) taken.push_back("Server " + std::to_string(i));
    EXPECT_EQ(S::stringByAppendingSequenceNumberRelativeToFilenames("Server", taken), std::nullopt);
    taken.erase(taken.begin() + 9999);  // "Server 9999"
    EXPECT_EQ(S::stringByAppendingSequenceNumberRelativeToFilenames("Server", taken), "Server 9999");
}

TEST(NSString_KDAdditionsTest, LowercaseStringLowersEveryScript) {
    // Malformed bytes pass through unchanged and do not stop the work: the "B" after the stray
    // 0xFF is still lowered.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ZÜRICH", "zürich"},
        {"ΑΒΓ", "αβγ"},
        {"ДОМ", "дом"},
        {"abc123", "abc123"},
        {"A\xFF" "B", "a\xFF" "b"},  // invalid byte kept
        {"\xC3", "\xC3"},            // truncated sequence kept
    };
    for (const auto& [text, lowered] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(S::detail::lowercaseString(text), lowered);
    }
}

// A private system root holding etc/machine-id.
class NSString_KDAdditionsUdidTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place with the name it picked, so it needs
        // the string's own writable buffer, and the result is read back from the same variable.
        std::string templ = (stdfs::temp_directory_path() / "udid-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        stdfs::create_directories(root_ / "etc");
        // Starts from the roots in force and replaces only the system root, so the other roots
        // keep their values.
        paths::Roots roots = paths::currentRoots();
        roots.systemRoot = root_;
        scope_.emplace(roots);
        // Confirms the redirection before anything is written. A fatal failure here keeps the test
        // body from running, so writeMachineId cannot reach the real machine-id file.
        ASSERT_EQ(paths::machineIdFile(), root_ / "etc/machine-id");
    }
    // The root override ends first, so the path lookup no longer points at the directory when it
    // is removed. The error_code overload keeps a failed cleanup from throwing.
    void TearDown() override {
        scope_.reset();
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }
    // A failed ASSERT leaves only this helper; the calling test continues with whatever file is
    // there.
    void writeMachineId(std::string_view text) {
        ASSERT_TRUE(platform::fs::writeFileAtomically(paths::machineIdFile(), text, 0444));
    }

    stdfs::path root_;
    // Optional because it can be built only once the directory exists, and has to end before that
    // directory goes.
    std::optional<paths::ScopedRoots> scope_;
};

TEST_F(NSString_KDAdditionsUdidTest, DerivedFromMachineId) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    writeMachineId(id + "\n");
    ConsoleCapture console;
    const std::string first = S::udid();
    const std::string second = S::udid();
    EXPECT_EQ(first, second);
    // HMAC-SHA256 keyed by the id's 16 bytes over "com.dovrekzo.Tarnwick", version and variant set.
    EXPECT_EQ(first, "F5E9553E-5B8D-4037-8B3B-B3990DA17ED9");
    ASSERT_TRUE(platform::UUID::fromString(first).has_value());
    // Position 14 is the first digit of the third group, which holds the UUID version. Position 19
    // opens the fourth group, where the variant bits 10xx leave only 8, 9, A or B.
    EXPECT_EQ(first[14], '4');
    EXPECT_NE(std::string("89AB").find(first[19]), std::string::npos);
    EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](char c) { return std::islower(c); }));

    // Brings the udid into the id's own form, lower-case hex without dashes, so that the searches
    // below can find a leaked piece of the machine id. The id repeats after 16 digits, so its two
    // 8-digit pieces cover all of it.
    std::string hex = first;
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return std::tolower(c); });
    EXPECT_EQ(hex.find(id.substr(0, 8)), std::string::npos);
    EXPECT_EQ(hex.find(id.substr(8, 8)), std::string::npos);

    writeMachineId("fedcba9876543210fedcba9876543210");  // no line feed, also accepted
    // The file has changed within the same process, so this call must read it again and not return
    // a remembered value.
    const std::string other = S::udid();
    EXPECT_NE(other, first);
    EXPECT_EQ(other, "1E9AB470-63DB-4C04-9F4D-69F3B6054198");
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(NSString_KDAdditionsUdidTest, FallsBackToRandomUUIDs) {
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // none: no file
    };
    // Only 32 hex digits with at most one line feed count as a machine id; the dashed UUID form is
    // refused as well.
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"31 digits", "0123456789abcdef0123456789abcde\n"},
        {"33 digits", "0123456789abcdef0123456789abcdef0\n"},
        {"not hex", "0123456789abcdef0123456789abcdeg\n"},
        {"two line feeds", "0123456789abcdef0123456789abcdef\n\n"},
        {"uuid form", "01234567-89ab-cdef-0123-456789abcdef\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears the previous row's file, so the "missing" row really has none and no row inherits
        // old contents.
        stdfs::remove(paths::machineIdFile(), ec);
        if (c.contents) writeMachineId(*c.contents);
        ConsoleCapture console;
        const std::string first = S::udid();
        const std::string second = S::udid();
        // Fallback values are drawn anew on each call and not kept, so a caller that needs a
        // stable identifier cannot rely on them.
        EXPECT_NE(first, second);
        const auto uuid = platform::UUID::fromString(first);
        ASSERT_TRUE(uuid.has_value());
        EXPECT_EQ(uuid->string(), first);  // upper case
        const std::string line = "Mac serial number unavailable. Falling back to uuid for udid.";
        // Two calls, two lines: the message is repeated on every fallback, not printed once per
        // process.
        EXPECT_EQ(console.lines(), (std::vector<std::string>{line, line}));
    }
}

}  // namespace
