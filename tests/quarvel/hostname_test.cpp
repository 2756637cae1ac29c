// The one host grammar, beside the text grammar built on its label rule.
#include "platform/hostname.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvel/NSString_KDAdditions.hpp"

namespace {

struct HostRow {
    std::string text;
    bool name;   // platform::isValidHostName
    bool ip;     // platform::isIPLiteral
    bool label;  // NSString_KDAdditions::isValidHostname: labels only, no length bounds, digits may end
};

std::string repeated(char c, size_t n) { return std::string(n, c); }

TEST(HostGrammarTest, OneTable) {
    const std::string label63 = repeated('a', 63);
    const std::string name253 = label63 + "." + repeated('b', 63) + "." + repeated('c', 63) + "." + repeated('d', 61);
    const std::string name254 = label63 + "." + repeated('b', 63) + "." + repeated('c', 63) + "." + repeated('d', 62);
    const std::vector<HostRow> rows{
        // Names.
        {"a", true, false, true},
        {"h", true, false, true},
        {"a.com", true, false, true},
        {"a-b.c", true, false, true},
        {"a--b.example.org", true, false, true},
        {"xn--bcher-kva.example", true, false, true},
        {"A9.Z", true, false, true},
        {"Example.COM", true, false, true},
        {"localhost", true, false, true},
        {"vpn.example.com", true, false, true},
        {"x-1.y-2.example", true, false, true},
        {"proxy.example", true, false, true},
        {"a-b.example", true, false, true},
        {"echo.example", true, false, true},
        {"123.example", true, false, true},
        {"a.1a", true, false, true},
        {label63 + ".com", true, false, true},
        {name253, true, false, true},
        // Address literals.
        {"127.0.0.1", false, true, true},
        {"192.0.2.1", false, true, true},
        {"203.0.113.7", false, true, true},  // was also a name to three of the five
        {"1.2.3.4", false, true, true},
        {"255.255.255.255", false, true, true},
        {"::1", false, true, false},
        {"2001:db8::7", false, true, false},
        {"2001:DB8::53", false, true, false},
        {"::ffff:192.0.2.1", false, true, false},
        // An all-digit last label is an address or nothing; three of the five took these as names.
        {"1194", false, false, true},
        {"1.2.3.4.5", false, false, true},
        {"999.1.1.1", false, false, true},
        {"10.0.0.256", false, false, true},
        {"1.2.3.04", false, false, true},
        {"127.1", false, false, true},
        {"example.123", false, false, true},
        // Too long: the text grammar alone takes them.
        {repeated('a', 64) + ".com", false, false, true},
        {repeated('a', 64) + ".example", false, false, true},
        {name254, false, false, true},
        // Neither.
        {"", false, false, false},
        {"-", false, false, false},
        {"-a.com", false, false, false},
        {"-a.example", false, false, false},
        {"a-.com", false, false, false},
        {"-x", false, false, false},
        {"x-", false, false, false},
        {"a.-b", false, false, false},
        {"a..b", false, false, false},
        {"a.", false, false, false},
        {".a", false, false, false},
        {"a_b", false, false, false},
        {"a_b.com", false, false, false},
        {"a b", false, false, false},
        {"bad host!", false, false, false},
        {"bücher.de", false, false, false},
        {"héllo", false, false, false},
        {"a.com\n", false, false, false},
        {"a\nb", false, false, false},
        {"a.example\nb", false, false, false},
        {"host\n.example", false, false, false},
        {"h\nProxyType=0", false, false, false},
        {"192.0.2.1\nnameserver 6.6.6.6", false, false, false},
        {" 10.0.0.1", false, false, false},
        {"10.0.0.1 ", false, false, false},
        {"[::1]", false, false, false},
        {"[127.0.0.1]", false, false, false},
        {"fe80::1%eth0", false, false, false},
        {"10.0.0.0/8", false, false, false},
        {"10.0.0.1/8", false, false, false},
        {"192.0.2.0/24", false, false, false},
        {"2001:db8::/32", false, false, false},
        // The network settings took an address with a prefix it could not read as a bare address.
        {"10.0.0.1/abc", false, false, false},
        {"10.0.0.1/200", false, false, false},
        {"1.2.3.4/", false, false, false},
        // Every address check read these only up to the NUL.
        {std::string("10.0.0.1\0x", 10), false, false, false},
        {std::string("::1\0", 4), false, false, false},
        {std::string("a\0b", 3), false, false, false},
    };
    for (const HostRow& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        EXPECT_EQ(platform::isValidHostName(row.text), row.name);
        EXPECT_EQ(platform::isIPLiteral(row.text), row.ip);
        EXPECT_EQ(platform::isValidHostOrIPLiteral(row.text), row.name || row.ip);
        EXPECT_EQ(NSString_KDAdditions::isValidHostname(row.text), row.label);
    }
}

}  // namespace
