/*
 * Checks the parsing of PostgreSQL date strings and the counting of days between two instants.
 * Expected instants are built in UTC by utc(), while a string holding a date alone stands for
 * local midnight, so the parsing results depend on the time zone the process runs under. Text that
 * fits neither accepted form must give no date.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/NSDate_KDAdditions.hpp"

namespace {

using namespace std::chrono;

// Takes the parts as UTC whatever the local zone is, so expected values don't pass through the
// conversion being tested.
platform::Date utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return platform::Date(sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s));
}

// The tests run under TZ=Asia/Kathmandu (UTC+05:45): local midnight is 18:15 UTC of the day before.
TEST(NSDate_KDAdditionsTest, InitWithPgsqlString) {
    struct Case {
        std::string_view text;
        std::optional<platform::Date> date;
    };
    // A string with a time is read as UTC and its fraction is dropped, not rounded:
    // 23:59:59.999999 stays at second 59. A date alone is local midnight, so 2020-05-17 minus 5:45
    // is 18:15 UTC on the 16th.
    const std::vector<Case> cases = {
        {"2020-05-17 09:03:41.123", utc(2020, 5, 17, 9, 3, 41)},
        {"2020-05-17 09:03:41.0", utc(2020, 5, 17, 9, 3, 41)},
        {"1999-12-31 23:59:59.999999", utc(1999, 12, 31, 23, 59, 59)},
        {"2020-05-17", utc(2020, 5, 16, 18, 15)},
        {"2020-02-29", utc(2020, 2, 28, 18, 15)},
        {"17/05/2020", std::nullopt},
        {"", std::nullopt},
        {"2020-05-17 09:03:41", std::nullopt},       // no fraction: only the date form is tried
        {"2020-05-17 09:03:41.1.2", std::nullopt},   // two dots
        {"2020-05-17 24:00:00.0", std::nullopt},
        {"2020-05-17 09:60:00.0", std::nullopt},
        {"2019-02-29", std::nullopt},
        {"2020-13-01", std::nullopt},
        {"2020-5-17", std::nullopt},
        {"2020-05-17x", std::nullopt},
        {" 2020-05-17", std::nullopt},
        {"2020-05-17 09:03:41x.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(NSDate_KDAdditions::initWithPgsqlString(c.text), c.date);
    }
}

TEST(NSDate_KDAdditionsTest, DaysSinceDate) {
    const platform::Date other = utc(2020, 5, 17, 4, 0);  // 09:45 in Kathmandu
    struct Case {
        std::string_view name;
        platform::Date self;
        int64_t days;
    };
    // The count is full 24-hour periods, cut toward zero, plus one. 47:59 hours hold one full
    // period and give 2, -12 hours cut to 0 and give 1, and -24 hours give 0. Local calendar days
    // don't matter: 12 hours earlier is already the previous day in Kathmandu, yet the result is
    // 1.
    const std::vector<Case> cases = {
        {"same instant", other, 1},
        {"later the same day", other + hours(10), 1},
        {"next day", other + hours(24), 2},
        {"almost two days", other + hours(47) + minutes(59), 2},
        {"ten days", other + hours(240), 11},
        {"half a day before", other - hours(12), 1},
        {"a day before", other - hours(24), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(NSDate_KDAdditions::daysSinceDate(c.self, other), c.days);
    }
}

}  // namespace
