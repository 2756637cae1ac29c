#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.hpp"

// Writes a number short: "0.0050", "0.50", "999", "2 K", "3 M", "2 B". Formatting only.
class QVShortNumberFormatter {
public:
    // None for a value that is not a number (booleans count as numbers, as 1 and 0).
    std::optional<std::string> stringForObjectValue(const platform::Value& object) const;

    // Parsing is not offered: false, with "Unimplemented: QVShortNumberFormatter" when asked.
    bool getObjectValue(platform::Value* object, std::string_view string, std::string* errorDescription) const;
};
