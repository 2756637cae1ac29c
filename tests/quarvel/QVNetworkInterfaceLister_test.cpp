/*
 * Checks the interface list and the address lists made from it, with exact results where the
 * network is known and general rules where it isn't. For the exact part a probe program runs as a
 * child, and its JSON reply is compared entry by entry with a fixed set of interfaces; that part
 * needs root and is skipped without it. The machine's own lists are only held to rules such as
 * order and the absence of scopes. The global IPv6 filter and the description text are tested on
 * fixed input and need no network.
 */
#include "quarvel/QVNetworkInterfaceLister.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/dispatch.hpp"
#include "platform/format.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "program_run.hpp"

namespace {

constexpr double kWait = 60;

std::vector<std::string> strings(const platform::Value& array) {
    std::vector<std::string> result;
    for (const platform::Value& v : array) result.push_back(v.get<std::string>());
    return result;
}

bool sortedAndUnique(const std::vector<std::string>& list) {
    return std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end();
}

TEST(QVNetworkInterfaceListerTest, ListsAPrivateNamespaceAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    std::optional<twk::test::ProgramRun> run = twk::test::runProgram(TWK_NETNS_PROBE, {}, kWait);
    ASSERT_TRUE(run.has_value());
    // Exit status 77 counts as a skip; any other status but 0 fails the test.
    if (run->exitStatus == 77) GTEST_SKIP() << "network namespaces are not permitted here";
    ASSERT_EQ(run->exitStatus, 0);

    std::optional<platform::Value> parsed = platform::json::parse(run->output, nullptr);
    ASSERT_TRUE(parsed.has_value()) << run->output;
    const platform::Value& result = *parsed;
    const platform::Value& interfaces = result.at("interfaces");
    const platform::Value& families = result.at("families");
    // The two arrays are parallel: entry i of families gives the address family of entry i of
    // interfaces. The loop indexes both, so a difference in size has to stop the test here.
    ASSERT_EQ(interfaces.size(), families.size());

    // A multiset ignores the order of the entries but keeps repeats, so an address listed twice
    // fails the comparison below.
    std::multiset<std::string> v0Active;
    size_t linkEntries = 0, v2Entries = 0, loEntries = 0;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const platform::Value& entry = interfaces[i];
        const std::string name = entry.at("deviceName").get<std::string>();
        const std::string family = families[i].at("family").get<std::string>();
        const bool active = entry.at("active").get<bool>();
        const platform::Value& address = entry.at("address");
        SCOPED_TRACE(fmt::format("{} {} {}", name, family, address.dump()));
        ASSERT_EQ(families[i].at("deviceName"), name);

        // A link-layer entry is inactive and has no address, even on v0, whose other entries are
        // active.
        if (family == "link") {
            ++linkEntries;
            EXPECT_FALSE(active);
            EXPECT_TRUE(address.is_null());
        }
        if (name == "v0" && family != "link") {
            EXPECT_TRUE(active);
            ASSERT_TRUE(address.is_string());
            v0Active.insert(address.get<std::string>());
        } else if (name == "v0" || name == "v1" || name == "v3") {
            // For v0 this branch sees link entries only, as the one above takes the rest. For v1
            // and v3 it rules out an entry of any other family.
            EXPECT_EQ(family, "link");
        } else if (name == "v2" || name == "lo") {
            ++(name == "v2" ? v2Entries : loEntries);
            EXPECT_FALSE(active);
            // These interfaces do have addresses, but an inactive entry doesn't show its own; the
            // entries are therefore counted instead.
            EXPECT_TRUE(address.is_null());
        } else {
            ADD_FAILURE() << "unexpected interface";
        }
    }
    EXPECT_EQ(v0Active, (std::multiset<std::string>{"10.9.0.1", "fe80::10", "fd00::1", "2001:db8::5"}));
    EXPECT_EQ(linkEntries, 5u);  // lo, v0, v1, v2, v3
    EXPECT_EQ(v2Entries, 2u);    // link layer, 10.9.1.1
    EXPECT_EQ(loEntries, 3u);    // link layer, 127.0.0.1, ::1

