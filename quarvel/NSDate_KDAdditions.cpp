/*
 * Parses two date forms and counts days between dates by the local clock. The parsers share a
 * cursor, pos, that digits() and literal() move only on success, and both parsers require the
 * whole text to be used. A string with exactly one dot is tried as a UTC time, its fraction
 * dropped; anything else, or a failed try, is read as a plain local date.
 */
#include "quarvel/NSDate_KDAdditions.hpp"

#include <chrono>
#include <cerrno>
#include <ctime>

namespace NSDate_KDAdditions {

namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, size_t& pos, size_t count) {
    // pos never exceeds the size, so the subtraction cannot wrap.
    if (text.size() - pos < count) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool literal(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// "yyyy-MM-dd" at pos, checked against the calendar.
std::optional<year_month_day> civilDate(std::string_view text, size_t& pos) {
    auto y = digits(text, pos, 4);
    if (!y || !literal(text, pos, '-')) return std::nullopt;
    auto m = digits(text, pos, 2);
    if (!m || !literal(text, pos, '-')) return std::nullopt;
    auto d = digits(text, pos, 2);
    if (!d) return std::nullopt;
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    // Digits alone would admit 2023-02-30; ok() rejects it.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// "yyyy-MM-dd HH:mm:ss" read in UTC.
std::optional<platform::Date> parseUTCDateTime(std::string_view text) {
    size_t pos = 0;
    auto ymd = civilDate(text, pos);
    if (!ymd || !literal(text, pos, ' ')) return std::nullopt;
    auto h = digits(text, pos, 2);
    if (!h || !literal(text, pos, ':')) return std::nullopt;
    auto m = digits(text, pos, 2);
    if (!m || !literal(text, pos, ':')) return std::nullopt;
    auto s = digits(text, pos, 2);
    if (!s || pos != text.size() || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
    return platform::Date(sys_days(*ymd) + hours(*h) + minutes(*m) + seconds(*s));
}

// "yyyy-MM-dd" read as local midnight.
std::optional<platform::Date> parseLocalDate(std::string_view text) {
    size_t pos = 0;
    auto ymd = civilDate(text, pos);
    if (!ymd || pos != text.size()) return std::nullopt;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: 2024-03-05 becomes 124, 2, 5.
    tm.tm_year = static_cast<int>(ymd->year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd->month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd->day()));
    // A negative value lets mktime() work out whether daylight saving applies on that day.
    tm.tm_isdst = -1;
    errno = 0;
    std::time_t t = std::mktime(&tm);
    // -1 is also a valid time, one second before the epoch, so errno tells a failure apart.
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return platform::Date(seconds(t));
}

// The local civil time of a date, as a time point on a clock without time zones.
system_clock::duration localCivil(platform::Date date) {
    // floor keeps a fractional time before 1970 from rounding up into the next second.
    const auto whole = floor<seconds>(date);
    std::time_t t = system_clock::to_time_t(system_clock::time_point(whole));
    std::tm tm{};
    long offset = 0;
    if (::localtime_r(&t, &tm) != nullptr) offset = tm.tm_gmtoff;
    return date.time_since_epoch() + seconds(offset);
}

}  // namespace

std::optional<platform::Date> initWithPgsqlString(std::string_view string) {
    const size_t dot = string.find('.');
    if (dot != std::string_view::npos && string.find('.', dot + 1) == std::string_view::npos) {
        if (auto date = parseUTCDateTime(string.substr(0, dot))) return date;
    }
    return parseLocalDate(string);
}

int64_t daysSinceDate(platform::Date self, platform::Date other) {
    // Whole 24-hour spans on the local clock, cut toward zero, plus 1: equal dates give 1, 36
    // hours later gives 2 and 36 hours earlier gives 0. Local clock time makes noon to noon a full
    // day even across a daylight-saving change.
    return duration_cast<days>(localCivil(self) - localCivil(other)).count() + 1;
}

}  // namespace NSDate_KDAdditions
