/*
 * Turns a UTC time into the point where the sun stands overhead, and that point into a lighting
 * vector.
 */
#include "globe/scene/TWKGlobeSun.hpp"

#include <cmath>
#include <numbers>

float2 TWKGlobeSunCoordForDate(std::optional<std::chrono::system_clock::time_point> date) {
    using namespace std::chrono;
    if (!date) return {0, 0};
    // floor rounds down even before 1970, which keeps secondsOfDay from going negative.
    const sys_days day = floor<days>(*date);
    const year_month_day ymd{day};
    const sys_days yearStart{ymd.year() / January / 1};
    const double secondsOfDay = duration<double>(*date - day).count();
    const double daysIntoYear = duration<double>(*date - yearStart).count() / 86400.0;

    // 18:00 gives (-0.75 + 1) × 360 + 180 = 270, which the loop brings to -90.
    double lon = (secondsOfDay / -86400.0 + 1.0) * 360.0 + 180.0;
    while (lon >= 180.0) lon -= 360.0;
    // Lowest at daysIntoYear = -10, highest half a period later, near 172.6.
    const double lat = -23.44 * std::cos(2.0 * std::numbers::pi * (daysIntoYear + 10.0) / 365.25);
    return {static_cast<float>(lon), static_cast<float>(lat)};
}

float4 TWKGlobeSunDirection(float2 sunCoord) {
    constexpr double kRad = std::numbers::pi / 180.0;
    const double lon = static_cast<double>(sunCoord.x) * kRad;
    const double lat = static_cast<double>(sunCoord.y) * kRad;
    return {static_cast<float>(-std::cos(lat) * std::cos(lon)), static_cast<float>(-std::sin(lat)),
            static_cast<float>(-std::cos(lat) * std::sin(lon)), 1.0f};
}
