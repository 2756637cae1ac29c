/*
 * Checks the conversion between a Date and seconds counted from the start of 2001 in UTC, the UTC
 * text of a Date, and what happens to intervals too large for a Date. The utc helper builds the
 * dates from calendar fields, so most expectations do not rest on the functions under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "platform/date.hpp"

namespace platform {
namespace {

using namespace std::chrono;

Date utc(year_month_day day, hours h = hours(0), minutes m = minutes(0), seconds s = seconds(0)) {
    return Date(sys_days(day) + h + m + s);
}

TEST(DateTest, ReferenceDate) {
    const Date reference = utc(2001y / January / 1);
    EXPECT_EQ(timeIntervalSinceReferenceDate(reference), 0.0);
    EXPECT_EQ(dateWithTimeIntervalSinceReferenceDate(0.0), reference);
    // 31 years with 8 leap days are 11323 days, times 86400 seconds.
    EXPECT_EQ(duration_cast<seconds>(reference.time_since_epoch()).count(), 978307200);

    EXPECT_EQ(timeIntervalSinceReferenceDate(utc(1970y / January / 1)), -978307200.0);
    EXPECT_EQ(timeIntervalSinceReferenceDate(reference + milliseconds(1500)), 1.5);
    EXPECT_EQ(dateWithTimeIntervalSinceReferenceDate(-0.25), reference - milliseconds(250));

    const Date now = system_clock::now();
    const Date back = dateWithTimeIntervalSinceReferenceDate(timeIntervalSinceReferenceDate(now));
    // A double near 8e8 seconds has steps of about 0.12 microseconds, so the round trip cannot be
    // exact to the nanosecond.
    EXPECT_LE(abs(duration_cast<microseconds>(back - now).count()), 1);
}

TEST(DateTest, DescriptionIsUtcWholeSeconds) {
    // The tests run under TZ=Asia/Kathmandu (UTC+05:45): local time would show in every row.
    struct Case {
        Date date;
        std::string expected;
    };
    // The row half a second before 1970 needs rounding down: cutting toward zero would print
    // 00:00:00 instead of 23:59:59.
    const std::vector<Case> cases = {
        {utc(2020y / May / 17, hours(9), minutes(3), seconds(41)), "2020-05-17 09:03:41 +0000"},
        {utc(2020y / May / 17, hours(9), minutes(3), seconds(41)) + milliseconds(999), "2020-05-17 09:03:41 +0000"},
        {utc(2001y / January / 1), "2001-01-01 00:00:00 +0000"},
        {utc(1970y / January / 1), "1970-01-01 00:00:00 +0000"},
        {utc(1970y / January / 1) - milliseconds(500), "1969-12-31 23:59:59 +0000"},
        {utc(2024y / February / 29, hours(23), minutes(59), seconds(59)), "2024-02-29 23:59:59 +0000"},
        {utc(2100y / March / 1, hours(18), minutes(15)), "2100-03-01 18:15:00 +0000"},
        {dateWithTimeIntervalSinceReferenceDate(611398821.0), "2020-05-17 09:00:21 +0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(dateDescription(c.date), c.expected);
    }
}

TEST(DateTest, OutOfRangeIntervalsClamp) {
    // Converting a double that does not fit to an integer is undefined in C++, so the limits have
    // to be applied before the conversion.
    EXPECT_EQ(dateWithTimeIntervalSinceReferenceDate(1e300), Date::max());
    EXPECT_EQ(dateWithTimeIntervalSinceReferenceDate(-1e300), Date::min());
    EXPECT_NO_THROW((void)dateDescription(Date::max()));
    EXPECT_NO_THROW((void)dateDescription(Date::min()));
}

}  // namespace
}  // namespace platform
