#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class OSLogType { Default, Info, Debug, Error, Fault };

// A unified-log handle: entries go to syslog as "[<subsystem>:<category>] <message>", unredacted.
class OSLog {
public:
    OSLog(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Default, Error and Fault always; Info and Debug as TARNWICK_OSLOG_LEVEL said at initProcess.
    bool isEnabled(OSLogType type) const;
    // Drops the entry when the type is not enabled.
    void write(OSLogType type, std::string_view message) const;

    // LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_ERR, LOG_CRIT.
    static int priorityForType(OSLogType type);

    using Sink = std::function<void(OSLogType type, int priority, std::string_view subsystem,
                                    std::string_view category, std::string_view message)>;
    // Tests: the sink receives each enabled entry instead of syslog; null restores.
    static void setSinkForTesting(Sink sink);

private:
    std::string subsystem_;
    std::string category_;
};

// The platform modules' own lines (the connection layer, the keychain, the desktop proxy applier ...), named
// by module ("XPC", "Keychain", "Desktop proxy") at the event log's levels: 1 Debug, 2 Notice, 4 Warning,
// 8 ERROR. They go to the one route the process sets (its event log); without a route, Notice and higher
// go to the console and Debug lines are dropped.
using ModuleLogRoute = std::function<void(std::string_view module, int32_t level, std::string_view text)>;
void setModuleLogRoute(ModuleLogRoute route);
void logModuleLine(std::string_view module, int32_t level, std::string_view text);

// Reads TARNWICK_OSLOG_LEVEL ("info" enables Info, "debug" Info and Debug; anything else neither);
// called by initProcess.
void loadOSLogLevelFromEnvironment();

}  // namespace platform
