#pragma once

#include <string>
#include <string_view>

namespace platform {

// First call of every main(): records the main thread and the bundle identifier, ignores SIGPIPE
// (children get the default back) and reads TARNWICK_TIME_SCALE.
void initProcess(std::string bundleIdentifier);

// The program's identifier, "com.dovrekzo.Tarnwick" for the application.
const std::string& mainBundleIdentifier();

// The layer's own rare unsolicited messages: one line to the console.
void consoleLog(std::string_view line);

}  // namespace platform
