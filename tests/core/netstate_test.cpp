// The network state description: the IPv6 mode table, equality, text, JSON form and copies.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "crossproject_shared/TWKCtlContractNetwork.h"
#include "platform/defaults.hpp"
#include "platform/keychain.hpp"
#include "platform/paths.hpp"
#include "platform/value.hpp"
#include "quarvel/QVIPAddress.hpp"
#include "test_files.hpp"

using platform::Value;
using List = std::vector<std::string>;

namespace {

// Doubles as the user server's lookup key: table rows pass it to Sandbox::service, just as they
// pass "h1", "a1" or "c1" for the fixture's servers.
constexpr char kUserUUID[] = "6F1C0B9E-5D1A-4C4E-9A43-1B2C3D4E5F60";

// A fixture that cannot be parsed fails the test but still yields an array, so allServers can
// append to the result. The lookups by identifier then fail with the name they missed.
Value fixtureServers() {
    const std::string text = twk::test::slurp(TWK_SOURCE_DIR "/tests/fixtures/netstate/proxies.json");
    platform::ErrorPtr error;
    std::optional<Value> parsed = platform::json::parse(text, &error);
    EXPECT_TRUE(parsed && parsed->is_array());
    return parsed.value_or(Value::array());
}

// A user's server whose HTTP and SOCKS services carry IPv6 and whose OpenVPN does not.
Value userServer() {
    // The flags add up to 24. With IPv6 managed, the mode table expects automatic for types 1 and
    // 2 of this server and manual for type 4, so the flags must be read per service and not as one
    // yes or no for the server.
    return Value{{"proxyType", 4},
                 {"UUID", kUserUUID},
                 {"displayName", "home"},
                 {"hostname", "vpn.user.example"},
                 {"hasipv6", 8 | 16},
                 {"services",
                  Value{{{"serviceType", 4}, {"configDict", Value::object()}},
                        {{"serviceType", 1}, {"configDict", {{"HTTPEnable", true}, {"HTTPPort", 3128}}}},
                        {{"serviceType", 2}, {"configDict", {{"SOCKSEnable", true}, {"SOCKSPort", 1080}}}}}}};
}

Value allServers() {
    Value servers = fixtureServers();
    servers.push_back(userServer());
    return servers;
}

// Puts the shared proxy collection, the keychain and the user folders into a known state for one
// test. The collection and the resolver are process-wide, so a test must keep its Sandbox alive
// for as long as it reads states.
class Sandbox {
public:
    Sandbox()
        : roots_(platform::paths::Environment{{"HOME", (dir_.path() / "home").string()},
                                              {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                                              {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                              {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                              {"XDG_STATE_HOME", (dir_.path() / "state").string()}}) {
        // Installed before the servers are loaded, so that anything the load does with the default
        // keychain store happens in memory.
        platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());
        store().setProxiesFromArrayOfJSONDicts(allServers(), false);
    }
    // Runs before the members are destroyed, so the store is emptied while the temporary roots are
    // still in force. Dropping the resolver matters because one test installs a lambda that refers
    // to its own locals.
    ~Sandbox() {
        store().setProxiesFromArrayOfJSONDicts(Value::array(), false);
        TWKNetworkStateDescription::setProxyResolver(nullptr);
    }

    static TWKProxyCollection& store() { return TWKProxyCollection::sharedProxyCollection(); }
    // A missing server records a non-fatal failure and gives null. Null also means a direct
    // connection to the code under test, so a caller that needs a real service has to check for
    // it.
    static TWKProxyServicePtr service(const std::string& identifier, uint32_t type) {
        TWKProxyServerPtr server = store().proxyWithUniqueIdentifier(identifier);
        EXPECT_NE(server, nullptr) << identifier;
        return server != nullptr ? server->serviceForType(type) : nullptr;
    }

private:
    // Declared before roots_ because members are initialised in declaration order and the roots
    // are built from this folder's path. Destruction runs the other way, so the roots are restored
    // before the folder goes.
    twk::test::TempDir dir_{"netstate"};
    platform::paths::ScopedRoots roots_;
};

// The text must be an IPv6 literal: the address is parsed by the general class first and then
// narrowed to its IPv6 form.
QVIPAddressIPv6 v6(const char* text) {
    std::optional<QVIPAddress> address = QVIPAddress::addressWithString(text);
    EXPECT_TRUE(address && address->isIPv6()) << text;
    return QVIPAddressIPv6(address->nativeAddress6());
}

// The URL goes in through the JSON form because setProxy takes a service and turns null into the
// direct URL; a state with no URL at all, or with a freely chosen one, can be built only this way.
// No DNS list and an empty list stay different.
TWKMutableNetworkStateDescriptionPtr stateWith(std::optional<std::string> url, std::optional<List> dns,
                                               int32_t mode = 0) {
    auto state = TWKNetworkStateDescription::initWithJSONDict(Value::object())->mutableCopy();
    if (url) {
        Value dict = Value{{"proxyURL", *url}};
        state = TWKNetworkStateDescription::initWithJSONDict(dict)->mutableCopy();
    }
    state->setDNSServers(std::move(dns));
    state->setIPv6Mode(mode);
    return state;
}

}  // namespace

// The rows fix one rule. A management value that is absent or 0 gives mode 0 whatever the service.
// Otherwise a direct connection is automatic, OpenVPN is pushed with IPv6 and manual without, and
// HTTP or SOCKS is automatic with IPv6 and manual without.
TEST(TWKNetworkStateDescription, IPv6ModeTable) {
    Sandbox sandbox;
    struct Row {
        std::string name;
        std::optional<int64_t> management;  // none: absent
        std::optional<std::string> server;  // none: direct
        uint32_t type;
        int32_t mode;
    };
    // The same server can give different modes: "h1" has IPv6 for type 4 but not for type 1, while
    // the user's server has it for types 1 and 2 but not for 4. "a1" has it for neither type
    // tested here.
    const std::vector<Row> rows = {
        {"absent, OpenVPN with IPv6", std::nullopt, "h1", 4, 0},
        {"absent, direct", std::nullopt, std::nullopt, 0, 0},
        {"0, OpenVPN with IPv6", 0, "h1", 4, 0},
        {"0, HTTP with IPv6", 0, kUserUUID, 1, 0},
        {"managed, direct", 1, std::nullopt, 0, kTWKIPv6ModeAutomatic},
        {"managed, OpenVPN with IPv6", 1, "h1", 4, kTWKIPv6ModeManualPushed},
        {"managed, OpenVPN without IPv6", 1, "a1", 4, kTWKIPv6ModeManual},
        {"managed, OpenVPN of a user's server without IPv6", 1, kUserUUID, 4, kTWKIPv6ModeManual},
        {"managed, HTTP with IPv6", 1, kUserUUID, 1, kTWKIPv6ModeAutomatic},
        {"managed, SOCKS with IPv6", 1, kUserUUID, 2, kTWKIPv6ModeAutomatic},
        {"managed, HTTP without IPv6", 1, "a1", 1, kTWKIPv6ModeManual},
        {"managed, HTTP on an OpenVPN-only IPv6 server", 1, "h1", 1, kTWKIPv6ModeManual},
        {"any non-zero value manages", 7, "h1", 4, kTWKIPv6ModeManualPushed},
    };
    platform::Defaults& defaults = platform::Defaults::standard();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row either sets or removes the value, so nothing carries over from the row before
        // it.
        if (row.management) {
            defaults.setInteger(kTWKPrefsIPv6Management, *row.management);
        } else {
            defaults.removeObjectForKey(kTWKPrefsIPv6Management);
        }
        TWKProxyServicePtr service = row.server ? Sandbox::service(*row.server, row.type) : nullptr;
        // Without this stop a failed lookup would pass null on, and the row would silently test a
        // direct connection instead of its service.
        if (row.server) {
            ASSERT_NE(service, nullptr);
        }
        auto state = TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(service);
        EXPECT_EQ(state->IPv6Mode(), row.mode);
        // Even in the pushed mode a new state starts with neither address nor gateway; they are
        // set on it later.
        EXPECT_FALSE(state->IPv6Address());
        EXPECT_FALSE(state->IPv6Gateway());
        // The state finds its proxy by URL, and the store has not been reloaded in between, so the
        // very same service object comes back.
        EXPECT_EQ(state->proxy(), service);
        EXPECT_EQ(state->proxyURL(), service ? service->proxyURL() : std::string("tarnwick-direct:///"));
        // A direct state has an empty list, not a missing one. The two compare as different
        // states, so the distinction has to hold from creation on.
        ASSERT_TRUE(state->DNSServers());
        if (!service) {
            EXPECT_TRUE(state->DNSServers()->empty());
        }
    }
    defaults.removeObjectForKey(kTWKPrefsIPv6Management);
}

TEST(TWKNetworkStateDescription, StatesCarryTheirDNSList) {
    Sandbox sandbox;
    platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
    auto state = TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(
        Sandbox::service("a1", 4));
    // The list alternates between two sources. The second, fourth, sixth and eighth entries are
    // the four addresses the HTTP service gets below, in the same order; the others appear for the
    // OpenVPN service only. Order is part of the result, because states with reordered lists are
    // unequal.
    EXPECT_EQ(state->DNSServers(), (List{"192.0.2.3", "1.1.1.1", "2001:db8::8", "2606:4700:4700::1111", "192.0.2.2",
                                         "1.0.0.1", "192.0.2.6", "2606:4700:4700::1001"}));
    auto http = TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(
        Sandbox::service("a1", 1));
    EXPECT_EQ(http->DNSServers(), (List{"1.1.1.1", "2606:4700:4700::1111", "1.0.0.1", "2606:4700:4700::1001"}));
}

TEST(TWKNetworkStateDescription, Equality) {
    Sandbox sandbox;
    // URLs of services that are in the store, so both resolve to an object and the "another
    // service" row compares two real proxies rather than two failed lookups.
    const std::string vpnA1 = *Sandbox::service("a1", 4)->proxyURL();
    const std::string vpnC1 = *Sandbox::service("c1", 4)->proxyURL();
    struct Row {
        std::string name;
        TWKNetworkStateDescriptionPtr a;
        TWKNetworkStateDescriptionPtr b;
        bool equal;
    };
    // Changes the state it is given and hands it back, so that a row can build its state in one
    // expression. A null text leaves that field unset.
    auto withAddress = [](TWKMutableNetworkStateDescriptionPtr s, const char* address, const char* gateway) {
        if (address) s->setIPv6Address(v6(address));
        if (gateway) s->setIPv6Gateway(v6(gateway));
        return s;
    };
    // Shared by two rows: one compares the object with itself, the other with a copy, which has to
    // be equal by content.
    auto same = stateWith(vpnA1, List{"1.1.1.1"}, 4);
    // "direct against empty" is equal because neither URL leads to a proxy, and equality looks at
    // the proxy found, not at the URL. "equal addresses" spells one address in two ways,
    // 2001:db8::2 and 2001:db8:0:0::2, so addresses have to compare by value and not by text.
    const std::vector<Row> rows = {
        {"DNS none against empty", stateWith(std::nullopt, std::nullopt), stateWith(std::nullopt, List{}), false},
        {"DNS none against none", stateWith(std::nullopt, std::nullopt), stateWith(std::nullopt, std::nullopt), true},
        {"the same object", same, same, true},
        {"equal copies", same, same->copy(), true},
        {"another service", stateWith(vpnA1, List{}), stateWith(vpnC1, List{}), false},
        {"direct against empty", stateWith(std::string(kTWKDirectProxyURL), List{}), stateWith(std::nullopt, List{}),
         true},
        {"DNS order", stateWith(vpnA1, List{"1.1.1.1", "1.0.0.1"}), stateWith(vpnA1, List{"1.0.0.1", "1.1.1.1"}),
         false},
        {"mode", stateWith(vpnA1, List{}, 4), stateWith(vpnA1, List{}, 8), false},
        {"address none against set", stateWith(vpnA1, List{}, 4),
         withAddress(stateWith(vpnA1, List{}, 4), "2001:db8::2", nullptr), false},
        {"equal addresses", withAddress(stateWith(vpnA1, List{}, 4), "2001:db8::2", "2001:db8::1"),
         withAddress(stateWith(vpnA1, List{}, 4), "2001:db8:0:0::2", "2001:db8::1"), true},
        {"gateway differs", withAddress(stateWith(vpnA1, List{}, 4), "2001:db8::2", "2001:db8::1"),
         withAddress(stateWith(vpnA1, List{}, 4), "2001:db8::2", "2001:db8::3"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Checked in both directions, since a comparison that looks at optional fields of one side
        // only could pass one way and fail the other.
        EXPECT_EQ(row.a->isEqual(*row.b), row.equal);
        EXPECT_EQ(row.b->isEqual(*row.a), row.equal);
    }
}

// The proxy is looked up by URL at each read: a state outlives the service objects it was made from.
TEST(TWKNetworkStateDescription, ProxyFollowsTheStore) {
    Sandbox sandbox;
    platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
    auto before = TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(
                      Sandbox::service("c1", 4))
                      ->copy();
    // Holding this pointer keeps the old service alive across the reload, so the new one cannot
    // reuse its address and the inequality below really means a new object.
    TWKProxyServicePtr old = before->proxy();
    ASSERT_NE(old, nullptr);

    // A reload brings new objects; the state resolves to the new service and equals a new state.
    Sandbox::store().setProxiesFromArrayOfJSONDicts(allServers(), false);
    TWKProxyServicePtr reloaded = Sandbox::service("c1", 4);
    ASSERT_NE(reloaded, old);
    EXPECT_EQ(before->proxy(), reloaded);
    auto after = TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(reloaded);
    EXPECT_TRUE(before->isEqual(*after));

    // When its server leaves the store the proxy is none, and on proxy the state equals a direct one;
    // the stored URL still tells them apart.
    Sandbox::store().removeProxy(Sandbox::store().proxyWithUniqueIdentifier("c1"));
    EXPECT_EQ(before->proxy(), nullptr);
    // Takes over the DNS list and the mode, so the proxy is the one field left that could make the
    // two states differ.
    auto direct = TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(nullptr)->mutableCopy();
    direct->setDNSServers(before->DNSServers());
    direct->setIPv6Mode(before->IPv6Mode());
    EXPECT_TRUE(before->isEqual(*direct));
    EXPECT_EQ(before->proxyURL(), "tarnwick-vpn://c1/");
    EXPECT_EQ(direct->proxyURL(), "tarnwick-direct:///");

    // An injected resolver replaces the store.
    std::atomic<int> lookups{0};
    // The lambda refers to lookups and reloaded in this scope, so it has to be removed before they
    // go. reloaded itself is still held here although its server has left the store.
    TWKNetworkStateDescription::setProxyResolver([&](std::string_view url) -> TWKProxyServicePtr {
        ++lookups;
        return url == "tarnwick-vpn://c1/" ? reloaded : nullptr;
    });
    EXPECT_EQ(before->proxy(), reloaded);
    EXPECT_EQ(before->proxy(), reloaded);
    // Two reads make two lookups: the state does not keep the service it found the first time.
    EXPECT_EQ(lookups.load(), 2);
    TWKNetworkStateDescription::setProxyResolver(nullptr);
    // With the resolver gone the store answers again, and "c1" is no longer in it.
    EXPECT_EQ(before->proxy(), nullptr);
}

TEST(TWKNetworkStateDescription, Description) {
    Sandbox sandbox;
    platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
    auto direct = TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(nullptr);
    // Mode 1 comes from the registered defaults, which turn IPv6 management on; a managed direct
    // connection is automatic. The state built from an empty object below has no such step and
    // prints 0.
    EXPECT_EQ(direct->description(), "TWKNetworkStateDescription{\n\tproxy:(null)\n\tDNSServers:\n\tIPv6Mode:1 (null) (null)\n}");

    auto empty = TWKNetworkStateDescription::initWithJSONDict(Value::object());
    // This state has no DNS list while the direct one has an empty list, yet both print the same
    // empty line. The text is for reading and cannot tell the two apart.
    EXPECT_EQ(empty->description(), "TWKNetworkStateDescription{\n\tproxy:(null)\n\tDNSServers:\n\tIPv6Mode:0 (null) (null)\n}");

    TWKProxyServicePtr vpn = Sandbox::service("h1", 4);
    auto state = TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(vpn);
    state->setDNSServers(List{"192.0.2.3", "2606:4700:4700::1111"});
    // Given in long form and printed as 2001:db8::2, so the text comes from the parsed address and
    // not from the input.
    state->setIPv6Address(v6("2001:db8:0:0:0:0:0:2"));
    state->setIPv6Gateway(v6("fe80::1"));
    EXPECT_EQ(state->description(), "TWKNetworkStateDescription{\n\tproxy:" + vpn->description() +
                                        "\n\tDNSServers:192.0.2.3,2606:4700:4700::1111\n\tIPv6Mode:8 2001:db8::2 fe80::1\n}");
}

TEST(TWKNetworkStateDescription, JSONForm) {
    Sandbox sandbox;
    auto full = stateWith(std::string("tarnwick-vpn://h1/"), List{"192.0.2.3", "2001:db8::8"}, 8);
    full->setIPv6Address(v6("2001:db8::2"));
    full->setIPv6Gateway(v6("2001:db8::1"));
    const Value fullDict = full->JSONDict();
    EXPECT_EQ(fullDict, (Value{{"proxyURL", "tarnwick-vpn://h1/"},
                               {"DNSServers", {"192.0.2.3", "2001:db8::8"}},
                               {"IPv6Mode", 8},
                               {"IPv6Address", "2001:db8::2"},
                               {"IPv6Gateway", "2001:db8::1"}}));

    struct Row {
        std::string name;
        TWKNetworkStateDescriptionPtr state;
        Value dict;
    };
    // Absent fields are left out of the dictionary, but the mode is written even when it is 0. An
    // empty DNS list is written as an empty array, which lets it come back as empty instead of
    // absent.
    const std::vector<Row> rows = {
        {"every field", full, fullDict},
        {"empty state", TWKNetworkStateDescription::initWithJSONDict(Value::object()), Value{{"IPv6Mode", 0}}},
        {"empty DNS list", stateWith(std::string(kTWKDirectProxyURL), List{}, 1),
         Value{{"proxyURL", "tarnwick-direct:///"}, {"DNSServers", Value::array()}, {"IPv6Mode", 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.state->JSONDict(), row.dict);
        auto back = TWKNetworkStateDescription::initWithJSONDict(row.state->JSONDict());
        EXPECT_TRUE(back->isEqual(*row.state));
        // Compared apart from isEqual, which treats the direct URL and a missing URL as equal and
        // would not notice if one turned into the other.
        EXPECT_EQ(back->proxyURL(), row.state->proxyURL());
        EXPECT_EQ(back->DNSServers(), row.state->DNSServers());
        EXPECT_EQ(back->JSONDict(), row.dict);
    }

    // Wrong types read as absent; addresses that are not IPv6 as none.
    const Value odd = {{"proxyURL", 7},
                       {"DNSServers", {"1.1.1.1", 2}},
                       {"IPv6Mode", {{"mode", 8}}},
                       {"IPv6Address", "192.0.2.1"},
                       {"IPv6Gateway", "not an address"}};
    auto lenient = TWKNetworkStateDescription::initWithJSONDict(odd);
    EXPECT_EQ(lenient->JSONDict(), (Value{{"IPv6Mode", 0}}));
    // A bare text is not taken as a list of one, and below, input that is not an object at all
    // reads like an empty object.
    EXPECT_FALSE(TWKNetworkStateDescription::initWithJSONDict(Value{{"DNSServers", "1.1.1.1"}})->DNSServers());
    EXPECT_EQ(TWKNetworkStateDescription::initWithJSONDict(Value::array())->JSONDict(), (Value{{"IPv6Mode", 0}}));
}

TEST(TWKNetworkStateDescription, CopiesAreIndependent) {
    Sandbox sandbox;
    auto builder = stateWith(std::string("tarnwick-vpn://a1/"), List{"192.0.2.3"}, 4);
    builder->setIPv6Address(v6("2001:db8::2"));
    TWKNetworkStateDescriptionPtr frozen = builder->copy();
    // Taken before the changes, as the value the copy must still show after them.
    const Value before = frozen->JSONDict();

    // All five fields change, some from set to none and the gateway from none to set, so a field
    // shared between builder and copy would show up in the comparison.
    builder->setProxy(Sandbox::service("c1", 1));
    builder->setDNSServers(std::nullopt);
    builder->setIPv6Mode(8);
    builder->setIPv6Address(std::nullopt);
    builder->setIPv6Gateway(v6("fe80::1"));
    EXPECT_EQ(frozen->JSONDict(), before);
    EXPECT_FALSE(frozen->isEqual(*builder));
    EXPECT_EQ(builder->proxyURL(), "tarnwick-proxy://c1/");

    // A mutable copy starts equal and changes alone.
    auto again = frozen->mutableCopy();
    EXPECT_TRUE(again->isEqual(*frozen));
    // Null means a direct connection and stores the direct URL; it does not clear the field.
    again->setProxy(nullptr);
    EXPECT_EQ(again->proxyURL(), "tarnwick-direct:///");
    EXPECT_EQ(frozen->proxyURL(), "tarnwick-vpn://a1/");
}
