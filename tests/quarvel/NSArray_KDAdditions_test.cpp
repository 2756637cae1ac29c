/*
 * Checks the array helpers on typed vectors and on JSON Value arrays: removing the elements found
 * in a second array, drawing a random element, and finding a string regardless of case. Tables of
 * cases drive the longer checks, and SCOPED_TRACE names the row that failed. The random checks
 * share the C library's random() state with the helper, so they reseed before the draws they
 * compare. That state is global to the process, which is why the test ends by setting seed 1, the
 * state a program starts with.
 */
#include "quarvel/NSArray_KDAdditions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace A = NSArray_KDAdditions;
using platform::Value;

TEST(NSArray_KDAdditionsTest, ArrayByRemovingObjectsInArray) {
    // Both 2s go, so removal takes out duplicates too, and the 9, which has no match, is ignored.
    // What is left keeps its order: 1, 2, 3, 2, 4 becomes 1, 3.
    EXPECT_EQ(A::arrayByRemovingObjectsInArray(std::vector<int>{1, 2, 3, 2, 4}, std::vector<int>{2, 4, 9}),
              (std::vector<int>{1, 3}));
    EXPECT_EQ(A::arrayByRemovingObjectsInArray(std::vector<std::string>{"a", "b", "A"}, std::vector<std::string>{}),
              (std::vector<std::string>{"a", "b", "A"}));
    EXPECT_EQ(A::arrayByRemovingObjectsInArray(std::vector<std::string>{"a", "b", "A"}, std::vector<std::string>{"a"}),
              (std::vector<std::string>{"b", "A"}));  // equality, not case-insensitive
    EXPECT_TRUE(A::arrayByRemovingObjectsInArray(std::vector<int>{}, std::vector<int>{1}).empty());

    struct Case {
        const char* name;
        Value self, other, result;
    };
    // The two wrong-type rows differ: an argument that is not an array removes nothing, while a
    // receiver that is not an array gives an empty array rather than null.
    const std::vector<Case> cases = {
        {"scalars", Value::parse(R"([1, "a", 2, "a", null, true])"), Value::parse(R"(["a", null])"),
         Value::parse(R"([1, 2, true])")},
        {"containers by value", Value::parse(R"([{"k": [1, 2]}, {"k": [2, 1]}, [3]])"),
         Value::parse(R"([{"k": [1, 2]}, [3]])"), Value::parse(R"([{"k": [2, 1]}])")},
        {"1 and 1.0 are equal numbers", Value::parse("[1, 2]"), Value::parse("[1.0]"), Value::parse("[2]")},
        {"argument not an array", Value::parse("[1, 2]"), Value::parse(R"({"a": 1})"), Value::parse("[1, 2]")},
        {"receiver not an array", Value::parse(R"({"a": 1})"), Value::parse("[1]"), Value::array()},
        {"everything removed", Value::parse("[1, 1]"), Value::parse("[1]"), Value::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value result = A::arrayByRemovingObjectsInArray(c.self, c.other);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(result.is_array());
    }
}

TEST(NSArray_KDAdditionsTest, RandomObject) {
    EXPECT_EQ(A::randomObject(std::vector<int>{}), std::nullopt);
    EXPECT_EQ(A::randomObject(Value::array()), std::nullopt);
    EXPECT_EQ(A::randomObject(Value::object()), std::nullopt);
    EXPECT_EQ(A::randomObject(Value("x")), std::nullopt);
    // With one element no seed is needed, because any number modulo 1 is 0.
    EXPECT_EQ(A::randomObject(std::vector<int>{7}), 7);

    // Drawn with random(): the same seed gives the same picks, and every element turns up.
    const std::vector<std::string> items{"a", "b", "c", "d", "e"};
    const Value jsonItems = Value::parse(R"(["a", "b", "c", "d", "e"])");
    // Both overloads draw in turn from the one random() sequence, so 200 rounds give 400 picks and
    // a seed fixes them all. The results are dereferenced unchecked because neither array is
    // empty.
    auto draw = [&](unsigned seed) {
        ::srandom(seed);
        std::vector<std::string> picks;
        for (int i = 0; i < 200; ++i) {
            picks.push_back(*A::randomObject(items));
            picks.push_back(A::randomObject(jsonItems)->get<std::string>());
        }
        return picks;
    };
    const auto first = draw(42);
    EXPECT_EQ(draw(42), first);
    EXPECT_NE(draw(43), first);
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), std::set<std::string>(items.begin(), items.end()));

    ::srandom(42);
    // Reads the first number that seed 42 yields, then the reseed lets the helper draw the same
    // one. This pins the index to that number modulo the size: a remainder of 3 must pick "d".
    const long expected = ::random();
    ::srandom(42);
    EXPECT_EQ(A::randomObject(items), items[static_cast<size_t>(expected) % items.size()]);
    ::srandom(1);
}

TEST(NSArray_KDAdditionsTest, IndexOfCaseInsensitiveString) {
    const std::vector<std::string> names{"Alpha", "zürich", "BETA", "beta"};
    struct Case {
        std::string wanted;
        std::optional<size_t> index;
    };
    // "BETA" and "beta" both match "beta", so index 2 shows that the first match wins. "ZÜRICH"
    // needs case folding beyond ASCII, and "alph" shows that a prefix is not a match.
    const std::vector<Case> cases = {
        {"alpha", 0}, {"ALPHA", 0}, {"Zürich", 1}, {"ZÜRICH", 1}, {"beta", 2}, {"gamma", std::nullopt},
        {"", std::nullopt}, {"alph", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(A::indexOfCaseInsensitiveString(names, c.wanted), c.index);
    }

    const Value json = Value::parse(R"([1, null, {"a": "alpha"}, "ALPHA", ["beta"], "Beta"])");
    // The index counts the skipped elements as well, and the "alpha" inside the object at index 2
    // is not searched.
    EXPECT_EQ(A::indexOfCaseInsensitiveString(json, "alpha"), 3u);  // non-strings skipped
    EXPECT_EQ(A::indexOfCaseInsensitiveString(json, "BETA"), 5u);
    // The number 1 at index 0 is not turned into text for the comparison.
    EXPECT_EQ(A::indexOfCaseInsensitiveString(json, "1"), std::nullopt);
    EXPECT_EQ(A::indexOfCaseInsensitiveString(Value::parse(R"({"a": "alpha"})"), "alpha"), std::nullopt);
    EXPECT_EQ(A::indexOfCaseInsensitiveString(std::vector<std::string>{}, "x"), std::nullopt);
}

}  // namespace
