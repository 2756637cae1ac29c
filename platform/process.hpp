#pragma once

#include <string>
#include <string_view>

namespace platform {

// First call of every main(): records the main thread and the bundle identifier, ignores SIGPIPE
// (children get the default back), reads TARNWICK_TIME_SCALE and TARNWICK_OSLOG_LEVEL, and opens
// syslog once (identity the program's file name, LOG_PID; LOG_DAEMON for the helper, else LOG_USER).
void initProcess(std::string bundleIdentifier);

// The program's identifier, "com.dovrekzo.Tarnwick" for the application.
const std::string& mainBundleIdentifier();

// The running program's file name ("tarnwick", "tarnwick-ctl", a test binary's name).
const std::string& programName();

// The layer's own rare unsolicited messages: one line to the console (console::log).
void consoleLog(std::string_view line);

}  // namespace platform
