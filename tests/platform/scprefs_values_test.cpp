/*
 * Puts tables of good and bad text through the address and device name validators and compares the
 * answers, with no device or file involved.
 */
#include "platform/scprefs/NetworkDevices.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace {

namespace sc = platform::scprefs;

TEST(scprefsValues, CanonicalFormsAndRefusals) {
    struct Row {
        // The address must be the whole text: a leading blank, a prefix length, a scope or a
        // second line gives nullopt.
        std::string text;
        int family;
        std::optional<std::string> canonical;
    } rows[] = {
        {"192.0.2.1", 0, "192.0.2.1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 0, "2001:db8::1"},
        {"2001:db8::1", AF_INET, std::nullopt},
        {"192.0.2.1", AF_INET6, std::nullopt},
        {"8.8.8.8\nnameserver 1.2.3.4", 0, std::nullopt},
        {"-h", 0, std::nullopt},
        {"fe80::1%3", 0, std::nullopt},
        {"2001:db8::/64", 0, std::nullopt},
        {" 192.0.2.1", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(sc::canonicalIPAddress(row.text, row.family), row.canonical) << row.text;
    // The last name has 15 characters, the longest length accepted here.
    for (const char* name : {"eth0", "wlp2s0", "br-1.2_x", "abcdefghijklmno"}) EXPECT_TRUE(sc::isValidDeviceName(name)) << name;
    for (const char* name : {"", ".", "..", "../x", "a/b", "abcdefghijklmnop", "eth0 ", "a\nb"}) {
        EXPECT_FALSE(sc::isValidDeviceName(name)) << name;
    }
}

}  // namespace
