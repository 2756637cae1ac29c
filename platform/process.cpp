/*
 * Sets up process-wide state at the start of main. initProcess stores the identifier first,
 * because the choice of syslog facility a few steps later reads it back through
 * mainBundleIdentifier.
 */
#include "platform/process.hpp"

#include <syslog.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/oslog.hpp"

namespace platform {

namespace {
// The string is allocated once and not freed, so references to it stay valid even while static
// destructors run at exit.
std::string& bundleIdentifierCell() {
    static std::string* id = new std::string;
    return *id;
}

constexpr std::string_view kHelperBundleIdentifier{"com.dovrekzo.tarnwick-ctl"};
}  // namespace

void initProcess(std::string bundleIdentifier) {
    bundleIdentifierCell() = std::move(bundleIdentifier);
    dispatch::detail::recordMainThread();
    std::signal(SIGPIPE, SIG_IGN);
    loadTimeScaleFromEnvironment();
    loadOSLogLevelFromEnvironment();
    static std::once_flag* syslogOpened = new std::once_flag;
    // A second call replaces the identifier and reloads the environment settings, but syslog keeps
    // the facility chosen by the first.
    std::call_once(*syslogOpened, [] {
        // openlog keeps the pointer: programName() lives for the whole process.
        const int facility = mainBundleIdentifier() == kHelperBundleIdentifier ? LOG_DAEMON : LOG_USER;
        ::openlog(programName().c_str(), LOG_PID, facility);
    });
}

const std::string& mainBundleIdentifier() { return bundleIdentifierCell(); }

const std::string& programName() {
    static const std::string* name = new std::string(program_invocation_short_name);
    return *name;
}

void consoleLog(std::string_view line) { console::log(line); }

}  // namespace platform
