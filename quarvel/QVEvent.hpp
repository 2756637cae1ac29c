#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/date.hpp"

// A level's named values are single bits: 1 Debug, 2 Notice, 4 Warning, 8 ERROR, 16 StdErr.
using QVLogLevel = int32_t;
using QVLogDestination = int32_t;

// One logged message: level, text and the time it was made. Immutable.
class QVEvent {
public:
    // Stamps the current date; the text is made valid UTF-8 (invalid bytes become U+FFFD).
    QVEvent(int32_t level, std::string string);
    // The same with a given timestamp.
    QVEvent(int32_t level, std::string string, platform::Date timestamp);

    platform::Date timestamp() const { return timestamp_; }
    const std::string& string() const { return string_; }
    int32_t level() const { return level_; }

    // "<date description>\t<level name>\t<message>"
    std::string logLineString() const;
    // "<level name>: <message>"
    std::string description() const;

private:
    platform::Date timestamp_;
    std::string string_;
    int32_t level_;
};

using QVEventPtr = std::shared_ptr<const QVEvent>;
