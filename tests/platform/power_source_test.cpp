// Power supplies read from fixture trees shaped like /sys/class/power_supply.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/power_source.hpp"
#include "test_files.hpp"

namespace {

using Supplies = std::map<std::string, std::map<std::string, std::string>>;

// The root is created even when there are no supplies, so "no entries" is an existing empty folder
// and not a missing one. A newline ends each value, as in sysfs, and the reader must not let it
// spoil its comparisons.
void writeTree(const std::filesystem::path& root, const Supplies& supplies) {
    std::filesystem::create_directories(root);
    for (const auto& [name, attributes] : supplies) {
        std::filesystem::create_directories(root / name);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // anything reads it.
        for (const auto& [key, value] : attributes) std::ofstream(root / name / key) << value << "\n";
    }
}

TEST(PowerSource, Trees) {
    struct Case {
        const char* name;
        Supplies supplies;
        bool battery;
        // Empty means that nothing is known about the supply, which is different from "AC Power".
        std::optional<std::string> source;
    };
    // An online supply outweighs a battery that reports discharging. A battery with scope "Device"
    // is not internal, and its discharging does not turn the answer into "Battery Power"; one
    // without a scope counts as internal.
    const std::vector<Case> cases = {
        {"no entries", {}, false, std::nullopt},
        {"mains online, battery looks discharging",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
         true,
         "AC Power"},
        {"mains offline, system battery discharging",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}}}},
         true,
         "Battery Power"},
        {"only a mouse battery",
         {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}},
         false,
         "AC Power"},
        {"USB-C supply online", {{"ucsi", {{"type", "USB_PD"}, {"online", "1"}}}}, false, "AC Power"},
        {"battery full without a mains entry", {{"BAT1", {{"type", "Battery"}, {"status", "Full"}}}}, true, "AC Power"},
        {"an entry without type is ignored", {{"odd", {{"online", "1"}}}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh folder for each row keeps one row's supplies out of the next.
        twk::test::TempDir dir("power");
        writeTree(dir.path() / "power_supply", c.supplies);
        platform::PowerSource source(dir.path() / "power_supply");
        EXPECT_EQ(source.hasInternalBattery(), c.battery) << c.name;
        EXPECT_EQ(source.providingSource(), c.source) << c.name;
    }
    platform::PowerSource missing("/nonexistent/power_supply");
    // An absent folder is reported as no information, not as a failure.
    EXPECT_FALSE(missing.hasInformation());
    EXPECT_EQ(missing.providingSource(), std::nullopt);
}

}  // namespace
