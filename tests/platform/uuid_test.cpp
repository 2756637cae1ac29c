/*
 * Checks UUID parsing, formatting, ordering, hashing and random generation against fixed texts and
 * bit patterns. Parsing and printing are tested as a pair: accepted text in any letter case comes
 * back in upper case, and random values must survive the round trip.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/uuid.hpp"

namespace platform {
namespace {

TEST(UUIDTest, FromStringTable) {
    const std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    struct Case {
        std::string name, text;
        bool accepted;
    };
    // Most rejected texts break one rule while keeping 36 characters, so a length check alone
    // cannot pass them. The sign and the space are there because number parsers such as strtol
    // tolerate them.
    const std::vector<Case> cases = {
        {"upper case", upper, true},
        {"lower case", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
        {"mixed case", "e621E1f8-C36c-495A-93fc-0C247a3E6e5F", true},
        {"35 characters", upper.substr(0, 35), false},
        {"37 characters", upper + "0", false},
        {"hyphen moved", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", false},
        {"hyphen replaced", "E621E1F8_C36C-495A-93FC-0C247A3E6E5F", false},
        {"non-hex digit", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", false},
        {"sign inside", "E621E1F8-C36C-495A-+3FC-0C247A3E6E5F", false},
        {"space inside", "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ", false},
        {"no hyphens", "E621E1F8C36C495A93FC0C247A3E6E5F", false},
        {"braces", "{E621E1F8-C36C-495A-93FC-0C247A3E6E}", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto uuid = UUID::fromString(c.text);
        // Must stop the test on a mismatch.
        ASSERT_EQ(uuid.has_value(), c.accepted);
        if (uuid) {
            EXPECT_EQ(uuid->string(), upper);
        }
    }
}

TEST(UUIDTest, BytesOrderAndHash) {
    auto a = UUID::fromString("00000000-0000-0000-0000-0000000000FF");
    auto b = UUID::fromString("00000000-0000-0000-0000-000000000100");
    auto c = UUID::fromString("01000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->bytes()[15], 0xFF);
    EXPECT_EQ(c->bytes()[0], 0x01);
    // FF sits in byte 15 and the 1 of 0100 in byte 14, so this holds only if earlier bytes weigh
    // more.
    EXPECT_LT(*a, *b);
    EXPECT_LT(*b, *c);
    EXPECT_FALSE(*c < *a);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, *UUID::fromString("00000000-0000-0000-0000-0000000000ff"));
    EXPECT_EQ(std::hash<UUID>{}(*a), std::hash<UUID>{}(*UUID::fromString("00000000-0000-0000-0000-0000000000ff")));
    EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDTest, RandomValuesAreDistinctVersion4) {
    std::unordered_set<UUID> byHash;
    std::set<UUID> byOrder;
    for (int i = 0; i < 1000; ++i) {
        UUID uuid = UUID::random();
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);         // version 4
        EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);    // RFC 4122 variant
        const std::string text = uuid.string();
        // Six bytes give twelve digits and two hyphens precede this one, so index 14 is the high
        // digit of byte 6. Likewise index 19 belongs to byte 8, whose top bits 10 allow only 8, 9,
        // A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        EXPECT_EQ(UUID::fromString(text), uuid);
        byHash.insert(uuid);
        byOrder.insert(uuid);
    }
    // Both containers must keep all values, which exercises hash with equality and the ordering
    // separately.
    EXPECT_EQ(byHash.size(), 1000u);
    EXPECT_EQ(byOrder.size(), 1000u);
}

}  // namespace
}  // namespace platform
