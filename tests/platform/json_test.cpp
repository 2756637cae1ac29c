/*
 * Checks the JSON layer from both sides: reading values through lenient accessors, and turning
 * text into values and back. Most tests are tables of cases run in one loop, with a trace naming
 * the case that failed. For the accessors, an enum value in each row picks the function, read and
 * readKey call it, and text turns the differently typed optionals into strings that one comparison
 * can handle. The parser tests then fix the nesting limit, the reported error and the accepted
 * input, and the dump tests fix the exact output, including that of malformed UTF-8. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/value.hpp"

namespace platform {
namespace {

// Stands for a scalar accessor in the tables. A new enumerator needs a branch in name, read and
// readKey, and a place in the list that the never-throws test spells out by hand.
enum class Accessor { Int, Int32, UInt, Double, Bool, String };

const char* name(Accessor a) {
    switch (a) {
        case Accessor::Int: return "asInt";
        case Accessor::Int32: return "asInt32";
        case Accessor::UInt: return "asUInt";
        case Accessor::Double: return "asDouble";
        case Accessor::Bool: return "asBool";
        case Accessor::String: return "asString";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // that warns about unhandled enumerators can still point out a forgotten one.
    return "?";
}

// Strings come back in quotes, so an empty string gives "" and the string absent cannot be
// mistaken for a missing result. Other types take fmt's default form: true for a bool, 42 for the
// double 42.0, and the shortest digits that read back equal for other doubles, so 2^63 gives
// 9.223372036854776e+18.
template <class T>
std::string text(const std::optional<T>& v) {
    if (!v) return "absent";
    // This has to be decided at compile time: the quoting branch would not compile for a double,
    // which cannot be added to a string literal.
    if constexpr (std::is_same_v<T, std::string>) {
        return "\"" + *v + "\"";
    } else {
        return fmt::format("{}", *v);
    }
}

// The accessor's result as text ("absent" when there is none), read directly and through a key.
std::string read(Accessor a, const Value& v) {
    switch (a) {
        case Accessor::Int: return text(json::asInt(v));
        case Accessor::Int32: return text(json::asInt32(v));
        case Accessor::UInt: return text(json::asUInt(v));
        case Accessor::Double: return text(json::asDouble(v));
        case Accessor::Bool: return text(json::asBool(v));
        case Accessor::String: return text(json::asString(v));
    }
    return "?";
}

// Does the same as read but lets the accessor look the member up itself, so both switches must
// pair each enumerator with the same accessor or the table test compares different functions.
std::string readKey(Accessor a, const Value& object, std::string_view key) {
    switch (a) {
        case Accessor::Int: return text(json::asInt(object, key));
        case Accessor::Int32: return text(json::asInt32(object, key));
        case Accessor::UInt: return text(json::asUInt(object, key));
        case Accessor::Double: return text(json::asDouble(object, key));
        case Accessor::Bool: return text(json::asBool(object, key));
        case Accessor::String: return text(json::asString(object, key));
    }
    return "?";
}

// Each row is checked twice, once on the bare value and once on the same value stored under the
// key "k", so the direct and the keyed form of an accessor cannot drift apart.
TEST(JsonTest, LenientAccessors) {
    using A = Accessor;
    // The C++ type of the first initializer decides the JSON kind: 8080 is a signed integer, a
    // uint64_t an unsigned one, 1.9 a floating value and "8080" a string. Changing a literal's
    // type therefore changes what the row tests.
    struct Case {
        Value value;
        Accessor accessor;
        std::string expected;
    };
    // This is 9223372036854775808, one more than INT64_MAX, so asUInt can return it and asInt
    // cannot. The floating rows probe the same edges: 2^63 is absent as Int but fits UInt, -2^63
    // still fits Int, and 2^64 is absent as UInt.
    const uint64_t twoTo63 = uint64_t{1} << 63;
    // Out-of-range input differs by source. Twenty nines in a string clamp to the 64-bit limit for
    // Int and UInt but are absent for Int32, while a floating 1e300 is absent for all three.
    // Numeric strings are read by their longest leading number, so " 42x" gives 42 and "0x1F"
    // gives 0, yet the words yes, no, true and false must fill the whole string: "yes please" is
    // absent. A floating value is true when it is not zero, so 0.4 is true although it would
    // truncate to 0.
    const std::vector<Case> cases = {
        // Integers.
        {8080, A::Int, "8080"},
        {8080, A::Int32, "8080"},
        {8080, A::UInt, "8080"},
        {8080, A::Double, "8080"},
        {8080, A::Bool, "true"},
        {8080, A::String, "absent"},
        {0, A::Bool, "false"},
        {-1, A::UInt, "absent"},
        {-1, A::Int32, "-1"},
        {INT32_MAX, A::Int32, "2147483647"},
        {int64_t{INT32_MAX} + 1, A::Int32, "absent"},
        {INT32_MIN, A::Int32, "-2147483648"},
        {int64_t{INT32_MIN} - 1, A::Int32, "absent"},
        {twoTo63, A::UInt, "9223372036854775808"},
        {twoTo63, A::Int, "absent"},
        {twoTo63, A::Double, "9.223372036854776e+18"},
        {twoTo63, A::Bool, "true"},
        {UINT64_MAX, A::UInt, "18446744073709551615"},
        {INT64_MIN, A::Int, "-9223372036854775808"},
        // Strings by the lenient reading.
        {"8080", A::Int, "8080"},
        {"8080", A::Int32, "8080"},
        {"8080", A::UInt, "8080"},
        {"8080", A::Double, "8080"},
        {"8080", A::Bool, "true"},
        {"8080", A::String, "\"8080\""},
        {" 42x", A::Int, "42"},
        {" 42x", A::Int32, "42"},
        {" 42x", A::Double, "42"},
        {" 42x", A::Bool, "true"},
        {"\t\n+7", A::Int, "7"},
        {"-17", A::Int, "-17"},
        {"-17", A::UInt, "absent"},
        {"-0", A::UInt, "0"},
        {"007", A::Int, "7"},
        {"1.9", A::Int, "1"},
        {"1.5", A::Double, "1.5"},
        {"-2.5e3x", A::Double, "-2500"},
        {"3e", A::Double, "3"},
        {"0x1F", A::Int, "0"},
        {"0x1F", A::Double, "0"},
        {"99999999999999999999", A::Int, "9223372036854775807"},
        {"-99999999999999999999", A::Int, "-9223372036854775808"},
        {"99999999999999999999", A::UInt, "18446744073709551615"},
        {"99999999999999999999", A::Int32, "absent"},
        {"2147483648", A::Int32, "absent"},
        {"x42", A::Int, "absent"},
        {"x42", A::Double, "absent"},
        {"x42", A::Bool, "absent"},
        {"x42", A::String, "\"x42\""},
        {"- 5", A::Int, "absent"},
        {"+-5", A::Int, "absent"},
        {".5", A::Double, "absent"},
        {"inf", A::Double, "absent"},
        {"nan", A::Double, "absent"},
        {"", A::Int, "absent"},
        {"   ", A::Int, "absent"},
        {"", A::Bool, "absent"},
        {"", A::String, "\"\""},
        // Booleans of strings.
        {"YES", A::Bool, "true"},
        {"yes", A::Bool, "true"},
        {"True", A::Bool, "true"},
        {"no", A::Bool, "false"},
        {"NO", A::Bool, "false"},
        {"false", A::Bool, "false"},
        {"FALSE", A::Bool, "false"},
        {"0", A::Bool, "false"},
        {"0", A::Int, "0"},
        {"-3", A::Bool, "true"},
        {"00", A::Bool, "false"},
        {"yes please", A::Bool, "absent"},
        {"maybe", A::Bool, "absent"},
        {"YES", A::Int, "absent"},
        // Booleans.
        {true, A::Int, "1"},
        {true, A::Int32, "1"},
        {true, A::UInt, "1"},
        {true, A::Double, "1"},
        {true, A::Bool, "true"},
        {true, A::String, "absent"},
        {false, A::Int, "0"},
        {false, A::Bool, "false"},
        // Floating values truncate toward zero when finite and in range.
        {1.9, A::Int, "1"},
        {1.9, A::Int32, "1"},
        {1.9, A::UInt, "1"},
        {1.9, A::Double, "1.9"},
        {1.9, A::Bool, "true"},
        {-1.9, A::Int, "-1"},
        {-1.9, A::Int32, "-1"},
        {-1.9, A::UInt, "absent"},
        {0.0, A::Bool, "false"},
        {0.4, A::Bool, "true"},
        {1e300, A::Int32, "absent"},
        {1e300, A::Int, "absent"},
        {1e300, A::UInt, "absent"},
        {1e300, A::Double, "1e+300"},
        {3e9, A::Int32, "absent"},
        {3e9, A::Int, "3000000000"},
        {9223372036854775808.0, A::Int, "absent"},
        {9223372036854775808.0, A::UInt, "9223372036854775808"},
        {-9223372036854775808.0, A::Int, "-9223372036854775808"},
        {18446744073709551616.0, A::UInt, "absent"},
        {std::numeric_limits<double>::infinity(), A::Int, "absent"},
        {std::numeric_limits<double>::quiet_NaN(), A::Int, "absent"},
        {std::numeric_limits<double>::quiet_NaN(), A::UInt, "absent"},
        // Null, arrays and objects are absent for every scalar accessor.
        {nullptr, A::Int, "absent"},
        {nullptr, A::Int32, "absent"},
        {nullptr, A::UInt, "absent"},
        {nullptr, A::Double, "absent"},
        {nullptr, A::Bool, "absent"},
        {nullptr, A::String, "absent"},
        {Value::array(), A::Int, "absent"},
        {Value::array({1}), A::Int, "absent"},
        {Value::array(), A::Bool, "absent"},
        {Value::array(), A::String, "absent"},
        {Value::object(), A::Int, "absent"},
        {Value::object(), A::Double, "absent"},
        {Value::object(), A::Bool, "absent"},
        {Value::object(), A::String, "absent"},
        {Value::binary({1}), A::Int, "absent"},
        {Value::binary({1}), A::Bool, "absent"},
    };
    for (const auto& c : cases) {
        // The value's own dump is used here, and by default it throws on invalid UTF-8, so strings
        // in this table must stay valid. Infinity and NaN appear as null in the trace.
        SCOPED_TRACE(fmt::format("{}({})", name(c.accessor), c.value.dump()));
        EXPECT_EQ(read(c.accessor, c.value), c.expected);
        // The keyed form reads the member the same way.
        EXPECT_EQ(readKey(c.accessor, Value{{"k", c.value}}, "k"), c.expected);
    }
}

// Find and the container accessors answer with pointers: nullptr means there is no such member or
// the type is wrong, while a member holding null still gives a pointer.
TEST(JsonTest, FindAndContainerAccessors) {
    // Braces become an object only when each element is a pair that starts with a string. So {1,
    // 2} is an array, while {{"a", 1}} is an object with one member.
    const Value reply = {{"list", {1, 2}}, {"dict", {{"a", 1}}}, {"port", "8080"}, {"nothing", nullptr}};

    ASSERT_NE(json::find(reply, "port"), nullptr);
    EXPECT_EQ(*json::find(reply, "port"), "8080");
    ASSERT_NE(json::find(reply, "nothing"), nullptr);  // present, and null
    EXPECT_EQ(json::find(reply, "missing"), nullptr);
    // A key is never taken as an array index, even when it is made of digits.
    EXPECT_EQ(json::find(reply["list"], "0"), nullptr);
    EXPECT_EQ(json::find(Value("port"), "port"), nullptr);
    EXPECT_EQ(json::find(Value(), "port"), nullptr);

    // The addresses are compared, not the contents: the accessor must return the value it was
    // given and not a copy, so the pointer is good only as long as that value lives.
    EXPECT_EQ(json::asArray(reply["list"]), &reply["list"]);
    EXPECT_EQ(json::asArray(reply["dict"]), nullptr);
    EXPECT_EQ(json::asObject(reply["dict"]), &reply["dict"]);
    EXPECT_EQ(json::asObject(reply["list"]), nullptr);
    // Null does not count as an empty object.
    EXPECT_EQ(json::asObject(reply["nothing"]), nullptr);

    // Keyed reads: absent for a missing key and for a container that is not an object.
    EXPECT_EQ(json::asInt(reply, "port"), 8080);
    EXPECT_EQ(json::asInt(reply, "missing"), std::nullopt);
    // A keyed read gives the same answer for a null member as for a missing one; code that must
    // tell them apart has to use find.
    EXPECT_EQ(json::asInt(reply, "nothing"), std::nullopt);
    EXPECT_EQ(json::asInt(reply["list"], "0"), std::nullopt);
    EXPECT_EQ(json::asString(Value(), "port"), std::nullopt);
}

TEST(JsonTest, EveryAccessorOnEveryTypeNeverThrows) {
    // The list covers each JSON kind plus the awkward members of it: the integer limits,
    // infinities, NaN, the smallest denormal, bytes that are not UTF-8, and a discarded value. In
    // "1\0002" the octal escape ends after three digits, so the string is '1', a NUL and '2', and
    // needs the explicit length 3.
    std::vector<Value> values = {
        Value(),
        true,
        false,
        0,
        -5,
        INT64_MIN,
        UINT64_MAX,
        0.5,
        -1e308,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::denorm_min(),
        "",
        "12",
        "  -",
        "\xff\xfe",
        std::string("1\0002", 3),
        Value::array(),
        Value::array({1, "2", nullptr}),
        Value::object(),
        Value{{"k", 1}},
        Value::binary({0, 1, 2}),
        Value(Value::value_t::discarded),
    };
    // Each value also as the member "k", inside an array, and as the container itself.
    const size_t plain = values.size();
    // The bound is the count taken before the loop. Testing against values.size() would never end,
    // since each pass adds two entries; as it is, 24 values become 72.
    for (size_t i = 0; i < plain; ++i) {
        values.push_back(Value{{"k", values[i]}});
        values.push_back(Value::array({values[i]}));
    }
    // "k" finds the wrapped members, while the empty and the missing key take the path where
    // nothing is found.
    const std::vector<std::string_view> keys = {"k", "", "missing"};
    for (const auto& v : values) {
        // This dump runs outside the no-throw check below, so an exception here would end the test
        // at this value instead of being recorded before the loop moves on.
        SCOPED_TRACE(json::dump(v));
        // The whole block is a single macro argument. Braces do not shield commas from the
        // preprocessor, so each comma in it has to stay inside parentheses, as those of the
        // accessor list do within the for.
        EXPECT_NO_THROW({
            (void)json::find(v, "k");
            (void)json::asObject(v);
            (void)json::asArray(v);
            for (Accessor a : {Accessor::Int, Accessor::Int32, Accessor::UInt, Accessor::Double, Accessor::Bool,
                               Accessor::String}) {
                (void)read(a, v);
                for (auto key : keys) (void)readKey(a, v, key);
            }
            (void)json::dump(v);
            (void)json::dump(v, json::DumpStyle::Pretty);
        });
    }
}

// Wraps inner in depth levels of one bracket kind: nested(2, '[', ']') gives [[]] and nested(2,
// '{', '}') gives {"a":{"a":1}}.
std::string nested(size_t depth, char open, char close, const std::string& inner = "") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) {
        s += open;
        if (open == '{') s += "\"a\":";
    }
    // The innermost object already ends in a key and a colon, so it needs a value to be valid
    // JSON; an array may stay empty.
    s += inner.empty() ? (open == '{' ? "1" : "") : inner;
    s += std::string(depth, close);
    return s;
}

// The limit is inclusive and counts arrays and objects together: 32 arrays around 32 objects make
// 64 levels and pass at 64, and one more array fails. A scalar has depth 0, so it passes even when
// the limit is 0, where [] does not.
TEST(JsonTest, ParseRefusesNestingDeeperThanTheLimit) {
    struct Case {
        std::string name;
        std::string text;
        size_t maxDepth;
        bool accepted;
    };
    // The row with brackets in a string holds an escaped quote, so a depth counter that took it
    // for the string's end would count the brackets after it. The million brackets are never
    // closed and would be refused anyway; what matters is that the refusal arrives as an error and
    // not as an exhausted stack.
    const std::vector<Case> cases = {
        {"arrays at 512", nested(512, '[', ']'), 512, true},
        {"arrays at 513", nested(513, '[', ']'), 512, false},
        {"objects at 512", nested(512, '{', '}'), 512, true},
        {"objects at 513", nested(513, '{', '}'), 512, false},
        {"mixed at 64", nested(32, '[', ']', nested(32, '{', '}')), 64, true},
        {"mixed at 65", nested(33, '[', ']', nested(32, '{', '}')), 64, false},
        {"scalar at 0", "5", 0, true},
        {"array at 0", "[]", 0, false},
        {"brackets inside strings do not count", "[\"[[[[{{{{\\\"[[[[\"]", 1, true},
        {"a million levels", std::string(1'000'000, '['), 512, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new error for each case, so one left by a refused text cannot make the next accepted
        // one look failed.
        ErrorPtr error;
        std::optional<Value> v;
        EXPECT_NO_THROW(v = json::parse(c.text, &error, c.maxDepth));
        EXPECT_EQ(v.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(error, nullptr);
        } else {
            // Too much depth is reported with the same domain and code as malformed text, so
            // callers cannot tell the two apart by code.
            EXPECT_TRUE(isError(error, kCocoaErrorDomain, 3840));
        }
    }
}

TEST(JsonTest, ParseReportsInvalidInputWithTheParserMessage) {
    // The last input needs its length of 4, because without it the string would stop at the NUL
    // and test only "[1". In "\xc3\x28" the first byte opens a two-byte sequence that the second
    // does not continue.
    const std::vector<std::string> inputs = {
        "", "{", "[1,]", "nul", "{\"a\" 1}", "{\"a\":1,}", "1 2", "'x'", "[1] x", "\"\xff\"", "\"\xc3\x28\"",
        "{\"a\":\"\x01\"}", "NaN", "[01]", std::string("[1\0]", 4),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        ErrorPtr error;
        std::optional<Value> v;
        EXPECT_NO_THROW(v = json::parse(input, &error));
        EXPECT_FALSE(v.has_value());
        // Must stop the test on failure, since the next line dereferences the error.
        ASSERT_TRUE(isError(error, kCocoaErrorDomain, 3840));
        const std::string message = error->localizedDescription();
        // The words come from the parser library's own message, which has to survive inside the
        // description.
        EXPECT_NE(message.find("parse error"), std::string::npos) << message;
        // Without an error out-parameter it still refuses quietly.
        EXPECT_FALSE(json::parse(input, nullptr).has_value());
    }
}

// The text starts with a UTF-8 byte order mark and has white space around the object; both must be
// skipped. Its members are written b before a, which does not affect equality.
TEST(JsonTest, ParseAcceptsTextAndBytes) {
    const std::string text = "\xEF\xBB\xBF {\"b\": [1, 2.5, \"\xC3\xA9\"], \"a\": {\"n\": null, \"t\": true}} \n";
    const Value expected = {{"a", {{"n", nullptr}, {"t", true}}}, {"b", {1, 2.5, "\xC3\xA9"}}};

    ErrorPtr error;
    auto fromText = json::parse(text, &error);
    ASSERT_TRUE(fromText.has_value()) << (error ? error->localizedDescription() : "");
    EXPECT_EQ(*fromText, expected);

    // The same content again through the overload for raw bytes, which must give an equal value.
    Bytes bytes(text.begin(), text.end());
    auto fromBytes = json::parse(std::span<const uint8_t>(bytes), &error);
    ASSERT_TRUE(fromBytes.has_value());
    EXPECT_EQ(*fromBytes, expected);
}

TEST(JsonTest, DumpStyles) {
    const Value v = {{"b", 1}, {"a", {1, "x"}}, {"c", Value::object()}};
    // Members come out sorted by key, whatever order they were given in. The pretty style indents
    // by two spaces and ends with a newline, which the compact one lacks; an empty object stays {}
    // in both.
    EXPECT_EQ(json::dump(v), R"({"a":[1,"x"],"b":1,"c":{}})");
    EXPECT_EQ(json::dump(v, json::DumpStyle::Pretty),
              "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": 1,\n  \"c\": {}\n}\n");
    EXPECT_EQ(json::dump(Value("\xC3\xA9")), "\"\xC3\xA9\"");  // UTF-8 as it stands, not escaped
    EXPECT_EQ(json::dump(Value()), "null");

    ErrorPtr error;
    // Parsing the pretty text back shows that the added layout and the final newline lose nothing.
    auto back = json::parse(json::dump(v, json::DumpStyle::Pretty), &error);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
    struct Case {
        Value value;
        std::string expected;
    };
    // Only the broken bytes are replaced by U+FFFD: "\xC3\x28" keeps its "(", and the cut-off
    // sequence "\xE2\x82" gives one replacement, not two. Keys are treated like values. The
    // literals are split before "b" because a hex escape would otherwise take it in as another
    // digit.
    const std::vector<Case> cases = {
        {Value("\xC3\x28"), "\"\xEF\xBF\xBD(\""},
        {Value("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\""},
        {Value{{"k\xC3", "\xE2\x82"}}, "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out;
        EXPECT_NO_THROW(out = json::dump(c.value));
        EXPECT_EQ(out, c.expected);
        EXPECT_NO_THROW(out = json::dump(c.value, json::DumpStyle::Pretty));
        // The layout differs from the expected compact text, so here only the presence of the
        // replacement character is checked.
        EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
    }
}

}  // namespace
}  // namespace platform
