// The defaults the core reads: the shared table and reading it back through user defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TWKPrefs.hpp"
#include "platform/defaults.hpp"
#include "platform/value.hpp"
#include "test_files.hpp"

namespace {

using platform::Value;

TEST(CorePrefs, KeyConstantsAreTheirOwnNames) {
#define TWK_KEY(name) {name, #name}
    const std::vector<std::pair<const char*, const char*>> keys = {
        TWK_KEY(kTWKPrefsConnMode),
        TWK_KEY(kTWKPrefsVPNServiceOrder),
        TWK_KEY(kTWKPrefsHTTPProxyPort),
        TWK_KEY(kTWKPrefsHTTPSProxyPort),
        TWK_KEY(kTWKPrefsSOCKSPort),
        TWK_KEY(kTWKPrefsStunnelMode),
        TWK_KEY(kTWKPrefsKillSwitch),
        TWK_KEY(kTWKPrefsIPv6Management),
        TWK_KEY(kTWKPrefsDNSTKVPNPrimary),
        TWK_KEY(kTWKPrefsDNSTKVPNSecondary),
        TWK_KEY(kTWKPrefsDNSOtherPrimary),
        TWK_KEY(kTWKPrefsDNSOtherSecondary),
        TWK_KEY(kTWKPrefsDNSCustom),
        TWK_KEY(kTWKPrefsSyncEnabled),
        TWK_KEY(kTWKPrefsOpenVPNRemoteCertTLS),
        TWK_KEY(kTWKStateNumSuccessfulConnections),
        TWK_KEY(kTWKStateNumFailedConnections),
        TWK_KEY(kTWKStateNumSuccessfulConnectionsSinceLastAsk),
        TWK_KEY(kTWKStateNumFailedConnectionsSinceLastAsk),
    };
#undef TWK_KEY
    for (const auto& [value, name] : keys) EXPECT_STREQ(value, name);
}

TEST(CorePrefs, DefaultDefaultsHoldExactlyTheCoreKeysWithTheirJSONTypes) {
    struct Entry {
        const char* key;
        Value value;
    };
    const std::vector<Entry> expected = {
        {kTWKPrefsConnMode, 1},
        {kTWKPrefsVPNServiceOrder, Value::array({4, 8, 64, 128, 16})},
        {kTWKPrefsHTTPProxyPort, 5002},
        {kTWKPrefsHTTPSProxyPort, 5002},
        {kTWKPrefsSOCKSPort, 13020},
        {kTWKPrefsStunnelMode, 1},
        {kTWKPrefsKillSwitch, true},
        {kTWKPrefsIPv6Management, 1},
        {kTWKPrefsDNSTKVPNPrimary, 2},
        {kTWKPrefsDNSTKVPNSecondary, 3},
        {kTWKPrefsDNSOtherPrimary, 3},
        {kTWKPrefsDNSOtherSecondary, 1},
        {kTWKPrefsDNSCustom, ""},
        {kTWKPrefsSyncEnabled, false},
        {kTWKPrefsOpenVPNRemoteCertTLS, true},
        {kTWKStateNumSuccessfulConnections, 0},
        {kTWKStateNumFailedConnections, 0},
        {kTWKStateNumSuccessfulConnectionsSinceLastAsk, 0},
        {kTWKStateNumFailedConnectionsSinceLastAsk, 0},
    };
    const Value defaults = TWKCoreDefaultDefaults();
    ASSERT_TRUE(defaults.is_object());
    EXPECT_EQ(defaults.size(), expected.size());
    // The JSON form is what the shell merges into its table: integers stay integers, flags booleans.
    const auto kind = [](const Value& v) {
        if (v.is_boolean()) return std::string("boolean");
        if (v.is_number_float()) return std::string("fraction");
        if (v.is_number()) return std::string("integer");
        return std::string(v.type_name());
    };
    for (const Entry& e : expected) {
        SCOPED_TRACE(e.key);
        ASSERT_TRUE(defaults.contains(e.key));
        const Value& actual = defaults.at(e.key);
        EXPECT_EQ(actual, e.value);
        EXPECT_EQ(kind(actual), kind(e.value));
        if (actual.is_array()) {
            for (const Value& element : actual) EXPECT_EQ(kind(element), "integer");
        }
    }
    EXPECT_EQ(TWKCoreDefaultDefaults(), defaults) << "a fresh object each call, always the same";
}

TEST(CorePrefs, RegisteredDefaultsReadBackThroughUserDefaults) {
    twk::test::TempDir dir("prefs");
    platform::Defaults& defaults = platform::Defaults::forFile(dir.path() / "com.dovrekzo.Tarnwick.json");
    defaults.registerDefaults(TWKCoreDefaultDefaults());

    EXPECT_EQ(defaults.integerForKey(kTWKPrefsConnMode), 1);
    EXPECT_EQ(defaults.integerForKey(kTWKPrefsSOCKSPort), 13020);
    EXPECT_EQ(defaults.integerForKey(kTWKPrefsDNSOtherPrimary), 3);
    EXPECT_TRUE(defaults.boolForKey(kTWKPrefsKillSwitch));
    EXPECT_FALSE(defaults.boolForKey(kTWKPrefsSyncEnabled));
    EXPECT_EQ(defaults.stringForKey(kTWKPrefsDNSCustom), std::optional<std::string>(""));
    const std::optional<Value> order = defaults.arrayForKey(kTWKPrefsVPNServiceOrder);
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, Value::array({4, 8, 64, 128, 16}));

    // A stored value wins over the registered one; removing it brings the default back.
    defaults.setInteger(kTWKPrefsConnMode, 3);
    EXPECT_EQ(defaults.integerForKey(kTWKPrefsConnMode), 3);
    defaults.removeObjectForKey(kTWKPrefsConnMode);
    EXPECT_EQ(defaults.integerForKey(kTWKPrefsConnMode), 1);
}

}  // namespace
