/*
 * Checks a formatter that shortens numbers for display, choosing decimals or a K, M or B suffix by
 * size. Values that are not numbers or booleans give no text, and parsing text back is refused. A
 * separate test compares fmt with printf over many values, since the expected strings depend on
 * how exact ties are rounded.
 */
#include "quarvel/QVShortNumberFormatter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::Value;

TEST(QVShortNumberFormatterTest, StringForObjectValue) {
    const QVShortNumberFormatter formatter;
    struct Case {
        const char* name;
        Value value;
        std::optional<std::string> text;
    };
    // The format is chosen from the value before rounding, so 999999 becomes 999.999 thousands and
    // prints as "1000 K", not "1 M". Below 0.01, negatives included, four decimals are used, and
    // from there to below 1 two. Ties go to even: 2500 is 2.5 thousands and gives "2 K", while
    // 3500 gives "4 K". B is the largest suffix.
    const std::vector<Case> cases = {
        {"1500", Value(1500), "2 K"},
        {"999", Value(999), "999"},
        {"0.5", Value(0.5), "0.50"},
        {"0.005", Value(0.005), "0.0050"},
        {"-3", Value(-3), "-3.0000"},
        {"0", Value(0), "0.0000"},
        {"0.01", Value(0.01), "0.01"},
        {"0.999", Value(0.999), "1.00"},
        {"2.5", Value(2.5), "2"},    // ties to even
        {"3.5", Value(3.5), "4"},
        {"1.5", Value(1.5), "2"},
        {"999.5", Value(999.5), "1000"},
        {"2500", Value(2500), "2 K"},
        {"3500", Value(3500), "4 K"},
        {"999999", Value(999999), "1000 K"},
        {"1000000", Value(1000000), "1 M"},
        {"2500000", Value(2500000), "2 M"},
        {"2500000000", Value(uint64_t{2500000000}), "2 B"},
        {"3500000000000", Value(3500000000000.0), "3500 B"},
        {"true", Value(true), "1"},
        {"false", Value(false), "0.0000"},
        {"string", Value("1500"), std::nullopt},
        {"null", Value(nullptr), std::nullopt},
        {"array", Value::parse("[1]"), std::nullopt},
        {"object", Value::parse(R"({"n": 1})"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatter.stringForObjectValue(c.value), c.text);
    }
}

// The formatter writes with fmt; its fixed-point output must be printf's, ties to even included.
TEST(QVShortNumberFormatterTest, FmtRoundsAsPrintf) {
    std::vector<double> values = {0.5,   1.5,   2.5,    3.5,     4.5,    0.125, 0.375, 1.005, 2.675, 0.00125,
                                  0.005, 0.045, 999.5,  1000.5,  1e15,   1e22,  -2.5,  -0.5,  -0.0,  123456.789,
                                  1.0 / 3, 2.0 / 3, 0.99995, 0.994999, 0.995};
    // Adds the odd sixteenths from 0.0625 to 49.9375, which binary holds exactly, so differences
    // could come only from rounding.
    for (int i = 0; i < 400; ++i) values.push_back(i * 0.125 + 0.0625);
    for (const double x : values) {
        for (const int precision : {0, 1, 2, 4}) {
            SCOPED_TRACE(fmt::format("{} at {}", x, precision));
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, "%0.*f", precision, x);
            EXPECT_EQ(fmt::format("{:.{}f}", x, precision), buffer);
        }
    }
}

TEST(QVShortNumberFormatterTest, GetObjectValueIsUnimplemented) {
    const QVShortNumberFormatter formatter;
    Value object = Value("kept");
    std::string description;
    EXPECT_FALSE(formatter.getObjectValue(&object, "2 K", &description));
    EXPECT_EQ(description, "Unimplemented: QVShortNumberFormatter");
    // A refused parse must leave the caller's object as it was.
    EXPECT_EQ(object, Value("kept"));
    // The description pointer is optional; null still gives a plain false.
    EXPECT_FALSE(formatter.getObjectValue(&object, "2 K", nullptr));
}

}  // namespace
