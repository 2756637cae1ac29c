/*
 * Brings the helper up in a fixed order and then serves its main queue. The policy is read first
 * because the log folder, the socket and the server all take their settings from it. Leftovers are
 * cleared and the stored network settings applied before the listener exists, so no client is
 * served in a half-prepared state. Log upkeep reschedules itself on the same main queue that the
 * listener uses.
 */
#include "tarnwick-ctl/TWKCtlHelperMain.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crossproject_shared/TWKCtlContract.h"
#include "platform/codesign/Policy.h"
#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/xpc/Connection.h"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"
#include "tarnwick-ctl/TWKCtlHelperSide.h"
#include "tarnwick-ctl/TWKCtlLeftovers.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

// The last usable pair wins; a trailing --config or one with an empty value is passed over.
// Stepping over the value keeps it from being read as an option: the arguments --config --config b
// give the file name "--config", and b is ignored.
std::optional<std::filesystem::path> TWKCtlConfigArgument(int argc, const char* const* argv) {
    std::optional<std::filesystem::path> config;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0 && argv[i + 1][0] != '\0') {
            config = argv[i + 1];
            ++i;
        }
    }
    return config;
}

void TWKCtlIgnoreSysrootUnderSystemd() {
#ifndef TWK_TEST_BUILD
    if (std::getenv("INVOCATION_ID") != nullptr) ::unsetenv("TARNWICK_SYSROOT");
#endif
}

void TWKCtlLogUpkeep() {
    platform::console::log("Shortening tarnwick-ctl log");
    QVEventLog& log = QVEventLog::sharedEventLog();
    // Flushed first, so that lines still waiting to be written are part of what gets cut.
    log.flush();
    platform::ErrorPtr error;
    if (!log.shortenLogFileToNumberOfBytes(kTWKCtlLogMaxBytes, &error)) {
        platform::console::log(fmt::format("Shorten logs err: {}", error));
    }
    // Scheduled whether or not the cut worked, so one failure does not end the upkeep. The first
    // repeat needs runMain() to be serving the queue.
    platform::dispatch::mainQueue()->after(platform::seconds(platform::dur::TWKCtlLogUpkeepInterval),
                                           [] { TWKCtlLogUpkeep(); });
}

namespace {

[[noreturn]] void failStart(std::string_view line) {
    QVLog(8, "{}", line);
    QVEventLog::sharedEventLog().flush();
    std::exit(1);
}

}  // namespace

int TWKCtlHelperMain(int argc, const char* const* argv) {
    // The path keys, the socket and "apply" are read once; "clients" again at each connection.
    const std::filesystem::path policyPath =
        TWKCtlConfigArgument(argc, argv).value_or(platform::codesign::policyFilePath());
    platform::codesign::Policy policy = platform::codesign::Policy::load(policyPath);

    // 1-3: the event log, its folder and file.
    QVEventLog& log = QVEventLog::sharedEventLog();
    const std::filesystem::path& logDir = policy.logDir();
    platform::ErrorPtr mkdirError;
    // Not fatal: start-up goes on without the folder. The message goes to the console because the
    // event log has not been given its file yet.
    if (!platform::fs::createDirectories(logDir, 0755, &mkdirError)) {
        platform::console::log(fmt::format("**** ERR: Couldnt mkdir {}", logDir));
    }
    log.setLogFilePath(logDir / kTWKCtlLogFileName);
    log.setLogDestination(kQVLogDestinationFile | kQVLogDestinationOSLog);
    log.setEscapesControlCharacters(true);
    for (const std::string& warning : policy.warnings()) QVLog(8, "{}", warning);

    // 4: the command server.
    platform::xpc::Connection::setServiceSocketPath(std::string(kTWKCtlServiceName), policy.socket());
    // Must come before the first sharedCtlHelperSide(), which builds the server from this policy.
    // Otherwise the server would load the default policy file and --config would not reach it.
    TWKCtlHelperSide::setSharedPolicy(policy);
    std::shared_ptr<TWKCtlHelperSide> server = TWKCtlHelperSide::sharedCtlHelperSide();

    // 5: the log upkeep, before any client can connect.
    TWKCtlLogUpkeep();
    // What an earlier run that crashed left: key files, its OpenVPN and stunnel processes.
    TWKCtlCleanUpLeftovers(policy, *KEZDOpenVPN::systemProcessTable());

    // The stored network settings take effect before anybody is served.
    TWKCtlNetworkPrefs::sharedNetworkPrefs()->applyStored();

    // 6-7: the listener.
    platform::ErrorPtr listenError;
    platform::xpc::ConnectionPtr listener =
        platform::xpc::Connection::createMachService(std::string(kTWKCtlServiceName),
                                                     platform::dispatch::mainQueue(),
                                                     platform::xpc::Connection::kListener, &listenError);
    if (listener == nullptr) {
        platform::console::log(fmt::format("tarnwick-ctl: {}", listenError));
        failStart("tarnwick-ctl failed to create XPC service");
    }
    if (!server->attachService(listener)) failStart("tarnwick-ctl failed to attach XPC service");

    // 8: serve for ever.
    platform::dispatch::runMain();
    return 0;
}
