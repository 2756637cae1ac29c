// Servers and services: JSON forms, lenient reading, eligibility, settings and proxy dictionaries.
#include <gtest/gtest.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/TWKPrefs.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/keychain.hpp"

using platform::Value;

namespace {

class MemoryKeychainEnvironment : public ::testing::Environment {
public:
    void SetUp() override { platform::keychain::setDefaultStore(platform::keychain::makeMemoryStore()); }
};
const ::testing::Environment* const kKeychainEnvironment =
    ::testing::AddGlobalTestEnvironment(new MemoryKeychainEnvironment);

platform::Defaults& defaults() { return platform::Defaults::standard(); }

void setDefaultPorts() {
    defaults().setInteger(kTWKPrefsHTTPProxyPort, 5002);
    defaults().setInteger(kTWKPrefsHTTPSProxyPort, 5003);
    defaults().setInteger(kTWKPrefsSOCKSPort, 13020);
}

std::set<std::string> keysOf(const Value& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

int countEvents(const twk::test::EventCapture& capture, int32_t level, const std::string& text) {
    int n = 0;
    for (const auto& event : capture.newEvents()) {
        if (event->level() == level && event->string().find(text) != std::string::npos) ++n;
    }
    return n;
}

// Servers put into the shared store for the duration of one test.
class SharedStoreServers {
public:
    void add(const TWKProxyServerPtr& server) {
        TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
        added_.push_back(server);
    }
    ~SharedStoreServers() {
        for (const auto& server : added_) TWKProxyCollection::sharedProxyCollection().removeProxy(server);
    }

private:
    std::vector<TWKProxyServerPtr> added_;
};

TWKProxyServerPtr userServer(std::optional<std::string> host, std::optional<std::string> ip) {
    auto server = std::make_shared<TWKProxyServer>();
    server->setProxyType(TWKProxyTypeUser);
    server->setHostname(std::move(host));
    server->setIP(std::move(ip));
    return server;
}

}  // namespace

// The written form of servers read from JSON, per the reading and writing rules.
TEST(ServerModel, JSONRoundTripTable) {
    setDefaultPorts();
    struct Case {
        const char* name;
        Value input;
        int32_t options;
        Value expected;                   // keys that must be written with these values
        std::vector<std::string> absent;  // keys that must not be written
        std::optional<std::set<std::string>> exactKeys;
    };
    const Value httpService = {{"serviceType", 1}, {"configDict", {{"HTTPEnable", true}}}};
    const std::vector<Case> cases = {
        {"own server with serviceTypes ignores services",
         {{"proxyType", 1}, {"shortName", "de1"}, {"serviceTypes", 7}, {"services", {httpService}}},
         0,
         Value::object(),
         {},
         std::nullopt},
        {"upload form of an own server",
         {{"proxyType", 1}, {"shortName", "de1"}, {"order", 3}, {"hostname", "de1.example.net"}, {"serviceTypes", 7}},
         kTWKProxyServerJSONUploadForm,
         {{"enabled", true}, {"proxyType", 1}, {"order", 3}, {"svrid", "de1"}},
         {},
         std::set<std::string>{"enabled", "proxyType", "order", "svrid"}},
        {"upload option on a user server gives the full form",
         {{"proxyType", 4}, {"hostname", "h.example"}, {"UUID", "6F1C0B9E-5D1A-4C4E-9A43-1B2C3D4E5F60"}},
         kTWKProxyServerJSONUploadForm,
         {{"hostname", "h.example"}, {"UUID", "6F1C0B9E-5D1A-4C4E-9A43-1B2C3D4E5F60"}, {"hasipv6", 0}},
         {"svrid"},
         std::nullopt},
        {"specLoc with one blank",
         {{"proxyType", 4}, {"specLoc", "48.85 2.35"}},
         0,
         {{"specLoc", "48.850000 2.350000"}},
         {},
         std::nullopt},
        {"specLoc with two blanks",
         {{"proxyType", 4}, {"specLoc", "48.85  2.35"}},
         0,
         Value::object(),
         {"specLoc"},
         std::nullopt},
        {"specLoc with one number",
         {{"proxyType", 4}, {"specLoc", "48.85"}},
         0,
         Value::object(),
         {"specLoc"},
         std::nullopt},
        {"specLoc with leading blanks and a tail",
         {{"proxyType", 4}, {"specLoc", "-33.9x 18.4"}},
         0,
         {{"specLoc", "-33.900000 18.400000"}},
         {},
         std::nullopt},
        {"no enabled key", {{"proxyType", 4}}, 0, {{"enabled", true}}, {"status", "serviceTypes"}, std::nullopt},
        {"enabled false", {{"proxyType", 4}, {"enabled", false}}, 0, {{"enabled", false}}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWKProxyServerPtr server = TWKProxyServer::initWithJSONDict(c.input);
        const Value written = server->JSONDictWithOptions(c.options);
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            ASSERT_TRUE(written.contains(it.key())) << it.key() << " in " << written.dump();
            EXPECT_EQ(written[it.key()], it.value()) << it.key();
        }
        for (const std::string& key : c.absent) EXPECT_FALSE(written.contains(key)) << key;
        if (c.exactKeys) {
            EXPECT_EQ(keysOf(written), *c.exactKeys);
        }
    }

    // The own server's services come from the preferences, not from the "services" array.
    TWKProxyServerPtr own = TWKProxyServer::initWithJSONDict(cases[0].input);
    EXPECT_EQ(own->serviceTypesAsArray(), (std::vector<uint32_t>{1, 2, 4}));
    auto http = std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(own->serviceForType(1));
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->HTTPPort(), 5002u);
    EXPECT_EQ(http->HTTPSPort(), 5003u);
    EXPECT_TRUE(http->HTTPSEnable());
    EXPECT_EQ(http->parentIdentifier(), "de1");
    auto vpn = std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(own->serviceForType(4));
    ASSERT_NE(vpn, nullptr);
    EXPECT_FALSE(vpn->port().has_value());
    EXPECT_EQ(vpn->proto(), "auto");

