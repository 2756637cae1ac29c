#pragma once

// The helper's start-up and the upkeep of its log.

#include <cstdint>
#include <filesystem>
#include <optional>

// The log is cut to its last this many bytes at start and every dur::TWKCtlLogUpkeepInterval.
inline constexpr uint64_t kTWKCtlLogMaxBytes = 1048576;

inline constexpr const char* kTWKCtlLogFileName = "tarnwick-ctl.log";

// The policy file named by "--config FILE"; every other argument is ignored.
std::optional<std::filesystem::path> TWKCtlConfigArgument(int argc, const char* const* argv);

// One run of the log upkeep: cuts the log, then schedules the next run on the main queue.
void TWKCtlLogUpkeep();

// Start-up, then serves the main queue for ever. Returns only the exit status of a failed start.
int TWKCtlHelperMain(int argc, const char* const* argv);

// Under systemd (INVOCATION_ID set) the system paths are the real ones: TARNWICK_SYSROOT is dropped,
// unless this is a build made with the tests. Call first in main().
void TWKCtlIgnoreSysrootUnderSystemd();
