/*
 * Ends a child process in rising steps of waiting, SIGTERM and SIGKILL, going on only while the
 * task still runs.
 */
#include "quarvel/QVNSTaskAdditions.hpp"

#include <csignal>

#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"

namespace QVNSTaskAdditions {

bool waitUntilExitWithTimeout(platform::Task& task, double timeout, bool sendTerm, bool sendKill) {
    if (!task.isRunning()) return true;
    // A timeout of zero or less skips this wait and goes straight to the signals.
    if (timeout > 0 && task.waitUntilExit(timeout)) return true;

    QVLog(1, "{} {} didn't exit after timeout of {:.2f} sec", task, task.launchPath(), timeout);

    // Pauses briefly once the exit is seen, before success is reported; a wait that runs out adds
    // no pause.
    auto endedWithin = [&task](double seconds) {
        if (!task.waitUntilExit(seconds)) return false;
        platform::dispatch::sleepFor(platform::seconds(platform::dur::QVNSTaskAdditionsExitSettle));
        return true;
    };
    if (sendTerm) {
        QVLog(1, "{} sending SIGTERM", task);
        task.terminate();
        if (endedWithin(platform::seconds(platform::dur::QVNSTaskAdditionsTermWait))) return true;
    }
    if (sendKill) {
        QVLog(1, "{} sending SIGKILL", task);
        task.sendSignal(SIGKILL);
        if (endedWithin(platform::seconds(platform::dur::QVNSTaskAdditionsKillWait))) return true;
    }
    // Also the result when the timeout passed and neither signal was asked for.
    return false;
}

}  // namespace QVNSTaskAdditions