    // A new server sits at (0, 0), and its copy is made from its JSON.
    EXPECT_EQ(std::make_shared<TWKProxyServer>()->JSONDict()["specLoc"], "0.000000 0.000000");
    TWKProxyServerPtr down = TWKProxyServer::initWithJSONDict({{"proxyType", 2}, {"status", 3}, {"iuid", "i-1"}});
    EXPECT_TRUE(down->isDown());
    TWKProxyServerPtr copy = down->copy();
    EXPECT_FALSE(copy->isDown());
    EXPECT_EQ(copy->kezIUID(), "i-1");
    EXPECT_TRUE(copy->isEqual(*down));
    EXPECT_NE(copy.get(), down.get());
}

TEST(ServerModel, LenientTypesTable) {
    struct Case {
        const char* name;
        Value input;
        std::function<void(const TWKProxyServer&, const Value& written)> check;
    };
    const std::vector<Case> cases = {
        {"number as hostname",
         {{"hostname", 42}},
         [](const TWKProxyServer& s, const Value& w) {
             EXPECT_FALSE(s.hostname().has_value());
             EXPECT_FALSE(w.contains("hostname"));
         }},
        {"proxyType as text",
         {{"proxyType", "1"}, {"shortName", "x"}},
         [](const TWKProxyServer& s, const Value&) { EXPECT_EQ(s.proxyType(), 1); }},
        {"proxyType of another type",
         {{"proxyType", Value::array()}},
         [](const TWKProxyServer& s, const Value&) { EXPECT_EQ(s.proxyType(), 0); }},
        {"hasipv6 as boolean",
         {{"hasipv6", true}},
         [](const TWKProxyServer& s, const Value& w) {
             EXPECT_EQ(s.IPv6Support(), 1);
             EXPECT_EQ(w["hasipv6"], 1);
         }},
        {"status as fraction",
         {{"status", 3.7}},
         [](const TWKProxyServer& s, const Value&) { EXPECT_EQ(s.proxyStatus(), 3); }},
        {"order as fraction",
         {{"order", 2.5}},
         [](const TWKProxyServer& s, const Value& w) {
             EXPECT_EQ(s.order(), 2.5);
             EXPECT_EQ(w["order"].dump(), "2.5");
         }},
        {"order as integer",
         {{"order", 3}},
         [](const TWKProxyServer&, const Value& w) { EXPECT_EQ(w["order"].dump(), "3"); }},
        {"order as text",
         {{"order", "3"}},
         [](const TWKProxyServer& s, const Value& w) {
             EXPECT_FALSE(s.order().has_value());
             EXPECT_FALSE(w.contains("order"));
         }},
        {"nulls dropped",
         {{"parentHost", nullptr}, {"displayName", "<NULL>"}},
         [](const TWKProxyServer& s, const Value& w) {
             EXPECT_FALSE(s.parentHost().has_value());
             EXPECT_FALSE(s.displayName().has_value());
             EXPECT_FALSE(w.contains("parentHost"));
             EXPECT_FALSE(w.contains("displayName"));
         }},
        {"services as object",
         {{"services", {{"serviceType", 1}, {"configDict", Value::object()}}}},
         [](const TWKProxyServer& s, const Value& w) {
             EXPECT_EQ(s.serviceTypes(), 0u);
             EXPECT_EQ(w["services"], Value::array());
         }},
        {"lower-case UUID",
         {{"UUID", "6f1c0b9e-5d1a-4c4e-9a43-1b2c3d4e5f60"}},
         [](const TWKProxyServer& s, const Value& w) {
             EXPECT_EQ(s.UUID().string(), "6F1C0B9E-5D1A-4C4E-9A43-1B2C3D4E5F60");
             EXPECT_EQ(w["UUID"], "6F1C0B9E-5D1A-4C4E-9A43-1B2C3D4E5F60");
         }},
        {"invalid UUID gives a new one",
         {{"UUID", "nope"}},
         [](const TWKProxyServer& s, const Value&) { EXPECT_NE(s.UUID(), platform::UUID()); }},
        {"enabled unreadable",
         {{"enabled", "maybe"}},
         [](const TWKProxyServer& s, const Value&) { EXPECT_FALSE(s.enabled()); }},
        {"service without settings and one of unknown type skipped",
         {{"services",
           {{{"serviceType", 2}},
            {{"serviceType", 3}, {"configDict", Value::object()}},
            {{"serviceType", 64}, {"configDict", {{"a", 1}}}},
            "junk"}}},
         [](const TWKProxyServer& s, const Value&) { EXPECT_EQ(s.serviceTypesAsArray(), std::vector<uint32_t>{64}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWKProxyServerPtr server = TWKProxyServer::initWithJSONDict(c.input);
        c.check(*server, server->JSONDict());
        // The reader that moves the settings out of a list it owns (loading) reads the same.
        TWKProxyServerPtr moved = TWKProxyServer::initWithJSONDict(Value(c.input));
        c.check(*moved, moved->JSONDict());
    }
}

// A desktop locale with a decimal comma must not change how locations are read and written.
TEST(ServerModel, SpecLocIgnoresDecimalCommaLocale) {
    locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    if (german == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    std::string printed;
    std::string written;
    TWKSpecLoc read;
    std::thread worker([&] {
        locale_t previous = ::uselocale(german);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%f", 1.5);
        printed = buffer;
        TWKProxyServerPtr server = TWKProxyServer::initWithJSONDict({{"proxyType", 4}, {"specLoc", "48.85 2.35"}});
        read = server->specLoc();
        written = server->JSONDict()["specLoc"].get<std::string>();
        ::uselocale(previous);
    });
    worker.join();
    ::freelocale(german);
    EXPECT_EQ(printed, "1,500000");  // the locale is in force on that thread
    EXPECT_EQ(read, (TWKSpecLoc{2.35, 48.85}));
    EXPECT_EQ(written, "48.850000 2.350000");
}

TEST(ServerModel, EligibleServicesTable) {
    struct Case {
        const char* name;
        int64_t mode;
        std::optional<Value> order;  // none: no value for the key
        std::vector<uint32_t> types;
        std::vector<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"VPN, LXVPN first", 1, Value{16, 4}, {4, 16}, {16, 4}},
        {"VPN, OpenVPN first, LXVPN absent from the order", 1, Value{4}, {4, 16}, {4, 16}},
        {"VPN, only IKEv2", 1, Value{4, 8, 64, 128, 16}, {8}, {}},
        {"HTTP proxy mode", 2, Value{4, 8, 64, 128, 16}, {1, 2, 4}, {1}},
        {"SOCKS mode", 3, Value{4, 8, 64, 128, 16}, {1, 2, 4}, {2}},
        {"unknown mode", 7, Value{4}, {1, 2, 4}, {}},
        {"no order keeps the map order", 1, std::nullopt, {4, 16}, {4, 16}},
        {"order of fractions and texts", 1, Value{"16", 16.0, 4}, {4, 16}, {16, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setInteger(kTWKPrefsConnMode, c.mode);
        if (c.order) {
            defaults().setObject(kTWKPrefsVPNServiceOrder, *c.order);
        } else {
            defaults().removeObjectForKey(kTWKPrefsVPNServiceOrder);
        }
        auto server = std::make_shared<TWKProxyServer>();
        for (uint32_t type : c.types) {
            ASSERT_TRUE(server->addService(TWKProxyService::classForProxyServiceType(type)()));
        }
        std::vector<uint32_t> got;
        for (const auto& service : server->eligibleServicesSortedBestFirst()) got.push_back(service->serviceType());
        EXPECT_EQ(got, c.expected);
    }
    defaults().removeObjectForKey(kTWKPrefsConnMode);
}

TEST(ServerModel, SetConfigValueAnnouncesOnlyChanges) {
    TWKProxyServicePtr service = std::make_shared<TWKProxyServiceProxyHTTP>();
    ASSERT_TRUE(service->setConfigValue(Value(true), "HTTPEnable"));
    int announcements = 0;
    platform::Token token =
        service->addObserver("confDict", 0, "", [&](const platform::KeyValueChange&) { ++announcements; });
    const std::shared_ptr<const Value> before = service->confDict();

    EXPECT_FALSE(service->setConfigValue(Value(), "HTTPPort"));  // absent: nothing happens
    EXPECT_EQ(announcements, 0);
    EXPECT_TRUE(service->setConfigValue(Value(), "HTTPEnable"));  // present: removed
    EXPECT_EQ(announcements, 1);
    EXPECT_FALSE(service->confDict()->contains("HTTPEnable"));
    EXPECT_TRUE(before->contains("HTTPEnable"));  // a dictionary taken earlier is unchanged

    auto http = std::static_pointer_cast<TWKProxyServiceProxyHTTP>(service);
    http->setHTTPPort(8080);
    http->setHTTPSEnable(true);
    EXPECT_EQ(announcements, 3);
    EXPECT_TRUE((*service->confDict())["HTTPPort"].is_number_unsigned());
    EXPECT_TRUE((*service->confDict())["HTTPSEnable"].is_boolean());
}

// The proxy settings dictionaries, with servers of the shared store as parents.
TEST(ServerModel, ConfDictNativeTable) {
    SharedStoreServers store;
    auto hostAndIP = userServer("proxy.example.net", "192.0.2.7");
    auto ipOnly = userServer(std::nullopt, "192.0.2.8");
    auto emptyHost = userServer("", "192.0.2.9");
    for (const auto& server : {hostAndIP, ipOnly, emptyHost}) store.add(server);

    auto makeHTTP = [](const TWKProxyServerPtr& server) {
        auto http = std::make_shared<TWKProxyServiceProxyHTTP>();
        http->setHTTPEnable(true);
        http->setHTTPSEnable(false);
        http->setHTTPPort(5002);
        if (server) {
            EXPECT_TRUE(server->addService(http));
        }
        return http;
    };
    struct Case {
        const char* name;
        std::shared_ptr<TWKProxyServiceProxyHTTP> service;
        Value expected;
    };
    const std::vector<Case> cases = {
        {"host name and IP",
         makeHTTP(hostAndIP),
         {{"http", {{"enable", true}, {"server", "proxy.example.net"}, {"port", 5002}}},
          {"https", {{"enable", false}}},
          {"socks", Value::object()}}},
        {"IP only",
         makeHTTP(ipOnly),
         {{"http", {{"enable", true}, {"server", "192.0.2.8"}, {"port", 5002}}},
          {"https", {{"enable", false}}},
          {"socks", Value::object()}}},
        {"empty host name",
         makeHTTP(emptyHost),
         {{"http", {{"enable", true}, {"server", ""}, {"port", 5002}}},
          {"https", {{"enable", false}}},
          {"socks", Value::object()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.service->confDictNative(), c.expected);
    }

    // A parent that is not in the store: no parent, no IPv6, no "server", one ERROR line.
    auto orphan = std::make_shared<TWKProxyServiceProxySOCKS>();
    orphan->setParentIdentifier("0B0B0B0B-0000-4000-8000-000000000000");
    orphan->setSOCKSEnable(true);
    orphan->setSOCKSUsername("u");
    orphan->setSOCKSPW("p");
    orphan->setExceptions(std::vector<std::string>{"*.local"});
    twk::test::EventCapture capture;
    EXPECT_EQ(orphan->parent(), nullptr);
    EXPECT_FALSE(orphan->supportsIPv6());
    EXPECT_EQ(orphan->confDictNative(),
              (Value{{"exceptions", {"*.local"}},
                     {"socks", {{"enable", true}, {"port", 0}, {"username", "u"}, {"pw", "p"}}}}));
    EXPECT_EQ(countEvents(capture, 8, "Invalid conf in TWKProxyServiceSOCKSProxy"), 1);

    // A JSON service keeps exactly its settings.
    auto fromJSON = std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(
        TWKProxyService::proxyServiceWithJSONDict({{"serviceType", 1}, {"configDict", {{"HTTPEnable", true}}}}));
    ASSERT_NE(fromJSON, nullptr);
    EXPECT_EQ(fromJSON->HTTPPort(), 0u);
    EXPECT_FALSE(fromJSON->HTTPSEnable());
}

TEST(ServerModel, ProxyURLTable) {
    SharedStoreServers store;
    auto own = std::make_shared<TWKProxyServer>();
    own->setProxyType(TWKProxyTypeTarnwick);
    own->setShortName("de1");
    auto blank = std::make_shared<TWKProxyServer>();
    blank->setProxyType(TWKProxyTypeTarnwick);
    blank->setShortName("de 1");
    auto user = userServer("h", std::nullopt);
    for (const auto& server : {own, blank, user}) store.add(server);
    struct Case {
        const char* name;
        TWKProxyServerPtr server;
        uint32_t type;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"own OpenVPN", own, 4, "tarnwick-vpn://de1/"},
        {"own IPSec", own, 64, "tarnwick-vpn://de1/"},
        {"own HTTP", own, 1, "tarnwick-proxy://de1/"},
        {"own SOCKS", own, 2, "tarnwick-socks://de1/"},
        {"Kez", own, 32, "tarnwick://de1/"},
        {"user server by UUID", user, 4, "tarnwick-vpn://" + user->UUID().string() + "/"},
        {"short name with a blank", blank, 4, std::nullopt},
        {"no server", nullptr, 4, "tarnwick-vpn:///"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWKProxyServicePtr service = TWKProxyService::classForProxyServiceType(c.type)();
        if (c.server) {
            ASSERT_TRUE(c.server->addService(service));
        }
        EXPECT_EQ(service->proxyURL(), c.expected);
        if (c.server && c.expected && (c.type == 1 || c.type == 2 || c.type == 4)) {
            EXPECT_EQ(TWKProxyCollection::sharedProxyCollection().proxyServiceWithURL(*c.expected), service);
        }
    }
    // The URL of a named-only VPN type leads to the server's OpenVPN service.
    EXPECT_EQ(TWKProxyCollection::sharedProxyCollection().proxyServiceWithURL("tarnwick-vpn://de1/"),
              own->serviceForType(4));
}

TEST(ServerModel, AddAndRemoveServiceRefusals) {
    auto server = std::make_shared<TWKProxyServer>();
    auto first = std::make_shared<TWKProxyServiceOpenVPN>();
    int announcements = 0;
    platform::Token token =
        server->addObserver("services", 0, "", [&](const platform::KeyValueChange&) { ++announcements; });
    ASSERT_TRUE(server->addService(first));
    EXPECT_EQ(first->parentIdentifier(), server->uniqueIdentifier());

    EXPECT_FALSE(server->addService(std::make_shared<TWKProxyServiceOpenVPN>()));  // second of its type
    EXPECT_EQ(server->serviceForType(4), first);

    auto other = std::make_shared<TWKProxyServer>();
    twk::test::EventCapture capture;
    EXPECT_FALSE(other->addService(first));  // it has a parent already
    EXPECT_EQ(countEvents(capture, 8, "when the service already had a parent."), 1);
    EXPECT_EQ(other->serviceTypes(), 0u);
    EXPECT_FALSE(server->addService(nullptr));
    EXPECT_EQ(announcements, 1);

    // Only that very instance is removed, and it loses its parent.
    auto lookalike = std::make_shared<TWKProxyServiceOpenVPN>();
    lookalike->setParentIdentifier(first->parentIdentifier());
    EXPECT_TRUE(lookalike->isEqual(*first));
    EXPECT_FALSE(server->removeService(lookalike));
    EXPECT_TRUE(server->removeService(first));
    EXPECT_FALSE(first->parentIdentifier().has_value());
    EXPECT_EQ(server->serviceForType(4), nullptr);
    EXPECT_EQ(announcements, 2);
    EXPECT_TRUE(server->addService(first));
    EXPECT_TRUE(server->removeServiceOfType(4));
    EXPECT_FALSE(server->removeServiceOfType(4));
    EXPECT_EQ(announcements, 4);
}

TEST(ServerModel, ParentFollowsTheStore) {
    TWKProxyCollection& shared = TWKProxyCollection::sharedProxyCollection();
    SharedStoreServers store;
    auto server = userServer("a.example", std::nullopt);
    auto service = std::make_shared<TWKProxyServiceProxyHTTP>();
    ASSERT_TRUE(server->addService(service));
    store.add(server);
    EXPECT_EQ(service->parent(), server);

    // A merge replaces the object: the old service now reaches the store's new object.
    Value list = Value::array();
    for (const auto& s : *shared.proxies()) list.push_back(s->JSONDict());
    shared.setProxiesFromArrayOfJSONDicts(list, false);
    TWKProxyServerPtr replacement = shared.proxyWithUUID(server->UUID().string());
    ASSERT_NE(replacement, nullptr);
    ASSERT_NE(replacement, server);
    EXPECT_EQ(service->parent(), replacement);
    EXPECT_EQ(replacement->serviceForType(1)->parent(), replacement);
    store.add(replacement);

    // Gone from the store: no parent, although the old object still lives.
    shared.removeProxy(replacement);
    EXPECT_EQ(service->parent(), nullptr);
}

TEST(ServerModel, OpenVPNServiceJSONAndRemotes) {
    auto vpn = std::make_shared<TWKProxyServiceOpenVPN>();
    EXPECT_EQ(vpn->port(), 1194u);
    EXPECT_EQ(vpn->proto(), "udp");
    EXPECT_TRUE(vpn->comp_lzo());
    EXPECT_FALSE(vpn->JSONDict().contains("remotes"));  // never set

    vpn->setConfigurationMode(TWKOpenVPNConfigurationModeNative);
    vpn->setRemotes(std::vector<Value>{{{"host", "r.example"}, {"port", 443}}});
    vpn->setConfigValue(Value("-----BEGIN PRIVATE KEY-----\n"), "key");
    vpn->setCipher("  AES-256-GCM \n");
    EXPECT_EQ(vpn->cipher(), "AES-256-GCM");
    vpn->setCipher(" \n");
    EXPECT_FALSE(vpn->cipher().has_value());
    const Value written = vpn->JSONDict();
    EXPECT_EQ(written["configuration_mode"], 1);
    EXPECT_EQ(written["remotes"], (Value{{{"host", "r.example"}, {"port", 443}}}));

    auto read = std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(TWKProxyService::proxyServiceWithJSONDict(written));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->configurationMode(), 1);
    EXPECT_EQ(read->JSONDict(), written);
    EXPECT_TRUE(read->isEqual(*vpn));

    // Switching to manual keeps the automatic list of that moment.
    SharedStoreServers store;
    auto server = userServer("vpn.example", "192.0.2.1");
    server->setIPv6Support(TWKIPv6SupportOpenVPN);
    auto automatic = std::make_shared<TWKProxyServiceOpenVPN>();
    ASSERT_TRUE(server->addService(automatic));
    store.add(server);
    EXPECT_TRUE(automatic->supportsIPv6());
    const std::vector<Value> expected{{{"host", "vpn.example"}, {"port", 1194}},
                                      {{"host", "192.0.2.1"}, {"port", 1194}}};
    EXPECT_EQ(automatic->remotes(), expected);
    automatic->setAuto_remote(false);
    server->setHostname("moved.example");
    EXPECT_EQ(automatic->remotes(), expected);

    // Without a "configDict" no service is made.
    twk::test::EventCapture capture;
    EXPECT_EQ(TWKProxyService::proxyServiceWithJSONDict({{"serviceType", 4}, {"configDict", "x"}}), nullptr);
    EXPECT_EQ(countEvents(capture, 8, "Invalid conf dictionary. Returning nil."), 1);
}

// Meaningful in the sanitizer builds: services change while another thread reads them.
TEST(ServerModel, ServicesRaceWithReaders) {
    defaults().setInteger(kTWKPrefsConnMode, 1);
    defaults().setObject(kTWKPrefsVPNServiceOrder, Value{4, 8, 64, 128, 16});
    auto server = std::make_shared<TWKProxyServer>();
    server->setProxyType(TWKProxyTypeUser);
    ASSERT_TRUE(server->addService(std::make_shared<TWKProxyServiceMJVPN>()));
    std::atomic<bool> done{false};
    size_t reads = 0;
    std::thread reader([&] {
        while (!done.load()) {
            for (const auto& service : server->eligibleServicesSortedBestFirst()) {
                EXPECT_TRUE(service->serviceType() == 4 || service->serviceType() == 16);
            }
            if (auto vpn = server->serviceForType(4)) {
                EXPECT_EQ(vpn->serviceType(), 4u);
            }
            EXPECT_TRUE(server->JSONDict()["services"].is_array());
            ++reads;
        }
    });
    for (int i = 0; i < 10000; ++i) {
        auto vpn = std::make_shared<TWKProxyServiceOpenVPN>();
        ASSERT_TRUE(server->addService(vpn));
        ASSERT_TRUE(server->removeService(vpn));
    }
    done = true;
    reader.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(server->serviceTypesAsArray(), std::vector<uint32_t>{16});
    defaults().removeObjectForKey(kTWKPrefsConnMode);
}

TEST(ServerModel, AnnouncementsOfLocationAndCountry) {
    auto server = std::make_shared<TWKProxyServer>();
    std::vector<std::string> order;
    std::vector<platform::Token> tokens;
    for (const char* key : {"ICC", "specLoc", "specLocName", "country"}) {
        tokens.push_back(
            server->addObserver(key, platform::kvo::Prior, "", [&order, key](const platform::KeyValueChange& c) {
                order.push_back(std::string(c.isPrior ? "will " : "did ") + key);
            }));
    }
    server->setICC("fr", TWKSpecLoc{2.35, 48.85}, "Paris");
    EXPECT_EQ(server->ICC(), "fr");
    EXPECT_EQ(server->specLoc(), (TWKSpecLoc{2.35, 48.85}));
    EXPECT_EQ(std::count(order.begin(), order.end(), "will country"), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "did country"), 1);
    std::vector<std::string> fields;
    for (const auto& entry : order) {
        if (entry.find("country") == std::string::npos) fields.push_back(entry);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"will ICC", "will specLoc", "will specLocName", "did ICC",
                                                "did specLoc", "did specLocName"}));
}
