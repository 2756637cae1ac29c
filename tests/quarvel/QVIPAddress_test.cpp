/*
 * Exercises QVIPAddress through its text form: most tests parse a string, apply one operation and
 * compare the outcome with a table row. The prefix is the thread through them, since it counts for
 * equality, containment and formatting but not for ordering, and is dropped when one is added to
 * an address. Tests that format with options also capture the console, because one flag
 * combination reports a line there. A randomized sweep at the end ties parsing, formatting,
 * equality and hashing together.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

#include "console_capture.hpp"
#include "quarvel/QVIPAddress.hpp"

namespace {

// Compared as a whole line, so a change of wording in the class fails the table test.
constexpr std::string_view kLegacyOnIPv6Line{"Disregarding flag QVIPAddressLegacyNetmask on IPv6 IP"};

using twk::test::ConsoleCapture;

// For texts the test expects to be valid. A bad one throws and fails the running test, so callers
// need no check of their own.
QVIPAddress parse(std::string_view text) {
    std::optional<QVIPAddress> address = QVIPAddress::addressWithString(text);
    if (!address.has_value()) throw std::runtime_error("not an address: " + std::string(text));
    return *address;
}

// Each row is parsed once, checked for family, size and prefix, then formatted with the row's
// options. Since parsing takes no options, a flag can change the text but not the parsed address.
TEST(QVIPAddressTest, ParseAndFormatTable) {
    constexpr std::optional<QVIPAddressFamily> kNone;
    constexpr auto v4 = QVIPAddressFamily::IPv4;
    constexpr auto v6 = QVIPAddressFamily::IPv6;
    constexpr std::optional<int> kNoPrefix;
    struct Case {
        std::optional<std::string> text;
        int32_t options;
        std::optional<QVIPAddressFamily> family;  // none: the text is not an address
        std::optional<int> prefix;
        std::string formatted;
        bool consoleLine = false;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1/24", 0, v4, 24, "10.0.0.1/24"},
        {"10.0.0.1/24", QVIPAddressSuppressNetmask, v4, 24, "10.0.0.1"},
        {"10.0.0.1/24", QVIPAddressLegacyNetmask, v4, 24, "10.0.0.1 255.255.255.0"},
        {"10.0.0.1", 0, v4, kNoPrefix, "10.0.0.1"},
        {"10.0.0.1", QVIPAddressForceNetmask, v4, kNoPrefix, "10.0.0.1/32"},
        {"10.0.0.1", QVIPAddressForceNetmask | QVIPAddressLegacyNetmask, v4, kNoPrefix, "10.0.0.1 255.255.255.255"},
        {"fe80::1/0", 0, v6, 0, "fe80::1/0"},
        {"fe80::1/x", 0, v6, kNoPrefix, "fe80::1"},
        {"2001:db8::1", QVIPAddressExpandIPv6, v6, kNoPrefix, "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"2001:db8::1/64", QVIPAddressExpandIPv6, v6, 64, "2001:0db8:0000:0000:0000:0000:0000:0001/64"},
        {"2001:db8::1/64", QVIPAddressExpandIPv6 | QVIPAddressSuppressNetmask, v6, 64,
         "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"::abcd:ef01:203", QVIPAddressExpandIPv6, v6, kNoPrefix, "0000:0000:0000:0000:0000:abcd:ef01:0203"},
        {"1.2.3.4/200", 0, v4, kNoPrefix, "1.2.3.4"},
        {"1.2.3.4/1/2", 0, kNone, kNoPrefix, ""},
        {"1.2.3", 0, kNone, kNoPrefix, ""},
        // The prefix text is read leniently.
        {"10.0.0.1/ 24", 0, v4, 24, "10.0.0.1/24"},
        {"10.0.0.1/24x", 0, v4, 24, "10.0.0.1/24"},
        {"10.0.0.1/+24", 0, v4, 24, "10.0.0.1/24"},
        {"10.0.0.1/-1", 0, v4, kNoPrefix, "10.0.0.1"},
        {"10.0.0.1/00", 0, v4, kNoPrefix, "10.0.0.1"},
        {"10.0.0.1/0", 0, v4, 0, "10.0.0.1/0"},
        {"10.0.0.1/", 0, v4, kNoPrefix, "10.0.0.1"},
        {"10.0.0.1/128", 0, v4, 128, "10.0.0.1/128"},
        {"10.0.0.1/129", 0, v4, kNoPrefix, "10.0.0.1"},
        {"fe80::1/128", 0, v6, 128, "fe80::1/128"},
        // Out of range, not wrapped into it (4294967320 is 24 modulo 2^32).
        {"10.0.0.1/4294967320", 0, v4, kNoPrefix, "10.0.0.1"},
        {"10.0.0.1/-4294967272", 0, v4, kNoPrefix, "10.0.0.1"},
        {"1.2.3.4/100", 0, v4, 100, "1.2.3.4/100"},
        // Texts the address conversion refuses.
        {"01.2.3.4", 0, kNone, kNoPrefix, ""},
        {"fe80::1%eth0", 0, kNone, kNoPrefix, ""},
        {" 10.0.0.1", 0, kNone, kNoPrefix, ""},
        {"", 0, kNone, kNoPrefix, ""},
        {"/24", 0, kNone, kNoPrefix, ""},
        {"10.0.0.\xc3\xa9", 0, kNone, kNoPrefix, ""},
        {std::string("10.0.0.1\0junk", 13), 0, kNone, kNoPrefix, ""},
        {std::nullopt, 0, kNone, kNoPrefix, ""},
        {"::ffff:1.2.3.4", 0, v6, kNoPrefix, "::ffff:1.2.3.4"},
        {"1.2.3.4", QVIPAddressExpandIPv6, v4, kNoPrefix, "1.2.3.4"},
        // Option 8 on IPv6 is reported and the slash form follows; without a shown prefix nothing is reported.
        {"fe80::1/64", QVIPAddressLegacyNetmask, v6, 64, "fe80::1/64", true},
        {"fe80::1", QVIPAddressLegacyNetmask | QVIPAddressForceNetmask, v6, kNoPrefix, "fe80::1/128", true},
        {"fe80::1/64", QVIPAddressLegacyNetmask | QVIPAddressSuppressNetmask, v6, 64, "fe80::1"},
        {"::1", QVIPAddressLegacyNetmask, v6, kNoPrefix, "::1"},
        {"::1", QVIPAddressForceNetmask, v6, kNoPrefix, "::1/128"},
        {"0.0.0.0/0", QVIPAddressLegacyNetmask, v4, 0, "0.0.0.0 0.0.0.0"},
        {"10.0.0.1/9", QVIPAddressLegacyNetmask, v4, 9, "10.0.0.1 255.128.0.0"},
        {"10.0.0.1/31", QVIPAddressLegacyNetmask, v4, 31, "10.0.0.1 255.255.255.254"},
    };
    for (const Case& c : cases) {
        // The debug format quotes the text and escapes unprintable bytes, which keeps the row with
        // an embedded NUL readable in a failure message.
        SCOPED_TRACE(fmt::format("{:?} options {}", c.text.value_or("<none>"), c.options));
        std::optional<QVIPAddress> address = QVIPAddress::addressWithString(c.text);
        // Has to stop the test on a mismatch: the lines below dereference both optionals.
        ASSERT_EQ(address.has_value(), c.family.has_value());
        if (!address.has_value()) continue;
        EXPECT_EQ(address->family(), *c.family);
        EXPECT_EQ(address->isIPv4(), *c.family == v4);
        EXPECT_EQ(address->isIPv6(), *c.family == v6);
        EXPECT_EQ(address->data().size(), *c.family == v4 ? 4u : 16u);
        EXPECT_EQ(address->hasNetmask(), c.prefix.has_value());
        if (c.prefix.has_value()) {
            EXPECT_EQ(address->netmask(), *c.prefix);
        }

        // Opened after parsing and anew for each row, so the lines compared below come from
        // formatting this one address.
        ConsoleCapture console;
        EXPECT_EQ(address->stringValueWithOptions(c.options), c.formatted);
        // Stays empty unless the row asks for the line, so an unexpected report fails as well as a
        // missing one.
        std::vector<std::string> expected;
        if (c.consoleLine) expected.emplace_back(kLegacyOnIPv6Line);
        EXPECT_EQ(console.lines(), expected);
    }
}

// Asking to force and to suppress the netmask at once is an error whether or not the address has a
// prefix, in both families, and whatever other flags are set.
TEST(QVIPAddressTest, BothNetmaskFlagsThrowWithReason) {
    const std::string reason =
        "[QVIPAddress stringValueWithOptions:] contained flags for both QVIPAddressForceNetmask and "
        "QVIPAddressSuppressNetmask";
    for (std::string_view text : {"10.0.0.1/24", "10.0.0.1", "fe80::1/64", "::1"}) {
        // The value 3 holds the two conflicting flags; 15 adds both of the others to them.
        for (int32_t options : {3, 3 | QVIPAddressExpandIPv6, 3 | QVIPAddressLegacyNetmask, 15}) {
            SCOPED_TRACE(fmt::format("{} options {}", text, options));
            ConsoleCapture console;
            // A parse failure in here would be a runtime_error, which the handler below does not
            // catch, so it cannot pass for the expected exception.
            try {
                (void)parse(text).stringValueWithOptions(options);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), reason);
            }
            EXPECT_TRUE(console.lines().empty());
        }
    }
}

TEST(QVIPAddressTest, Containment) {
    struct Case {
        std::string container, candidate;
        bool contained;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", "10.200.1.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", false},
        {"0.0.0.0/0", "::", false},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"::/0", "10.0.0.1", false},
        {"::/0", "::", true},
        {"::/0", "2001:db8::1", true},
        {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fe80::1/0", "2001:db8::1", true},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8::1/127", "2001:db8::", true},
        {"2001:db8::1/127", "2001:db8::2", false},
        {"10.0.0.0/31", "10.0.0.1", true},
        {"10.0.0.0/31", "10.0.0.2", false},
        {"10.0.0.0/23", "10.0.1.255", true},
        {"10.0.0.0/23", "10.0.2.0", false},
        // Without a prefix every bit counts; the candidate's own prefix is ignored.
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"10.0.0.0/24", "10.0.0.7/8", true},
        {"2001:db8::1", "2001:db8::1/64", true},
        {"2001:db8::1", "2001:db8::2", false},
        // An IPv4 prefix over 32 is a full mask.
        {"1.2.3.4/100", "1.2.3.4", true},
        {"1.2.3.4/100", "1.2.3.5", false},
        {"1.2.3.4/100", "1.2.3.0", false},
        {"1.2.3.4/100", "129.2.3.4", false},
        {"1.2.3.4/33", "1.2.3.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container + " contains " + c.candidate);
        EXPECT_EQ(parse(c.container).containsAddress(parse(c.candidate)), c.contained);
    }
    // The oversized prefix is cut to 32 bits only where a mask is built from it. The stored number
    // stays 100 and is what the slash form shows.
    EXPECT_EQ(parse("1.2.3.4/100").stringValueWithOptions(QVIPAddressLegacyNetmask), "1.2.3.4 255.255.255.255");
    EXPECT_EQ(parse("1.2.3.4/100").stringValue(), "1.2.3.4/100");
}

TEST(QVIPAddressTest, AddingOne) {
    struct Case {
        std::string text;
        std::optional<std::string> next;
    };
    // In the last row the low 48 bits are all ones, so the carry runs through the mapped marker
    // ffff into the group before it and the result is no longer a mapped address.
    const std::vector<Case> cases = {
        {"255.255.255.255", std::nullopt},
        {"255.255.255.255/8", std::nullopt},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::nullopt},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/64", std::nullopt},
        {"10.0.0.255/24", "10.0.1.0"},
        {"10.255.255.255", "11.0.0.0"},
        {"0.0.0.0", "0.0.0.1"},
        {"127.255.255.255", "128.0.0.0"},
        {"::", "::1"},
        {"2001:db8::ff", "2001:db8::100"},
        {"2001:db8::ffff:ffff", "2001:db8::1:0:0"},
        {"2001:db8::1/64", "2001:db8::2"},
        {"fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff::"},
        {"::ffff:255.255.255.255", "::1:0:0:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QVIPAddress address = parse(c.text);
        std::optional<QVIPAddress> next = address.addressByAddingOne();
        ASSERT_EQ(next.has_value(), c.next.has_value());
        if (!next.has_value()) continue;
        EXPECT_EQ(next->stringValue(), *c.next);
        // The successor carries no prefix, even when the source had one.
        EXPECT_FALSE(next->hasNetmask());
        EXPECT_EQ(next->family(), address.family());
        // Ties the step to the ordering: the successor must sort directly above its source,
        // including across a carry.
        EXPECT_EQ(next->compare(address), 1);
        EXPECT_EQ(address.stringValue(), c.text);  // the source is unchanged
    }
}

TEST(QVIPAddressTest, CompareOrder) {
    // Each pair in ascending order.
    const std::vector<std::pair<std::string, std::string>> ascending = {
        {"10.0.0.1", "10.0.0.2"},
        {"9.255.255.255", "10.0.0.0"},
        {"1.0.0.2", "2.0.0.1"},    // network order, not the stored word
        {"127.0.0.1", "128.0.0.0"},  // unsigned
        {"0.0.0.0", "255.255.255.255"},
        {"2001:db8::1", "2001:db8::2"},
        {"::ffff", "1::"},
        {"7fff::", "8000::"},
        {"2001:db8::ff", "2001:db8::100"},
        {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // Every IPv4 address before every IPv6 address.
        {"255.255.255.255", "::"},
        {"1.2.3.4", "::ffff:1.2.3.4"},
    };
    for (const auto& [lower, higher] : ascending) {
        SCOPED_TRACE(lower + " < " + higher);
        // The result is exactly -1, 0 or 1, not just a sign, and swapping the operands negates it.
        EXPECT_EQ(parse(lower).compare(parse(higher)), -1);
        EXPECT_EQ(parse(higher).compare(parse(lower)), 1);
        EXPECT_EQ(parse(lower).compare(parse(lower)), 0);
    }
    // The prefix takes no part in the order.
    EXPECT_EQ(parse("10.0.0.1/8").compare(parse("10.0.0.1/24")), 0);
    EXPECT_EQ(parse("fe80::1/64").compare(parse("fe80::1")), 0);

    std::vector<QVIPAddress> mixed = {parse("::1"), parse("10.0.0.2"), parse("fe80::1"), parse("1.2.3.4"),
                                      parse("::"), parse("200.0.0.1")};
    // Sorting needs a strict order, so equal addresses must give false; hence the test for below
    // zero.
    std::sort(mixed.begin(), mixed.end(), [](const QVIPAddress& a, const QVIPAddress& b) { return a.compare(b) < 0; });
    std::vector<std::string> sorted;
    for (const QVIPAddress& address : mixed) sorted.push_back(address.stringValue());
    EXPECT_EQ(sorted, (std::vector<std::string>{"1.2.3.4", "10.0.0.2", "200.0.0.1", "::", "::1", "fe80::1"}));
}

TEST(QVIPAddressTest, Equality) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // No prefix and a prefix of 0 are different states. "fe80::1/200" equals "fe80::1" because
    // parsing already dropped the out-of-range prefix, and different spellings of one IPv6 address
    // give the same value.
    const std::vector<Case> cases = {
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1/24", "10.0.0.1/24", true},
        {"10.0.0.1/24", "10.0.0.1/25", false},
        {"10.0.0.1/24", "10.0.0.1", false},
        {"10.0.0.1/0", "10.0.0.1", false},
        {"10.0.0.1", "10.0.0.2", false},
        {"1.2.3.4", "::ffff:1.2.3.4", false},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"2001:db8::1/64", "2001:0db8:0000:0000:0000:0000:0000:0001/64", true},
        {"fe80::1/200", "fe80::1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " == " + c.b);
        EXPECT_EQ(parse(c.a) == parse(c.b), c.equal);
        EXPECT_EQ(parse(c.b) == parse(c.a), c.equal);
        // Hashes are compared for equal pairs only, since unequal addresses may collide.
        if (c.equal) {
            EXPECT_EQ(std::hash<QVIPAddress>{}(parse(c.a)), std::hash<QVIPAddress>{}(parse(c.b)));
        }
    }
}

// Covers the ways to obtain an address other than parsing, and the ways out again: raw bytes, the
// native socket structures, copies, formatting and the archive value.
TEST(QVIPAddressTest, ConstructorsCopiesAndArchive) {
    const uint8_t four[4] = {10, 0, 0, 1};
    QVIPAddressIPv4 fromBytes(four);
    EXPECT_EQ(fromBytes, parse("10.0.0.1"));
    EXPECT_FALSE(fromBytes.hasNetmask());
    EXPECT_EQ(fromBytes.data(), (platform::Bytes{10, 0, 0, 1}));
    in_addr native4 = fromBytes.nativeAddress4();
    EXPECT_EQ(ntohl(native4.s_addr), 0x0a000001u);
    EXPECT_EQ(QVIPAddressIPv4(native4), fromBytes);

    const uint8_t sixteen[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
    QVIPAddressIPv6 fromBytes6(sixteen);
    EXPECT_EQ(fromBytes6, parse("2001:db8::5"));
    EXPECT_EQ(fromBytes6.data(), platform::Bytes(std::begin(sixteen), std::end(sixteen)));
    EXPECT_EQ(QVIPAddressIPv6(in6addr_loopback), parse("::1"));
    EXPECT_EQ(QVIPAddressIPv6(fromBytes6.nativeAddress6()), fromBytes6);

    // Slicing into the value type keeps everything; the prefix can be set and removed on a made address.
    QVIPAddress sliced = QVIPAddressIPv6(in6addr_loopback);
    // The prefix is part of the value, so setting it changes both equality and text, and an empty
    // optional takes it away again.
    sliced.setNetmask(64);
    EXPECT_EQ(sliced, parse("::1/64"));
    EXPECT_EQ(sliced.stringValue(), "::1/64");
    sliced.setNetmask(std::nullopt);
    EXPECT_EQ(sliced, parse("::1"));

    const QVIPAddress original = parse("fe80::1/64");
    QVIPAddress copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.stringValue(), "fe80::1/64");
    EXPECT_EQ(fmt::format("{}", original), "fe80::1/64");
    // An empty optional can be formatted directly and prints a placeholder.
    EXPECT_EQ(fmt::format("{}", std::optional<QVIPAddress>{}), "(null)");
    EXPECT_EQ(original.description(), "fe80::1/64");

    // The archive is the slash text under a single key, so it must keep what that text can tell
    // apart: a prefix of 0 from none, and an IPv4 prefix of 100 from one of 32.
    for (std::string_view text : {"fe80::1/64", "10.0.0.1/0", "10.0.0.1", "1.2.3.4/100", "::ffff:1.2.3.4/96"}) {
        SCOPED_TRACE(text);
        platform::Value archived = parse(text).archiveValue();
        EXPECT_EQ(archived, (platform::Value{{"stringValue", std::string(text)}}));
        EXPECT_EQ(QVIPAddress::fromArchiveValue(archived), parse(text));
    }
    // Wrong shape, wrong type and unparsable text all give an empty result rather than an
    // exception. A bare address string is refused too, because the key is required.
    for (const platform::Value& bad : {platform::Value::object(), platform::Value{{"stringValue", 5}},
                                       platform::Value{{"stringValue", "junk"}}, platform::Value("10.0.0.1"),
                                       platform::Value(), platform::Value::array({"stringValue", "10.0.0.1"})}) {
        SCOPED_TRACE(platform::json::dump(bad));
        EXPECT_FALSE(QVIPAddress::fromArchiveValue(bad).has_value());
    }
}

// Generates addresses and checks that the compressed text and the expanded text both parse back to
// an equal value with an equal hash.
TEST(QVIPAddressTest, RoundTripSweep) {
    // The seed differs from run to run; the trace prints it on failure so the same sequence can be
    // replayed.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    // Yields 0 to n - 1. The argument must not be 0, as n - 1 would wrap to the largest 32-bit
    // value.
    auto below = [&random](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };

    for (int i = 0; i < 10000; ++i) {
        std::optional<QVIPAddress> made;
        if (below(2) == 0) {
            uint8_t bytes[4];
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(below(256));
            made = QVIPAddressIPv4(bytes);
        } else {
            // Zero groups and mapped forms often, so the compressed and mixed texts are exercised.
            uint8_t bytes[16] = {};
            for (size_t group = 0; group < 8; ++group) {
                if (below(2) == 0) continue;
                // A zero high byte gives groups such as 00ab, whose leading zeros are dropped in
                // the short text and restored in the expanded one.
                bytes[2 * group] = static_cast<uint8_t>(below(3) == 0 ? 0 : below(256));
                bytes[2 * group + 1] = static_cast<uint8_t>(below(256));
            }
            // About one address in ten gets the mapped prefix ::ffff:0:0/96; the last four bytes
            // keep their random values.
            if (below(10) == 0) {
                std::fill(bytes, bytes + 10, 0);
                bytes[10] = bytes[11] = 0xff;
            }
            made = QVIPAddressIPv6(bytes);
        }
        // The range 0 to 128 is used for IPv4 as well, so prefixes above 32 have to survive the
        // round trip too.
        if (below(2) == 0) made->setNetmask(static_cast<uint8_t>(below(129)));

        const std::string text = made->stringValue();
        SCOPED_TRACE(text);
        std::optional<QVIPAddress> parsed = QVIPAddress::addressWithString(text);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(*parsed, *made);
        ASSERT_EQ(std::hash<QVIPAddress>{}(*parsed), std::hash<QVIPAddress>{}(*made));

        std::optional<std::string> expanded = made->stringValueWithOptions(QVIPAddressExpandIPv6);
        ASSERT_TRUE(expanded.has_value());
        if (made->isIPv6()) {
            // Eight groups of four digits and seven colons make 39 characters. Without a slash,
            // find returns npos and substr takes the whole text.
            ASSERT_EQ(expanded->substr(0, expanded->find('/')).size(), 39u);
        }
        // For a mapped address this differs from the short text: the last 32 bits appear as two
        // hexadecimal groups instead of dotted numbers.
        std::optional<QVIPAddress> parsedExpanded = QVIPAddress::addressWithString(*expanded);
        ASSERT_TRUE(parsedExpanded.has_value()) << *expanded;
        ASSERT_EQ(*parsedExpanded, *made) << *expanded;
        ASSERT_EQ(std::hash<QVIPAddress>{}(*parsedExpanded), std::hash<QVIPAddress>{}(*made));
    }
}

}  // namespace
