// The settings table: every row's key, type and default as a reader sees it, coercions, stored values
// over defaults, and what the defaults file holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "UiTest.hpp"
#include "app/TWKAppDelegate.hpp"
#include "app/TWKAppPrefs.hpp"
#include "platform/defaults.hpp"
#include "platform/value.hpp"

namespace {

using twk::test::UiTest;

// Checks the application's settings against a hand-written list of expected defaults. Each test
// starts with an empty directory for its defaults file and the defaults registered on top, so a
// read gives the registered value until the test stores one. The first test compares in both
// directions: every listed row must be in the merged table and read back correctly, and an
// unlisted key must belong to one of the libraries' tables. The second test stores, coerces and
// removes values, then parses the file on disk to see what was really written.
struct Row {
    const char* key;
    // The alternative held is part of the expectation, as it picks the type check and the reader
    // for the row. Literals are therefore spelled int64_t{1}, 20.0 or std::string("auto"): 20.0
    // demands a floating-point entry, where int64_t{20} would demand an integer.
    std::variant<int64_t, bool, double, std::string, platform::Value> value;
};

// The 47 rows, in their order.
const std::vector<Row>& rows() {
    // Keys are written out as text and not through the constants, so a constant whose text changes
    // doesn't change the expectation with it. The static table is built once, and the returned
    // reference stays valid for the whole run.
    static const std::vector<Row> table = {
        {"kTWKPrefsKeyConsoleViewMode", int64_t{1}},
        {"kTWKPrefsKeyConsoleShowGlobe", true},
        {"kTWKPrefsGlobeShowClouds", true},
        {"kTWKPrefsGlobeLowPower", true},
        {"kTWKPrefsGlobeLightingMode", int64_t{0}},
        {"kTWKPrefsKeyMatrixTimeout", 20.0},
        {"kTWKPrefsTestMatrixPreset", std::string("assorted")},
        {"kTWKPrefsKillSwitch", true},
        {"kTWKPrefsConnMode", int64_t{1}},
        {"kTWKPrefsMinLogLevel", int64_t{2}},
        {"kTWKPrefsVPNServiceOrder", platform::Value::array({4, 8, 64, 128, 16})},
        {"kTWKPrefsLatencyDisplayStyle", int64_t{1}},
        {"kTWKPrefsLatencyDisplayUnit", int64_t{1}},
        {"kTWKPrefsStunnelMode", int64_t{1}},
        {"kTWKPrefsAnimate", true},
        {"kTWKPrefsGlobeBGHue", 0.64},
        {"kTWKPrefsGlobeBGSat", 0.46},
        {"kTWKPrefsIPv6Management", int64_t{1}},
        {"kTWKPrefsDNSTKVPNPrimary", int64_t{2}},
        {"kTWKPrefsDNSTKVPNSecondary", int64_t{3}},
        {"kTWKPrefsDNSOtherPrimary", int64_t{3}},
        {"kTWKPrefsDNSOtherSecondary", int64_t{1}},
        {"kTWKPrefsDNSCustom", std::string("")},
        {"kTWKPrefsDockIconMode", int64_t{2}},
        {"kTWKPrefsStatusItemMode", int64_t{1}},
        {"kTWKPrefsLaunchAtLogin", false},
        {"kTWKPrefsRestoreConnection", false},
        {"kTWKPrefsSyncEnabled", false},
        {"kTWKPrefsCustomSites", platform::Value::array()},
        {"kTWKPrefsSoundSet", int64_t{0}},
        {"kTWKPrefsSoundEnableCondition", int64_t{1}},
        {"kTWKPrefsSoundVolume", 0.75},
        {"kTWKPrefsHTTPProxyPort", int64_t{5002}},
        {"kTWKPrefsHTTPSProxyPort", int64_t{5002}},
        {"kTWKPrefsSOCKSPort", int64_t{13020}},
        {"kTWKPrefsUseNearestServerByDefault", true},
        {"kTWKPrefsHideConsoleInBackground", false},
        {"kTWKPrefsHideDockIcon", false},
        {"kTWKPrefsConsoleMode", std::string("regular")},
        {"kTWKPrefsConsoleMiniType", int64_t{1}},
        {"kTWKPrefsConsoleMiniFloat", false},
        {"kTWKPrefsOpenVPNProtocols", std::string("auto")},
        {"kTWKStateOnboardingState", int64_t{0}},
        {"kTWKStateNumSuccessfulConnections", int64_t{0}},
        {"kTWKStateNumFailedConnections", int64_t{0}},
        {"kTWKStateNumSuccessfulConnectionsSinceLastAsk", int64_t{0}},
        {"kTWKStateNumFailedConnectionsSinceLastAsk", int64_t{0}},
    };
    return table;
}

class SettingsTest : public UiTest {
protected:
    // TMPDIR must be set, because the path is built straight from what getenv returns.
    void SetUp() override {
        UiTest::SetUp();
        // The running test's name is part of the directory, so tests of this fixture don't share a
        // file.
        file_ = std::filesystem::path(std::getenv("TMPDIR")) /
                ("settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) /
                "com.dovrekzo.Tarnwick.json";
        // Leftovers go before the Defaults object is made; a value stored by an earlier run would
        // otherwise hide the default under test.
        std::filesystem::remove_all(file_.parent_path());
        defaults_.emplace(file_);
        TWKAppRegisterDefaults(*defaults_);
    }
    std::filesystem::path file_;
    // Optional because the object can only be built in SetUp, once the path is known.
    std::optional<platform::Defaults> defaults_;
};

TEST_F(SettingsTest, EveryRowReadsItsDefault) {
    // Guards the list itself: a row dropped from it would otherwise only weaken the test without
    // failing it.
    ASSERT_EQ(rows().size(), 47u);
    const platform::Value table = TWKAppDefaultDefaults();
    const platform::Value core = TWKCoreDefaultDefaults();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.key);
        ASSERT_TRUE(table.contains(row.key));
        const platform::Value& entry = table[row.key];
        platform::Defaults& d = *defaults_;
        if (const auto* i = std::get_if<int64_t>(&row.value)) {
            // The entry's type is checked apart from the value because the readers coerce: an
            // integer 1 also reads as true through boolForKey, so a matching read alone doesn't
            // prove the type.
            EXPECT_TRUE(entry.is_number_integer());
            EXPECT_EQ(d.integerForKey(row.key), *i);
        } else if (const auto* b = std::get_if<bool>(&row.value)) {
            EXPECT_TRUE(entry.is_boolean());
            EXPECT_EQ(d.boolForKey(row.key), *b);
        } else if (const auto* x = std::get_if<double>(&row.value)) {
            EXPECT_TRUE(entry.is_number_float());
            EXPECT_NEAR(d.doubleForKey(row.key), *x, 1e-9);
        } else if (const auto* s = std::get_if<std::string>(&row.value)) {
            EXPECT_EQ(d.stringForKey(row.key), *s);
        } else {
            // What remains is the platform::Value alternative, so std::get can't throw. Arrays
            // compare element by element, which makes the order 4, 8, 64, 128, 16 part of the
            // expectation.
            EXPECT_EQ(d.arrayForKey(row.key), std::get<platform::Value>(row.value));
        }
    }
    // The libraries' own tables share no key, and each is in the application's table.
    const platform::Value console = TWKConsoleDefaultDefaults(), globe = TWKGlobeDefaultDefaults(),
                          diagnostics = TWKDiagnosticsDefaultDefaults();
    // Pointers let the loops below tell a table from itself by address, even if two tables had
    // equal contents.
    const std::vector<const platform::Value*> libraries = {&core, &console, &globe, &diagnostics};
    for (const platform::Value* library : libraries) {
        for (const auto& [key, value] : library->items()) {
            for (const platform::Value* other : libraries) {
                if (other != library) {
                    // With no key in two tables, the order in which they are merged can't change a
                    // value. The nested loops visit each pair twice, once from either side.
                    EXPECT_FALSE(other->contains(key)) << key;
                }
            }
            EXPECT_TRUE(table.contains(key)) << key;
        }
    }
    // Anything beyond the 47 rows is a key of one of the libraries.
    std::set<std::string> listed;
    // The reverse direction: the first loop finds missing rows, this one finds keys that were
    // added to the table without a row here.
    for (const Row& row : rows()) listed.insert(row.key);
    for (const auto& [key, value] : table.items()) {
        if (!listed.contains(key)) {
            EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                                    [&key](const platform::Value* library) { return library->contains(key); }))
                << key;
        }
    }
    // The speed test's settings reach the application through the merged table.
    EXPECT_EQ(defaults_->stringForKey(kTWKPrefsSpeedTestDefaultEndpoint),
              "http://speedtest.invalid/cgi-bin/speedtest");
    EXPECT_EQ(TWKAppDelegate::defaultDefaultForKey(kTWKPrefsSpeedTestDefaultEndpoint),
              platform::Value("http://speedtest.invalid/cgi-bin/speedtest"));
    EXPECT_EQ(defaults_->stringForKey(kTWKPrefsSpeedTestServerDomain), "speed.invalid");
}

