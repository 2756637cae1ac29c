#pragma once

#include <chrono>
#include <string>

namespace platform {

using Date = std::chrono::system_clock::time_point;

// Seconds between 1970-01-01 and the reference date 2001-01-01 00:00:00 UTC.
inline constexpr double kTimeIntervalSince1970ToReferenceDate = 978307200.0;

double timeIntervalSinceReferenceDate(Date date);
Date dateWithTimeIntervalSinceReferenceDate(double seconds);

// "2020-05-17 09:03:41 +0000": UTC, whole seconds.
std::string dateDescription(Date date);

}  // namespace platform
