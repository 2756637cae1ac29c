/*
 * Checks the error type and its helpers: equality, the description and its fallback, errors made
 * from errno, and the conversion to a JSON-like value and back. Reading a value back is strict and
 * reports refusal with a null pointer, so the tests check the pointer before using it. Since
 * equality ignores user info, the round-trip tests compare that field separately.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform {
namespace {

TEST(ErrorTest, EqualityComparesDomainAndCodeOnly) {
    struct Case {
        Error a, b;
        bool equal;
    };
    // The first two rows differ in user info alone and still count as equal. The other two differ
    // in just the code or just the domain.
    const std::vector<Case> cases = {
        {{"D", 1, {{"NSLocalizedDescription", "one"}}}, {"D", 1, {{"NSLocalizedDescription", "other"}}}, true},
        {{"D", 1, Value::object()}, {"D", 1, {{"extra", 5}}}, true},
        {{"D", 1, Value::object()}, {"D", 2, Value::object()}, false},
        {{"D", 1, Value::object()}, {"E", 1, Value::object()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(errorToValue(c.a)) + " vs " + json::dump(errorToValue(c.b)));
        EXPECT_EQ(c.a == c.b, c.equal);
        // Checked in both directions, because equality has to be symmetric.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(ErrorTest, LocalizedDescriptionAndFallback) {
    struct Case {
        ErrorPtr error;
        std::string expected;
    };
    // The third argument is either the description text or the user info. Without a usable
    // description, the fallback sentence is built from domain and code, and it uses the
    // typographic apostrophe U+2019.
    const std::vector<Case> cases = {
        {makeError("Dom", 7, std::string("It broke.")), "It broke."},
        {makeError("Dom", 7, Value::object()), "The operation couldn\u2019t be completed. (Dom error 7.)"},
        {makeError("NSURLErrorDomain", -1001, Value{{"other", "x"}}),
         "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1001.)"},
        // A description that is not a string is not a description.
        {makeError("Dom", 3, Value{{"NSLocalizedDescription", 12}}),
         "The operation couldn\u2019t be completed. (Dom error 3.)"},
        // User info that is not an object is replaced by an empty one.
        {makeError("Dom", 4, Value::array({1})), "The operation couldn\u2019t be completed. (Dom error 4.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_NE(c.error, nullptr);
        EXPECT_EQ(c.error->localizedDescription(), c.expected);
        // Holds for each row, including the one made from an array, so readers can look up keys
        // without checking the type first.
        EXPECT_TRUE(c.error->userInfo.is_object());
    }
}

TEST(ErrorTest, IsErrorAndSetError) {
    ErrorPtr error = makeError(std::string(kURLErrorDomain), kURLErrorCancelled, std::string("cancelled"));
    // The literals pin the values of the constants used above: the domain text and -999 for a
    // cancelled request.
    EXPECT_TRUE(isError(error, "NSURLErrorDomain", -999));
    EXPECT_FALSE(isError(error, "NSURLErrorDomain", -1001));
    EXPECT_FALSE(isError(error, "NSCocoaErrorDomain", -999));
    // A null error matches nothing, so a pointer that was never filled in can be tested directly.
    EXPECT_FALSE(isError(nullptr, "NSURLErrorDomain", -999));

    setError(nullptr, error);  // a null out-parameter is allowed
    ErrorPtr out;
    setError(&out, error);
    EXPECT_EQ(out, error);
}

TEST(ErrorTest, PosixErrorNamesContextAndErrno) {
    struct Case {
        int err;
        std::string context, expected;
    };
    // The texts are those of the C library for each errno. An empty context also drops the ": "
    // separator, and a number the library doesn't know still gives a readable message.
    const std::vector<Case> cases = {
        {ENOENT, "open /x", "open /x: No such file or directory"},
        {EACCES, "mkdir", "mkdir: Permission denied"},
        {ENOTDIR, "", "Not a directory"},
        {123456, "odd", "odd: Unknown error 123456"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ErrorPtr error = posixError(c.err, c.context);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(error->code, c.err);
        EXPECT_EQ(error->localizedDescription(), c.expected);
    }
}

TEST(ErrorTest, ValueFormRoundTrips) {
    // A negative code and user info with a string, an integer, a float and a boolean, so a type
    // lost on the way would show.
    Error original{"TWKDomain", -42, {{"NSLocalizedDescription", "Boom"}, {"n", 3}, {"f", 1.5}, {"b", true}}};
    Value v = errorToValue(original);
    // Equality of the whole object means the value form has these three keys and no others.
    EXPECT_EQ(v, (Value{{"domain", "TWKDomain"}, {"code", -42}, {"userInfo", original.userInfo}}));

    ErrorPtr back = errorFromValue(v);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->domain, original.domain);
    EXPECT_EQ(back->code, original.code);
    EXPECT_EQ(back->userInfo, original.userInfo);
    EXPECT_EQ(back->localizedDescription(), "Boom");

    // Through text too, as it travels.
    ErrorPtr parseError;
    // Parsing its own dump shows that the value form survives as text, not just in memory.
    auto reparsed = json::parse(json::dump(v), &parseError);
    ASSERT_TRUE(reparsed.has_value());
    ErrorPtr fromText = errorFromValue(*reparsed);
    ASSERT_NE(fromText, nullptr);
    EXPECT_EQ(fromText->userInfo, original.userInfo);
}

TEST(ErrorTest, ValueFormIsStrict) {
    // The accepted baseline. Most rows change one thing in a copy of it, so a refusal can be
    // traced to that change.
    const Value good = {{"domain", "D"}, {"code", 1}, {"userInfo", {{"NSLocalizedDescription", "d"}}}};
    // Assigning through the key replaces an existing entry or adds a new one, which is how the
    // "extra" row gets its fourth key.
    auto with = [&](const char* key, Value value) {
        Value v = good;
        v[key] = std::move(value);
        return v;
    };
    auto without = [&](const char* key) {
        Value v = good;
        v.erase(key);
        return v;
    };
    // The largest user info accepted dumps to exactly 16 KiB.
    const size_t overhead = json::dump(Value{{"NSLocalizedDescription", ""}}).size();
    const Value largest = {{"NSLocalizedDescription", std::string(16 * 1024 - overhead, 'x')}};
    // One byte above the limit, so together with the value before it this fixes the exact
    // boundary.
    const Value tooLarge = {{"NSLocalizedDescription", std::string(16 * 1024 - overhead + 1, 'x')}};

    struct Case {
        std::string name;
        Value value;
        bool accepted;
    };
    // Types are not converted: the code must be an integer, so 1.0, "1" and true are refused. 1 <<
    // 63 is one more than the largest int64, while the smallest int64 is accepted. A domain has 1
    // to 255 bytes. User info may be empty but holds only strings, numbers and booleans, with no
    // nesting and no null.
    const std::vector<Case> cases = {
        {"good", good, true},
        {"extra key", with("extra", 1), false},
        {"missing domain", without("domain"), false},
        {"missing code", without("code"), false},
        {"missing userInfo", without("userInfo"), false},
        {"code as string", with("code", "1"), false},
        {"code as float", with("code", 1.0), false},
        {"code as bool", with("code", true), false},
        {"code above int64", with("code", uint64_t{1} << 63), false},
        {"code int64 min", with("code", INT64_MIN), true},
        {"domain number", with("domain", 5), false},
        {"domain empty", with("domain", ""), false},
        {"domain 255 bytes", with("domain", std::string(255, 'd')), true},
        {"domain 256 bytes", with("domain", std::string(256, 'd')), false},
        {"userInfo holding an array", with("userInfo", {{"a", Value::array({1})}}), false},
        {"userInfo holding an object", with("userInfo", {{"a", Value::object()}}), false},
        {"userInfo holding null", with("userInfo", {{"a", nullptr}}), false},
        {"userInfo holding binary", with("userInfo", {{"a", Value::binary({1, 2})}}), false},
        {"userInfo an array", with("userInfo", Value::array()), false},
        {"userInfo empty", with("userInfo", Value::object()), true},
        {"userInfo scalars", with("userInfo", {{"s", "x"}, {"i", -1}, {"u", 2u}, {"f", 0.5}, {"b", false}}), true},
        {"userInfo of 16 KiB", with("userInfo", largest), true},
        {"userInfo over 16 KiB", with("userInfo", tooLarge), false},
        {"20 KiB description", with("userInfo", {{"NSLocalizedDescription", std::string(20 * 1024, 'x')}}), false},
        {"not an object", Value::array({"D", 1, Value::object()}), false},
        {"null", Value(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPtr error;
        // Malformed input has to come back as null and not as an exception, whatever its shape.
        EXPECT_NO_THROW(error = errorFromValue(c.value));
        EXPECT_EQ(error != nullptr, c.accepted);
        if (error) {
            // An accepted value must convert back to exactly the same value, which shows that
            // nothing was dropped, defaulted or altered while reading it.
            EXPECT_EQ(errorToValue(*error), c.value);
        }
    }
}

}  // namespace
}  // namespace platform