TEST_F(SettingsTest, CoercionsStoredValuesAndTheTableOfDefaults) {
    platform::Defaults& d = *defaults_;
    // Row 25 is an integer used as a boolean, and may be written back as a boolean.
    EXPECT_EQ(d.integerForKey(kTWKPrefsStatusItemMode), 1);
    EXPECT_TRUE(d.boolForKey(kTWKPrefsStatusItemMode));
    // The boolean replaces the integer default of 1, and the integer reader has to turn false into
    // 0.
    d.setBool(kTWKPrefsStatusItemMode, false);
    EXPECT_EQ(d.integerForKey(kTWKPrefsStatusItemMode), 0);
    EXPECT_FALSE(d.boolForKey(kTWKPrefsStatusItemMode));

    // A stored value wins; removing it brings the default back.
    d.setInteger(kTWKPrefsConnMode, 3);
    EXPECT_EQ(d.integerForKey(kTWKPrefsConnMode), 3);
    d.removeObjectForKey(kTWKPrefsConnMode);
    EXPECT_EQ(d.integerForKey(kTWKPrefsConnMode), 1);

    // Storing 0.2 changes what the reader returns, but the table of defaults must go on answering
    // 0.64. A key without a default, the last one asked for here, gives an empty optional.
    d.setDouble(kTWKPrefsGlobeBGHue, 0.2);
    EXPECT_NEAR(d.doubleForKey(kTWKPrefsGlobeBGHue), 0.2, 1e-9);
    ASSERT_TRUE(TWKAppDefaultDefaultForKey("kTWKPrefsGlobeBGHue").has_value());
    EXPECT_NEAR(TWKAppDefaultDefaultForKey("kTWKPrefsGlobeBGHue")->get<double>(), 0.64, 1e-9);
    EXPECT_FALSE(TWKAppDefaultDefaultForKey(kTWKStateLastProxySvrid).has_value());

    // The file holds only what was stored, and only its owner can read it.
    std::ifstream in(file_);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::ErrorPtr error;
    const std::optional<platform::Value> stored = platform::json::parse(text, &error);
    ASSERT_TRUE(stored && stored->is_object()) << text;
    std::set<std::string> keys;
    for (const auto& [key, value] : stored->items()) keys.insert(key);
    // The connection mode was stored and then removed, so it must be gone from the file as well.
    // Comparing the whole set also shows that registered defaults are not written out.
    EXPECT_EQ(keys, (std::set<std::string>{kTWKPrefsStatusItemMode, kTWKPrefsGlobeBGHue}));
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
