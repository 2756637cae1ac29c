/*
 * Checks that log entries come out with the right type, syslog priority and text, and that the
 * Info and Debug types obey a level read from the environment. The fixture swaps the logger's
 * output for a sink that copies what it gets into a vector, so a test writes through OSLog and
 * then inspects that vector. Both the sink and the level are process-wide state, so the fixture
 * installs the sink before a test and puts both back afterwards. A test that depends on Info or
 * Debug has to set the level itself first.
 */
#include "platform/oslog.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::OSLog;
using platform::OSLogType;

struct Entry {
    OSLogType type;
    int priority;
    std::string subsystem;
    std::string category;
    std::string message;
};

class OSLogTest : public testing::Test {
protected:
    void SetUp() override {
        OSLog::setSinkForTesting([this](OSLogType type, int priority, std::string_view subsystem,
                                        std::string_view category, std::string_view message) {
            entries_.push_back({type, priority, std::string(subsystem), std::string(category), std::string(message)});
        });
    }
    // The sink holds a pointer to this fixture, so it has to go before the fixture is destroyed; a
    // later write would otherwise reach a dead vector.
    void TearDown() override {
        OSLog::setSinkForTesting(nullptr);
        restoreLevel();
    }

    // Changing the variable is not enough, so the level is reloaded after it. An empty optional
    // removes the variable, which is a different input from an empty string.
    static void setLevel(std::optional<std::string> value) {
        if (value) {
            ::setenv("TARNWICK_OSLOG_LEVEL", value->c_str(), 1);
        } else {
            ::unsetenv("TARNWICK_OSLOG_LEVEL");
        }
        platform::loadOSLogLevelFromEnvironment();
    }
    void restoreLevel() {
        setLevel(original_);
    }

    std::vector<Entry> entries_;
    // Read while the fixture is constructed, before a test body can change the variable. The value
    // is copied because a later setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> original_ = [] {
        const char* v = std::getenv("TARNWICK_OSLOG_LEVEL");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }();
};

TEST_F(OSLogTest, EachTypeReachesTheSinkWithItsPriority) {
    // Without this level Info and Debug would be filtered out and their rows would find no entry.
    setLevel("debug");
    const OSLog log("com.dovrekzo.Test", "cat");
    struct Case {
        OSLogType type;
        int priority;
    };
    const std::vector<Case> cases = {
        {OSLogType::Default, LOG_NOTICE}, {OSLogType::Info, LOG_INFO},  {OSLogType::Debug, LOG_DEBUG},
        {OSLogType::Error, LOG_ERR},      {OSLogType::Fault, LOG_CRIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        // Emptied for each row so that a size of 1 proves that this one write gave exactly one
        // entry.
        entries_.clear();
        EXPECT_EQ(OSLog::priorityForType(c.type), c.priority);
        log.write(c.type, "hello");
        ASSERT_EQ(entries_.size(), 1u);
        EXPECT_EQ(entries_[0].type, c.type);
        EXPECT_EQ(entries_[0].priority, c.priority);
        EXPECT_EQ(entries_[0].subsystem, "com.dovrekzo.Test");
        EXPECT_EQ(entries_[0].category, "cat");
        EXPECT_EQ(entries_[0].message, "hello");
    }
}

TEST_F(OSLogTest, InfoAndDebugFollowTheEnvironmentLevel) {
    struct Case {
        std::optional<std::string> level;
        bool info;
        bool debug;
    };
    // Matching is exact and case-sensitive: "INFO" enables neither type, just like an unset, empty
    // or unknown value.
    const std::vector<Case> cases = {
        {std::nullopt, false, false}, {"info", true, false}, {"debug", true, true},
        {"warning", false, false},    {"INFO", false, false}, {"", false, false},
    };
    const OSLog log("com.dovrekzo.Test", "levels");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.value_or("(unset)"));
        setLevel(c.level);
        EXPECT_TRUE(log.isEnabled(OSLogType::Default));
        EXPECT_TRUE(log.isEnabled(OSLogType::Error));
        EXPECT_TRUE(log.isEnabled(OSLogType::Fault));
        EXPECT_EQ(log.isEnabled(OSLogType::Info), c.info);
        EXPECT_EQ(log.isEnabled(OSLogType::Debug), c.debug);

        entries_.clear();
        log.write(OSLogType::Info, "i");
        log.write(OSLogType::Debug, "d");
        // The booleans add up to the expected count: "info" gives 1 + 0 = 1, "debug" gives 1 + 1 =
        // 2, and the other rows give 0.
        EXPECT_EQ(entries_.size(), static_cast<size_t>(c.info) + static_cast<size_t>(c.debug));
    }
}

TEST_F(OSLogTest, MessageIsNeverUsedAsAFormat) {
    const OSLog log("com.dovrekzo.Test", "fmt");
    const std::string text = "%n%s%s %d 100%";
    // Fault passes at whatever level the environment holds, so this test needs no setLevel call.
    log.write(OSLogType::Fault, text);
    ASSERT_EQ(entries_.size(), 1u);
    EXPECT_EQ(entries_[0].message, text);

    // Through syslog itself: a format reading of "%n%s" would crash or garble memory.
    OSLog::setSinkForTesting(nullptr);
    log.write(OSLogType::Default, text);
}

}  // namespace