    std::vector<std::string> addresses = strings(result.at("addresses"));
    EXPECT_TRUE(sortedAndUnique(addresses));
    // The address list, unlike the entries above, also holds the addresses of the inactive lo and
    // v2. Further addresses would not fail this check.
    for (const char* expected : {"127.0.0.1", "::1", "10.9.1.1", "10.9.0.1", "fe80::10", "fd00::1", "2001:db8::5"}) {
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), expected), addresses.end()) << expected;
    }
    // An exact match: fe80::10 and fd00::1 are IPv6 too but lie outside 2000::/3.
    EXPECT_EQ(strings(result.at("global")), (std::vector<std::string>{"2001:db8::5"}));
}

// On the machine itself only the rules can be checked, not particular addresses.
TEST(QVNetworkInterfaceListerTest, MachineListKeepsTheRules) {
    for (const QVNetworkInterface& interface : QVNetworkInterfaceLister::networkInterfaces()) {
        SCOPED_TRACE(interface.description());
        if (!interface.active()) {
            EXPECT_FALSE(interface.address().has_value());
        }
        if (interface.deviceName() == "lo") {
            EXPECT_FALSE(interface.active());
        }
        if (interface.address()) {
            // A scope, as in fe80::1%eth0, must not be left in the text.
            EXPECT_EQ(interface.address()->stringValue().find('%'), std::string::npos);
        }
    }
    std::vector<std::string> addresses = QVIPAddresses();
    EXPECT_TRUE(sortedAndUnique(addresses));
    // Passes without a check on a machine that has no global IPv6 address.
    for (const std::string& global : QVGlobalIPv6Addresses()) {
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), global), addresses.end()) << global;
    }
}

TEST(QVNetworkInterfaceListerTest, GlobalIPv6FilterKeepsOnly2000Slash3InOrder) {
    // The /3 prefix fixes the top three bits at 001, so the first group may run from 2000 to 3fff:
    // 1fff begins with 000 and 4000 with 010.
    const std::vector<std::string> input = {
        "2001:db8::5",       // kept
        "fe80::1%eth0",      // link-local
        "2001:db8::1%eth0",  // scope removed, kept
        "fd00::1",           // unique local
        "10.0.0.1",          // not IPv6
        "3fff:ffff::1",      // top of 2000::/3, kept
        "4000::1",           // just above
        "1fff:ffff::1",      // just below
        "2001:DB8:0:0::7",   // written back in canonical form, kept
        "2001:db8::9%a%b",   // three parts: the whole text does not parse
        "::ffff:1.2.3.4",    // mapped IPv4
        "::1",
        "",
        "2001:db8::5",  // repeated entries stay repeated
    };
    EXPECT_EQ(QVNetworkInterfaceListerDetail::globalIPv6AddressesIn(input),
              (std::vector<std::string>{"2001:db8::5", "2001:db8::1", "3fff:ffff::1", "2001:db8::7", "2001:db8::5"}));
}

TEST(QVNetworkInterfaceListerTest, InterfaceDescription) {
    QVNetworkInterface up("v0", QVIPAddress::addressWithString("10.9.0.1"), true);
    QVNetworkInterface down("v2", std::nullopt, false);
    // The text contains the object's own address, so the expected string has to be built from the
    // same object.
    EXPECT_EQ(up.description(), fmt::format("<QVNetworkInterface: {}> v0 10.9.0.1 UP", static_cast<const void*>(&up)));
    EXPECT_EQ(down.description(),
              fmt::format("<QVNetworkInterface: {}> v2 (null) DOWN", static_cast<const void*>(&down)));
    // UP and DOWN follow the active flag alone; the missing address still prints as (null).
    down.setActive(true);
    EXPECT_TRUE(down.description().ends_with("> v2 (null) UP"));
}

}  // namespace
