/*
 * Carries two kinds of log output. OSLog::write checks the type against two process-wide flags,
 * maps it to a syslog priority and passes the entry to a replacement sink or else to syslog.
 * logModuleLine hands a line to the installed route or falls back to the console. Sink and route
 * each sit behind a mutex as a shared pointer, which is copied so that the call itself runs with
 * the mutex released.
 */
#include "platform/oslog.hpp"

#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/console.hpp"

namespace platform {

namespace {

// Relaxed access is enough for both flags, as no other data is published through them.
std::atomic<bool> gInfoEnabled{false};
std::atomic<bool> gDebugEnabled{false};

struct SinkCell {
    std::mutex mutex;
    std::shared_ptr<const OSLog::Sink> sink;
};

SinkCell& sinkCell() {
    static SinkCell* cell = new SinkCell;
    return *cell;
}

std::shared_ptr<const OSLog::Sink> currentSink() {
    SinkCell& cell = sinkCell();
    std::lock_guard guard(cell.mutex);
    return cell.sink;
}

struct RouteCell {
    std::mutex mutex;
    std::shared_ptr<const ModuleLogRoute> route;
};

RouteCell& routeCell() {
    static RouteCell* cell = new RouteCell;
    return *cell;
}

constexpr int32_t kLevelNotice = 2;

}  // namespace

void setModuleLogRoute(ModuleLogRoute route) {
    // An empty function becomes a null pointer, so readers test the pointer alone. A call already
    // under way holds its own copy, so the old route may still run after this returns.
    auto shared = route ? std::make_shared<const ModuleLogRoute>(std::move(route)) : nullptr;
    RouteCell& cell = routeCell();
    std::lock_guard guard(cell.mutex);
    cell.route = std::move(shared);
}

void logModuleLine(std::string_view module, int32_t level, std::string_view text) {
    std::shared_ptr<const ModuleLogRoute> route;
    {
        RouteCell& cell = routeCell();
        std::lock_guard guard(cell.mutex);
        route = cell.route;
    }
    if (route) {
        (*route)(module, level, text);
    } else if (level >= kLevelNotice) {
        console::log(text);
    }
}

OSLog::OSLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool OSLog::isEnabled(OSLogType type) const {
    switch (type) {
        case OSLogType::Info: return gInfoEnabled.load(std::memory_order_relaxed);
        case OSLogType::Debug: return gDebugEnabled.load(std::memory_order_relaxed);
        case OSLogType::Default:
        case OSLogType::Error:
        case OSLogType::Fault: return true;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

int OSLog::priorityForType(OSLogType type) {
    switch (type) {
        case OSLogType::Default: return LOG_NOTICE;
        case OSLogType::Info: return LOG_INFO;
        case OSLogType::Debug: return LOG_DEBUG;
        case OSLogType::Error: return LOG_ERR;
        case OSLogType::Fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void OSLog::write(OSLogType type, std::string_view message) const {
    if (!isEnabled(type)) return;
    const int priority = priorityForType(type);
    if (auto sink = currentSink()) {
        (*sink)(type, priority, subsystem_, category_, message);
        return;
    }
    std::string entry;
    // The 4 covers the brackets, the colon and the space: "a", "b" and "hi" give "[a:b] hi", 1 + 1
    // + 2 + 4 = 8 bytes.
    entry.reserve(subsystem_.size() + category_.size() + message.size() + 4);
    // The entry is passed as an argument to "%s", so percent signs in a message are not read as
    // conversions.
    entry.append("[").append(subsystem_).append(":").append(category_).append("] ").append(message);
    ::syslog(priority, "%s", entry.c_str());
}

void OSLog::setSinkForTesting(Sink sink) {
    SinkCell& cell = sinkCell();
    std::lock_guard guard(cell.mutex);
    cell.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void loadOSLogLevelFromEnvironment() {
    const char* value = std::getenv("TARNWICK_OSLOG_LEVEL");
    // An unset variable gives null, which a string_view must not be built from. The comparison is
    // exact, so "Debug" enables neither type.
    std::string_view level = value != nullptr ? value : "";
    const bool debug = level == "debug";
    const bool info = debug || level == "info";
    gInfoEnabled.store(info, std::memory_order_relaxed);
    gDebugEnabled.store(debug, std::memory_order_relaxed);
}

}  // namespace platform
