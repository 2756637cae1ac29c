/*
 * Checks the dictionary helpers on JSON Values: dropping null-like entries, two kinds of deep
 * copy, and a comparison that collects the paths of the differences. Inputs are mostly parsed from
 * JSON text, and results are compared as whole values. Failures of the JSON copy are seen in two
 * ways, through an empty optional and through a captured console line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

#include "console_capture.hpp"
#include "quarvel/NSDictionary_KDAdditions.hpp"

namespace {

using platform::Value;

using twk::test::ConsoleCapture;

TEST(NSMutableDictionary_KDAdditionsTest, RemoveNullsAtTopLevelOnly) {
    // Null-like means a JSON null or a string that is exactly "<null>" in any case. The bare word,
    // the padded string and falsy values such as 0 stay, and so do nulls inside nested containers.
    Value dictionary = Value::parse(R"({
        "null": null, "upper": "<NULL>", "lower": "<null>", "mixed": "<NuLl>",
        "nested": {"x": null}, "array": [null], "word": "null", "padded": " <null>",
        "zero": 0, "empty": "", "false": false
    })");
    const Value expected = Value::parse(R"({
        "nested": {"x": null}, "array": [null], "word": "null", "padded": " <null>",
        "zero": 0, "empty": "", "false": false
    })");

    // Taken before the call, so that a change made to the receiver in place would show.
    const Value original = dictionary;
    EXPECT_EQ(NSDictionary_KDAdditions::dictionaryByRemovingNulls(dictionary), expected);
    EXPECT_EQ(dictionary, original) << "dictionaryByRemovingNulls changed its receiver";

    NSMutableDictionary_KDAdditions::removeNulls(dictionary);
    EXPECT_EQ(dictionary, expected);

    // Both elements would be dropped as dictionary values, so a size of 2 shows that an array is
    // left alone.
    Value notADictionary = Value::array({nullptr, "<null>"});
    NSMutableDictionary_KDAdditions::removeNulls(notADictionary);
    EXPECT_EQ(notADictionary.size(), 2u);
}

TEST(NSDictionary_KDAdditionsTest, DeepCopies) {
    const Value original = Value::parse(R"({"a": {"b": [1, 2.5, "x", true, null]}, "c": "é"})");

    Value plistCopy = NSDictionary_KDAdditions::propertyListMutableDeepCopy(original);
    // Changes a container two levels down, because a shallow copy would already pass a check at
    // the top level.
    plistCopy["a"]["b"].push_back(3);
    EXPECT_EQ(original["a"]["b"].size(), 5u) << "the copy shares a nested container";

    ConsoleCapture console;
    auto jsonCopy = NSDictionary_KDAdditions::JSONMutableDeepCopy(original);
    ASSERT_TRUE(jsonCopy.has_value());
    EXPECT_EQ(*jsonCopy, original);
    EXPECT_TRUE(console.lines().empty());

    struct Case {
        std::string_view name;
        Value value;
    };
    // JSON has no notation for raw bytes, infinity or NaN, so these values can't make the round
    // trip through text.
    const std::vector<Case> unwritable = {
        {"nested binary", Value{{"a", Value::array({Value::binary({1, 2, 3})})}}},
        {"infinity", Value{{"n", std::numeric_limits<double>::infinity()}}},
        {"NaN", Value{{"n", Value{{"m", std::nan("")}}}}},
    };
    for (const auto& c : unwritable) {
        SCOPED_TRACE(std::string(c.name));
        // The capture spans all rows and its lines add up, so each row compares against the count
        // just before its call.
        size_t before = console.lines().size();
        EXPECT_FALSE(NSDictionary_KDAdditions::JSONMutableDeepCopy(c.value).has_value());
        ASSERT_EQ(console.lines().size(), before + 1);
        EXPECT_TRUE(console.lines().back().starts_with("JSON mutable deep copy failed: ")) << console.lines().back();
    }
}

TEST(NSDictionary_KDAdditionsTest, CompareAgainstDictionary) {
    struct Case {
        std::string_view name;
        std::string_view self;
        std::string_view other;
        std::set<std::string> changed;
    };
    // Paths join the keys with dots. A dictionary missing on one side is reported by its leaves,
    // "y.z" without "y", but a dictionary facing a number is reported as both "a" and "a.b". A key
    // that itself holds a dot gives the same text as a nested path.
    const std::vector<Case> cases = {
        {"equal", R"({"a": {"b": 1, "c": [1, 2]}, "d": "x"})", R"({"d": "x", "a": {"c": [1, 2], "b": 1}})", {}},
        {"both empty", "{}", "{}", {}},
        {"nested change", R"({"a": {"b": 1}, "d": 2})", R"({"a": {"b": 2}, "d": 2})", {"a.b"}},
        {"deeper change", R"({"a": {"b": {"c": true}}})", R"({"a": {"b": {"c": false}}})", {"a.b.c"}},
        {"key only in other", R"({"x": 1})", R"({"x": 1, "y": 2})", {"y"}},
        {"key only in self", R"({"x": 1, "y": {"z": 0}})", R"({"x": 1})", {"y.z"}},
        {"dictionary against number", R"({"a": {"b": 1}})", R"({"a": 5})", {"a", "a.b"}},
        {"type differs", R"({"s": "1"})", R"({"s": 1})", {"s"}},
        {"array differs", R"({"l": [1, 2]})", R"({"l": [2, 1]})", {"l"}},
        {"integer equals float", R"({"n": 1})", R"({"n": 1.0})", {}},
        {"dotted key", R"({"a.b": 1})", R"({"a.b": 2})", {"a.b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const Value self = Value::parse(c.self), other = Value::parse(c.other);
        // The leftover entry must be gone afterwards, even when the dictionaries are equal, which
        // shows that the set is replaced and not added to.
        std::set<std::string> changed = {"stale"};
        EXPECT_EQ(NSDictionary_KDAdditions::compareAgainstDictionary(self, other, &changed), c.changed.empty());
        EXPECT_EQ(changed, c.changed);
        // Swapping the sides must give the same paths, so a key missing from either side is
        // reported alike.
        std::set<std::string> reversed;
        NSDictionary_KDAdditions::compareAgainstDictionary(other, self, &reversed);
        EXPECT_EQ(reversed, c.changed) << "the comparison is not symmetric";
        // The set is optional: with a null pointer the answer must stay the same.
        EXPECT_EQ(NSDictionary_KDAdditions::compareAgainstDictionary(self, other, nullptr), c.changed.empty());
    }
}

}  // namespace
