// The DNS server list: choices, fixed sets, the custom list, own servers nearest first, the merge and
// the helper's limits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKDNSArrayMaker.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "crossproject_shared/TWKCtlContractNetwork.h"
#include "platform/defaults.hpp"
#include "platform/hostname.hpp"
#include "platform/keychain.hpp"
#include "platform/location.hpp"
#include "platform/paths.hpp"
#include "platform/value.hpp"
#include "quarvel/QVLocator.hpp"
#include "test_files.hpp"

using platform::Value;
using List = std::vector<std::string>;

namespace {

// The tests compare whole lists, so the order of the addresses in these four sets counts as much
// as their values.
const List kCloudflare{"1.1.1.1", "2606:4700:4700::1111", "1.0.0.1", "2606:4700:4700::1001"};
const List kGoogle{"8.8.8.8", "2001:4860:4860::8888", "8.8.4.4", "2001:4860:4860::8844"};
const List kOpenDNS{"208.67.222.222", "208.67.220.220"};
const List kLevel3{"4.2.2.2", "4.2.2.3"};
constexpr char kUserUUID[] = "6F1C0B9E-5D1A-4C4E-9A43-1B2C3D4E5F60";

// ASSERT macros cannot be used in a function that returns a value. A bad file is therefore
// recorded as a failure and an empty array is returned, so that the caller can go on.
Value fixtureServers() {
    const std::string text = twk::test::slurp(TWK_SOURCE_DIR "/tests/fixtures/netstate/proxies.json");
    platform::ErrorPtr error;
    std::optional<Value> parsed = platform::json::parse(text, &error);
    EXPECT_TRUE(parsed && parsed->is_array());
    return parsed.value_or(Value::array());
}

// The location is text in degrees with the latitude first, such as "48.8566 2.3522" for Paris. It
// is passed on unchecked, which lets tests supply values that do not fit a double.
Value ownServer(const std::string& name, const std::string& ip, const std::string& location) {
    return Value{{"proxyType", 1}, {"shortName", name}, {"IP", ip},        {"specLoc", location},
                 {"serviceTypes", 5}, {"status", 0},       {"enabled", true}};
}

// A user's server with an OpenVPN and an HTTP service.
Value userServer() {
    return Value{{"proxyType", 4},
                 {"UUID", kUserUUID},
                 {"displayName", "home"},
                 {"hostname", "vpn.user.example"},
                 {"IP", "198.51.100.1"},
                 {"specLoc", "48.8566 2.3522"},
                 {"services",
                  Value{{{"serviceType", 4}, {"configDict", Value::object()}},
                        {{"serviceType", 1}, {"configDict", {{"HTTPEnable", true}, {"HTTPPort", 3128}}}}}}};
}

// Fresh folders, an in-memory keychain and the given servers in the shared store.
class Sandbox {
public:
    explicit Sandbox(const Value& servers = fixtureServers())
        : roots_(platform::paths::Environment{{"HOME", (dir_.path() / "home").string()},
                                              {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                                              {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                              {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                              {"XDG_STATE_HOME", (dir_.path() / "state").string()}}) {
        // Defaults and the keychain are process-wide, so every sandbox sets them again instead of
        // relying on what the last test left. When a key is registered twice the later value wins,
        // which ChoicesPerConnection depends on.
        platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore());
        platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
        store().setProxiesFromArrayOfJSONDicts(servers, false);
        QVLocator::sharedLocator().setManualLocation(std::nullopt, nullptr);
    }
    // The body runs before the members are destroyed, so the shared store is emptied while the
    // temporary folders still exist and are in force.
    ~Sandbox() {
        store().setProxiesFromArrayOfJSONDicts(Value::array(), false);
        QVLocator::sharedLocator().setManualLocation(std::nullopt, nullptr);
    }

    static TWKProxyCollection& store() { return TWKProxyCollection::sharedProxyCollection(); }
    // An unknown identifier fails the test but still returns null, so the name shows up in the
    // output before any later use of the pointer.
    static TWKProxyServerPtr server(const std::string& identifier) {
        TWKProxyServerPtr s = store().proxyWithUniqueIdentifier(identifier);
        EXPECT_NE(s, nullptr) << identifier;
        return s;
    }

private:
    // Must stay declared before roots_, whose initializer builds its paths from dir_. Destruction
    // runs the other way round, so the roots are restored before the folder is removed.
    twk::test::TempDir dir_{"dns"};
    platform::paths::ScopedRoots roots_;
};

void setDevicePosition(double latitude, double longitude) {
    platform::Location l;
    l.latitude = latitude;
    l.longitude = longitude;
    l.verticalAccuracy = -1;
    platform::ErrorPtr error;
    // ASSERT leaves only this function, not the test that called it. The caller goes on with
    // whatever position was in force.
    ASSERT_TRUE(QVLocator::sharedLocator().setManualLocation(l, &error)) << error;
}

}  // namespace

TEST(TWKDNSArrayMaker, ChoicesWithTheFixtureStore) {
    struct Row {
        std::string name;
        // The rows show what the numbers select: 1 nothing, 2 own servers, 3 to 6 the four fixed
        // sets in the order of the constants above, and 10 the custom list. 0 and 7 add nothing
        // and are not an error.
        int32_t primary;
        int32_t secondary;
        std::optional<std::string> connected;  // a server of the store
        // The text is split at commas and each piece must be an address exactly as it stands. In
        // the long example "resolver", the piece with /24, the one with a leading space and the
        // empty last one are dropped, and 2620:fe:0:0::fe comes out in its short form 2620:fe::fe.
        std::optional<std::string> custom;
        // Used as the reference point only when no server is connected. With neither, own servers
        // keep their store order.
        std::optional<std::pair<double, double>> device;  // latitude, longitude
        List expected;
    };
    // Own servers with an address the helper accepts, in store order: a1, b1, c1, f1, h1 (d1 has a line
    // feed in its address, e1 none, g1 a prefix).
    const std::vector<Row> rows = {
        {"own nearest to the connected server, then the fixed set", 2, 3, "a1", std::nullopt, std::nullopt,
         {"192.0.2.3", "1.1.1.1", "2001:db8::8", "2606:4700:4700::1111", "192.0.2.2", "1.0.0.1", "192.0.2.6",
          "2606:4700:4700::1001"}},
        {"equal fixed choices", 3, 3, std::nullopt, std::nullopt, std::nullopt, kCloudflare},
        {"equal own choices", 2, 2, "a1", std::nullopt, std::nullopt,
         {"192.0.2.3", "2001:db8::8", "192.0.2.2", "192.0.2.6"}},
        {"default pair of own VPN, no reference: store order", 2, 3, std::nullopt, std::nullopt, std::nullopt,
         {"192.0.2.1", "1.1.1.1", "192.0.2.2", "2606:4700:4700::1111", "192.0.2.3", "1.0.0.1", "192.0.2.6",
          "2606:4700:4700::1001", "2001:db8::8"}},
        {"default pair of other connections", 3, 1, std::nullopt, std::nullopt, std::nullopt, kCloudflare},
        {"two fixed sets alternate", 4, 5, std::nullopt, std::nullopt, std::nullopt,
         {"8.8.8.8", "208.67.222.222", "2001:4860:4860::8888", "208.67.220.220", "8.8.4.4", "2001:4860:4860::8844"}},
        {"fixed set as secondary only", 1, 6, std::nullopt, std::nullopt, std::nullopt, kLevel3},
        {"custom pieces as the helper accepts them", 10, 1, std::nullopt,
         "192.0.2.10,resolver,2620:fe:0:0::fe,10.0.0.1/24, 9.9.9.9,", std::nullopt, {"192.0.2.10", "2620:fe::fe"}},
        {"custom and a fixed set", 3, 10, std::nullopt, "9.9.9.9", std::nullopt,
         {"1.1.1.1", "9.9.9.9", "2606:4700:4700::1111", "1.0.0.1", "2606:4700:4700::1001"}},
        {"custom choice without text", 10, 3, std::nullopt, std::nullopt, std::nullopt, kCloudflare},
        {"choices 0 and 7", 0, 7, std::nullopt, std::nullopt, std::nullopt, {}},
        {"none and none", 1, 1, "a1", "9.9.9.9", std::nullopt, {}},
        {"device position in Berlin: nearest first", 2, 1, std::nullopt, std::nullopt, std::pair{52.52, 13.405},
         {"192.0.2.3", "192.0.2.1", "2001:db8::8", "192.0.2.2", "192.0.2.6"}},
        {"connected server wins over the device position", 2, 1, "h1", std::nullopt, std::pair{52.52, 13.405},
         {"192.0.2.1", "192.0.2.3", "192.0.2.2", "192.0.2.6"}},
        {"infinite location of the connected server: store order", 2, 1, "f1", std::nullopt, std::nullopt,
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::8"}},
    };
    Sandbox sandbox;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.device) {
            setDevicePosition(row.device->first, row.device->second);
        } else {
            // All rows share one sandbox, so a position set by an earlier row would otherwise
            // still order this one.
            QVLocator::sharedLocator().setManualLocation(std::nullopt, nullptr);
        }
        TWKProxyServerPtr connected = row.connected ? Sandbox::server(*row.connected) : nullptr;
        EXPECT_EQ(TWKDNSArrayMaker::DNSServersForPrimary(row.primary, row.secondary, connected, row.custom),
                  row.expected);
    }
}

TEST(TWKDNSArrayMaker, ReferencePointsOutsideTheStore) {
    Sandbox sandbox;
    // A connected server whose location is unset still is the reference point.
    auto unset = std::make_shared<TWKProxyServer>();
    unset->setProxyType(TWKProxyTypeUser);
    unset->setSpecLoc(kTWKSpecLocUnset);
    // This server is not in the store, so none of the five own addresses is left out. The order
    // differs from store order, which shows that the unset value was used as a point.
    EXPECT_EQ(TWKDNSArrayMaker::DNSServersForPrimary(2, 1, unset, std::nullopt),
              (List{"192.0.2.3", "192.0.2.1", "2001:db8::8", "192.0.2.2", "192.0.2.6"}));

    // Exactly (0, 0) keeps the store order.
    auto origin = std::make_shared<TWKProxyServer>();
    origin->setSpecLoc(TWKSpecLoc{0, 0});
    EXPECT_EQ(TWKDNSArrayMaker::DNSServersForPrimary(2, 1, origin, std::nullopt),
              (List{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.6", "2001:db8::8"}));

    // Reference points no float holds keep the store order.
    for (TWKSpecLoc bad : {TWKSpecLoc{std::nan(""), 10}, TWKSpecLoc{10, 1e39},
                           TWKSpecLoc{-std::numeric_limits<double>::infinity(), 0}}) {
        // 1e39 is finite as a double but lies above the largest float, about 3.4e38. It therefore
        // counts as unusable, just like NaN and infinity.
        auto far = std::make_shared<TWKProxyServer>();
        far->setSpecLoc(bad);
        EXPECT_EQ(TWKDNSArrayMaker::DNSServersForPrimary(2, 1, far, std::nullopt),
                  (List{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.6", "2001:db8::8"}));
    }
}

// Servers without a usable distance (infinite from the file, NaN or beyond float from the model) go
// last in store order; the sort stays well defined (run under the sanitizers).
TEST(TWKDNSArrayMaker, ServersWithoutDistanceGoLast) {
    Sandbox sandbox;
    // NaN compares false with everything, so sorting on raw distances would break the strict
    // ordering that std::sort requires. The positions are set on the stored objects because they
    // stand for values that did not come from the file.
    Sandbox::server("b1")->setSpecLoc(TWKSpecLoc{std::nan(""), 40.7});
    Sandbox::server("c1")->setSpecLoc(TWKSpecLoc{13.4, 1e39});
    TWKProxyServerPtr paris = Sandbox::server("a1");
    // a1 is the reference and drops out. b1, c1 and f1 have no usable distance, so h1 comes first
    // although it is last in the store, and the other three follow in store order.
    EXPECT_EQ(TWKDNSArrayMaker::DNSServersForPrimary(2, 1, paris, std::nullopt),
              (List{"2001:db8::8", "192.0.2.2", "192.0.2.3", "192.0.2.6"}));

    // Many of them among many normal ones.
    Value servers = Value::array();
    for (int i = 0; i < 60; ++i) {
        std::string location = fmt::format("{} {}", -60 + i * 2, -170 + i * 5);
        if (i % 4 == 0) location = i % 8 == 0 ? "1e400 0" : "0 -1e400";
        servers.push_back(ownServer(fmt::format("n{}", i), fmt::format("198.51.100.{}", i + 1), location));
    }
    Sandbox::store().setProxiesFromArrayOfJSONDicts(servers, false);
    // Has to follow the call that fills the store, since it changes the objects that call created.
    for (int i = 2; i < 60; i += 4) {
        Sandbox::server(fmt::format("n{}", i))->setSpecLoc(TWKSpecLoc{std::nan(""), std::nan("")});
    }
    // Nearest to n29 (latitude -2, longitude -25) first; no server without a distance among the first 16.
    const List list = TWKDNSArrayMaker::DNSServersForPrimary(2, 1, Sandbox::server("n29"), std::nullopt);
    ASSERT_EQ(list.size(), 16u);
    // n27 at (-6, -35) and n31 at (2, -15) lie almost equally far from n29. Meridians are closer
    // together at latitude 6 than at 2, so n27 with address .28 wins narrowly over n31 with .32.
    EXPECT_EQ(list[0], "198.51.100.28");
    EXPECT_EQ(list[1], "198.51.100.32");
    for (const std::string& entry : list) {
        // Turns the last part of the address back into the server number: .28 gives 27. An odd
        // number means a server with a distance.
        const int n = std::stoi(entry.substr(entry.rfind('.') + 1)) - 1;
        EXPECT_EQ(n % 2, 1) << entry;
    }
    // With a reference without distance, everything stays in store order.
    const List stored = TWKDNSArrayMaker::DNSServersForPrimary(2, 1, Sandbox::server("n0"), std::nullopt);
    ASSERT_EQ(stored.size(), 16u);
    // n0 is the reference and is left out, so the list starts with n1 at .2, hence i + 2. Servers
    // without a distance now appear in their places among the others.
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], fmt::format("198.51.100.{}", i + 2));
}

TEST(TWKDNSArrayMaker, SmallStoreNearestFirst) {
    // A, B, C with C nearer to A than B.
    Sandbox sandbox(Value{ownServer("A", "192.0.2.101", "48.8566 2.3522"), ownServer("B", "192.0.2.102", "35.6762 139.6503"),
                          ownServer("C", "192.0.2.103", "50.1109 8.6821")});
    // A is connected and left out, so only C and B remain to alternate with the fixed set. They
    // are used up after the third entry, and the last two fixed addresses follow on their own.
    EXPECT_EQ(TWKDNSArrayMaker::DNSServersForPrimary(2, 3, Sandbox::server("A"), std::nullopt),
              (List{"192.0.2.103", "1.1.1.1", "192.0.2.102", "2606:4700:4700::1111", "1.0.0.1",
                    "2606:4700:4700::1001"}));
}

// A large catalogue: never more than the helper takes, the fixed set's entries still early, every
// entry an address the helper accepts.
TEST(TWKDNSArrayMaker, LongListsStopAtTheHelperLimit) {
    Value servers = Value::array();
    // Thirty valid addresses are more than the limit of 16, so the merge has to be cut short.
    for (int i = 0; i < 30; ++i) {
        servers.push_back(ownServer(fmt::format("s{}", i), fmt::format("198.51.100.{}", i + 1),
                                    fmt::format("{} {}", -50 + i * 3, -150 + i * 10)));
    }
    servers.push_back(ownServer("bad1", "198.51.100.200/32", "1 1"));
    servers.push_back(ownServer("bad2", "198.51.100.201\nnameserver 203.0.113.66", "1 1"));
    Sandbox sandbox(servers);
    const List list = TWKDNSArrayMaker::DNSServersForPrimary(2, 3, nullptr, std::nullopt);
    ASSERT_EQ(list.size(), 16u);
    // The fixed set fills the odd positions 1 to 7. Four own addresses stand between them and
    // eight more follow, 12 + 4 = 16. Putting the whole own list first would have pushed the fixed
    // set past the limit.
    EXPECT_EQ(list[1], "1.1.1.1");
    EXPECT_EQ(list[3], "2606:4700:4700::1111");
    EXPECT_EQ(list[5], "1.0.0.1");
    EXPECT_EQ(list[7], "2606:4700:4700::1001");
    for (const std::string& entry : list) EXPECT_TRUE(platform::isIPLiteral(entry)) << entry;

    // The custom list obeys the same limit.
    std::string custom;
    // The comma goes before each address except the first, so the text has no empty piece. Twenty
    // custom addresses and four fixed ones are again cut to 16.
    for (int i = 0; i < 20; ++i) custom += fmt::format("{}203.0.113.{}", i == 0 ? "" : ",", i + 1);
    EXPECT_EQ(TWKDNSArrayMaker::DNSServersForPrimary(10, 4, nullptr, custom).size(), 16u);
}

TEST(TWKDNSArrayMaker, ChoicesPerConnection) {
    Value servers = fixtureServers();
    servers.push_back(userServer());
    Sandbox sandbox(servers);
    // Distinct pairs, so the list shows which pair was read.
    platform::Defaults::standard().registerDefaults(Value{{kTWKPrefsDNSTKVPNPrimary, 4},
                                                          {kTWKPrefsDNSTKVPNSecondary, 1},
                                                          {kTWKPrefsDNSOtherPrimary, 5},
                                                          {kTWKPrefsDNSOtherSecondary, 6}});
    // Choices 5 and 6 merged in turn. The other pair is 4 and 1, which yields the choice 4 set
    // alone, so the two pairs cannot be confused.
    const List other{"208.67.222.222", "4.2.2.2", "208.67.220.220", "4.2.2.3"};
    struct Row {
        std::string name;
        TWKProxyServicePtr service;
        List expected;
    };
    TWKProxyServerPtr user = Sandbox::store().proxyWithUUID(kUserUUID);
    ASSERT_NE(user, nullptr);
    // Only service type 4 on an own server reads the VPN pair. Changing either the service or the
    // owner of the server switches to the other pair, and a null service reads neither and gives
    // an empty list.
    const std::vector<Row> rows = {
        {"direct", nullptr, {}},
        {"OpenVPN on an own server", Sandbox::server("a1")->serviceForType(4), kGoogle},
        {"OpenVPN on a user's server", user->serviceForType(4), other},
        {"HTTP on an own server", Sandbox::server("a1")->serviceForType(1), other},
        {"HTTP on a user's server", user->serviceForType(1), other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A null service gives an empty list without complaint, so a failed lookup is caught here.
        // The direct row is the one where null is intended.
        if (row.name != "direct") {
            ASSERT_NE(row.service, nullptr);
        }
        EXPECT_EQ(TWKDNSArrayMaker::DNSServersForConnectionToProxyService(row.service), row.expected);
    }

    // The registered defaults: own servers and the 1.1.1.1 set for the own VPN.
    platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
    // The same list as the first row of ChoicesWithTheFixtureStore, now reached through the
    // service: its server a1 becomes the reference point and the pair 2 and 3 comes from the
    // defaults.
    EXPECT_EQ(TWKDNSArrayMaker::DNSServersForConnectionToProxyService(Sandbox::server("a1")->serviceForType(4)),
              (List{"192.0.2.3", "1.1.1.1", "2001:db8::8", "2606:4700:4700::1111", "192.0.2.2", "1.0.0.1",
                    "192.0.2.6", "2606:4700:4700::1001"}));
    EXPECT_EQ(TWKDNSArrayMaker::DNSServersForConnectionToProxyService(user->serviceForType(1)), kCloudflare);
    // A custom list from the defaults.
    platform::Defaults::standard().registerDefaults(
        Value{{kTWKPrefsDNSOtherPrimary, 10}, {kTWKPrefsDNSCustom, "192.0.2.200,x"}});
    EXPECT_EQ(TWKDNSArrayMaker::DNSServersForConnectionToProxyService(user->serviceForType(1)), List{"192.0.2.200"});
}
