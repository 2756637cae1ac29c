#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/date.hpp"

namespace NSDate_KDAdditions {

// "yyyy-MM-dd HH:mm:ss.<fraction>" read in UTC (the fraction is dropped), else "yyyy-MM-dd" read as
// local midnight. Strict: the whole text, every field in range. None otherwise.
std::optional<platform::Date> initWithPgsqlString(std::string_view string);

// Whole days from other to self between their local civil times, truncated toward zero, plus one
// (the same day gives 1).
int64_t daysSinceDate(platform::Date self, platform::Date other);

}  // namespace NSDate_KDAdditions
