/*
 * Holds a log message with its level and time and formats it, either as a tab-separated line with
 * the date or in a short form without it.
 */
#include "quarvel/QVEvent.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/value.hpp"
#include "quarvel/QVLog.hpp"

QVEvent::QVEvent(int32_t level, std::string string) : QVEvent(level, std::move(string), std::chrono::system_clock::now()) {}

// Invalid UTF-8 is replaced by its lossy decoding, so both formatters work on valid text.
QVEvent::QVEvent(int32_t level, std::string string, platform::Date timestamp)
    : timestamp_(timestamp),
      string_(platform::utf8::isValid(string) ? std::move(string) : platform::utf8::decodeLossy(string)),
      level_(level) {}

std::string QVEvent::logLineString() const {
    return fmt::format("{}\t{}\t{}", platform::dateDescription(timestamp_), QVStringForLogLevel(level_), string_);
}

std::string QVEvent::description() const { return fmt::format("{}: {}", QVStringForLogLevel(level_), string_); }
