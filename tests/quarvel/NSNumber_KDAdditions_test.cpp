/*
 * Checks how a JSON Value of any kind is read as a boolean, with one table row per input. Numbers
 * are true unless they equal zero, strings are judged by their text, and null, containers and
 * binary data are false even when they hold something.
 */
#include "quarvel/NSNumber_KDAdditions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using platform::Value;

TEST(NSNumber_KDAdditionsTest, BoolValuePG) {
    struct Case {
        const char* name;
        Value value;
        bool result;
    };
    // 0.5 would be lost if the number were first cut to an integer, and -0.0 compares equal to
    // zero. Among the strings, " 7" shows that leading space is skipped and that a digit other
    // than 0 means true.
    const std::vector<Case> cases = {
        {"null", Value(nullptr), false},
        {"true", Value(true), true},
        {"false", Value(false), false},
        {"0", Value(0), false},
        {"1", Value(1), true},
        {"-1", Value(-1), true},
        {"unsigned max", Value(std::numeric_limits<uint64_t>::max()), true},
        {"0.0", Value(0.0), false},
        {"-0.0", Value(-0.0), false},
        {"0.5", Value(0.5), true},
        {"string t", Value("t"), true},
        {"string f", Value("f"), false},
        {"string YES", Value("YES"), true},
        {"string 0", Value("0"), false},
        {"string space 7", Value(" 7"), true},
        {"array", Value::parse("[1]"), false},
        {"object", Value::parse(R"({"a": true})"), false},
        {"binary", Value::binary({1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NSNumber_KDAdditions::boolValuePG(c.value), c.result);
    }
}

}  // namespace
