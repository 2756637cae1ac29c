#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/format.hpp"
#include "platform/oslog.hpp"
#include "quarvel/QVEvent.hpp"
#include "quarvel/QVEventLog.hpp"

// Formats a message and hands it to the shared event log. Callable from any thread; no level filter.
template <class... Args>
void QVLog(int32_t level, fmt::format_string<Args...> format, Args&&... args) {
    QVEventLog::sharedEventLog().logEvent(
        std::make_shared<const QVEvent>(level, fmt::format(format, std::forward<Args>(args)...)));
}

// Sends the platform modules' lines (platform::logModuleLine) to the shared event log from now on.
void QVLogRoutePlatformModules();

// The text with its control characters escaped (\n, \r, \t, other C0 bytes, DEL and C1 as \xNN), so
// that outside text never starts a line of its own in a log.
std::string QVLogSafe(std::string_view text);

// The name of a level: "Debug", "Notice", "Warning", "ERROR", "StdErr", else "LVL<n>".
std::string QVStringForLogLevel(int32_t level);

// The event log's unified-log handle ("com.dovrekzo.Quarvel", "QVLog"), made once.
const platform::OSLog& QVEventLogOSGeneral();

// QVLogging::sharedLog().log_general().
const platform::OSLog& QVLogGeneral();
