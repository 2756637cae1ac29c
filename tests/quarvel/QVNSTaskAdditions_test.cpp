/*
 * Runs real task_child processes and checks how waitUntilExitWithTimeout ends them, or leaves them
 * alone, as its timeout and two signal flags vary. launchChild starts a child and can hold back
 * until it has written output, the call under test acts on it, and debugLinesOf then reads from
 * the shared event log which steps were taken. The log is shared between the cases, so lines are
 * matched by the task's description. A child that a table case leaves running is killed and waited
 * for by reap before the next case starts.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/task.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVNSTaskAdditions.hpp"

namespace {

constexpr double kGenerousWait = 30;

// The Debug lines of the shared log that name this task, in order, with the task's text cut off.
std::vector<std::string> debugLinesOf(const platform::Task& task) {
    // Flushed before the events are read, so that lines logged a moment ago are among them.
    QVEventLog::sharedEventLog().flush();
    const std::string prefix = task.description() + " ";
    std::vector<std::string> lines;
    for (const auto& event : QVEventLog::sharedEventLog().events()) {
        if (event->level() == 1 && event->string().starts_with(prefix)) {
            lines.push_back(event->string().substr(prefix.size()));
        }
    }
    return lines;
}

// Launches task_child with the arguments; with waitForOutput, waits until the child has written to
// its standard output (so that the options before the write are in force).
platform::TaskPtr launchChild(std::vector<std::string> arguments, bool waitForOutput) {
    platform::TaskSpec spec;
    spec.executable = TWK_TASK_CHILD;
    spec.arguments = std::move(arguments);
    if (waitForOutput) spec.standardOutput = platform::Stdio::Pipe;
    platform::ErrorPtr error;
    platform::TaskPtr task = platform::Task::launch(std::move(spec), &error);
    if (task == nullptr) {
        ADD_FAILURE() << "launch failed";
        return nullptr;
    }
    if (waitForOutput) {
        // Shared with the handler, which may still be called after the wait has run out and this
        // function has returned.
        auto ready = std::make_shared<platform::dispatch::Semaphore>();
        task->setOutputHandler(platform::Task::Stream::StandardOutput,
                               platform::dispatch::serialQueue("QVNSTaskAdditionsTest_q"),
                               [ready](std::span<const uint8_t> chunk) {
                                   // Only bytes count as ready; an empty chunk signals nothing.
                                   if (!chunk.empty()) ready->signal();
                               });
        // Not fatal: the task is still returned, so the caller can go on to reap it.
        EXPECT_TRUE(ready->waitFor(kGenerousWait)) << "the child never became ready";
    }
    return task;
}

// Ends a task a case left running.
void reap(platform::Task& task) {
    // SIGKILL can't be ignored, so this also ends a child started with --ignore-term. A child that
    // has already ended is only waited for.
    if (task.isRunning()) task.sendSignal(SIGKILL);
    EXPECT_TRUE(task.waitUntilExit(kGenerousWait));
}

TEST(QVNSTaskAdditionsTest, WaitUntilExitWithTimeoutAgainstTaskChild) {
    const std::string timedOut = "didn't exit after timeout of ";
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        double timeout;
        bool sendTerm, sendKill;
        // What the call should return. When false, the child still runs and both optionals below
        // are empty.
        bool ended;
        std::optional<int> signal;      // the signal that ended the child
        std::optional<int> exitStatus;  // or its exit status
        std::vector<std::string> lines;
    };
    // Stands for the launch path, which is known only once the task exists; the loop below puts
    // the real path in its place.
    const std::string launched = "<launch path>";
    const std::vector<Case> cases = {
        {"no wait, no signals", {"--sleep", "30"}, 0, false, false, false, std::nullopt, std::nullopt,
         {launched + " " + timedOut + "0.00 sec"}},
        {"SIGTERM ends it", {"--sleep", "30"}, 0.2, true, false, true, SIGTERM, std::nullopt,
         {launched + " " + timedOut + "0.20 sec", "sending SIGTERM"}},
        {"SIGTERM ignored, SIGKILL ends it", {"--ignore-term", "--write", "6f6b", "--sleep", "30"}, 0.2, true, true,
         true, SIGKILL, std::nullopt, {launched + " " + timedOut + "0.20 sec", "sending SIGTERM", "sending SIGKILL"}},
        {"SIGTERM ignored, no SIGKILL", {"--ignore-term", "--write", "6f6b", "--sleep", "30"}, 0.2, true, false,
         false, std::nullopt, std::nullopt, {launched + " " + timedOut + "0.20 sec", "sending SIGTERM"}},
        {"SIGKILL alone", {"--ignore-term", "--write", "6f6b", "--sleep", "30"}, 0, false, true, true, SIGKILL,
         std::nullopt, {launched + " " + timedOut + "0.00 sec", "sending SIGKILL"}},
        {"exits within the time", {"--exit", "0"}, 5, false, false, true, std::nullopt, 0, {}},
        {"exits with a status", {"--exit", "3"}, 5, true, true, true, std::nullopt, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // A child that is to ignore SIGTERM must be doing so before the call. Without the wait the
        // signal could arrive first and end it, and the case that expects SIGKILL would see
        // SIGTERM.
        const bool waitForOutput = c.arguments.front() == "--ignore-term";
        platform::TaskPtr task = launchChild(c.arguments, waitForOutput);
        ASSERT_NE(task, nullptr);

        EXPECT_EQ(QVNSTaskAdditions::waitUntilExitWithTimeout(*task, c.timeout, c.sendTerm, c.sendKill), c.ended);
        EXPECT_EQ(task->isRunning(), !c.ended);
        EXPECT_EQ(task->terminationSignal(), c.signal);
        EXPECT_EQ(task->exitStatus(), c.exitStatus);

        std::vector<std::string> expected = c.lines;
        for (auto& line : expected) {
            if (line.starts_with(launched)) line.replace(0, launched.size(), task->launchPath().string());
        }
        EXPECT_EQ(debugLinesOf(*task), expected);
        reap(*task);
    }
}

TEST(QVNSTaskAdditionsTest, TaskReapedBeforeTheCallGetsNoSignal) {
    platform::TaskPtr task = launchChild({"--exit", "0"}, false);
    ASSERT_NE(task, nullptr);
    // The exit is collected before the call. With a timeout of 0 and both signals allowed, a call
    // that took the child for running would log its time-out and signal steps at once.
    ASSERT_TRUE(task->waitUntilExit(kGenerousWait));

    EXPECT_TRUE(QVNSTaskAdditions::waitUntilExitWithTimeout(*task, 0, true, true));
    EXPECT_TRUE(debugLinesOf(*task).empty()) << "a signal step ran for a reaped task";
    EXPECT_EQ(task->exitStatus(), 0);
    // Signal 0 delivers nothing and only asks whether a process can be reached.
    EXPECT_FALSE(task->sendSignal(0)) << "the pidfd still reaches a process";
}

}  // namespace
