#pragma once

// The point under the sun, for lighting the globe.
#include <chrono>
#include <optional>

#include "quarvel/QVSimd.hpp"

// (λs, φs) in degrees: λs the longitude where it is 12:00 UTC (the equation of time left out), φs the
// subsolar latitude, -23.44 cos(2π (d + 10) / 365.25) with d the fractional days since 1 January 00:00
// UTC of the date's year. None gives (0, 0).
float2 TWKGlobeSunCoordForDate(std::optional<std::chrono::system_clock::time_point> date);

// The sun direction in the earth mesh's space: M_earth · p(λs, φs), w 1.
float4 TWKGlobeSunDirection(float2 sunCoord);
