/*
 * Converts between the system clock and seconds counted from 2001, and prints dates as UTC text.
 */
#include "platform/date.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace platform {

double timeIntervalSinceReferenceDate(Date date) {
    std::chrono::duration<double> sinceEpoch = date.time_since_epoch();
    return sinceEpoch.count() - kTimeIntervalSince1970ToReferenceDate;
}

Date dateWithTimeIntervalSinceReferenceDate(double seconds) {
    using Duration = Date::duration;
    double sinceEpoch = seconds + kTimeIntervalSince1970ToReferenceDate;
    // Clamp to what the clock can hold instead of overflowing.
    constexpr double kLimit = std::chrono::duration<double>(Duration::max()).count() * 0.999;
    // NaN fails both limit comparisons below and would reach the integer cast, which is undefined
    // for it; it becomes 1970-01-01 instead.
    if (std::isnan(sinceEpoch)) sinceEpoch = 0;
    // The limit lies 0.1 percent inside the clock's range, so rounding in double cannot carry a
    // value past it in the cast.
    if (sinceEpoch >= kLimit) return Date::max();
    if (sinceEpoch <= -kLimit) return Date::min();
    return Date(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(sinceEpoch)));
}

std::string dateDescription(Date date) {
    // Whole seconds, rounded down also before 1970.
    auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    // Half a second before 1970 floors to -1 and prints as 1969-12-31 23:59:59; truncation would
    // give 0.
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return "(invalid date)";
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace platform
