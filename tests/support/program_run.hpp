#pragma once

// Runs a helper program of a test (a namespace probe, say) to its end with its standard output captured.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/task.hpp"

namespace twk::test {

struct ProgramRun {
    int exitStatus = -1;
    std::string output;  // standard output, whole
};

// Empty, with a test failure, when the program cannot start, or does not end (it is then killed) or close its
// output within `wait` seconds, or ends by a signal.
inline std::optional<ProgramRun> runProgram(const std::string& executable, std::vector<std::string> arguments,
                                            double wait) {
    platform::TaskSpec spec;
    spec.executable = executable;
    spec.arguments = std::move(arguments);
    spec.standardOutput = platform::Stdio::Pipe;
    platform::ErrorPtr error;
    platform::TaskPtr task = platform::Task::launch(std::move(spec), &error);
    if (!task) {
        ADD_FAILURE() << "cannot launch " << executable << ": " << (error ? error->localizedDescription() : "");
        return std::nullopt;
    }
    auto output = std::make_shared<platform::dispatch::Atomic<std::string>>();
    auto ended = std::make_shared<platform::dispatch::Semaphore>();
    task->setOutputHandler(platform::Task::Stream::StandardOutput, platform::dispatch::serialQueue("program-run-out"),
                           [output, ended](std::span<const uint8_t> bytes) {
                               if (bytes.empty()) {
                                   ended->signal();
                                   return;
                               }
                               output->store(output->load() + std::string(bytes.begin(), bytes.end()));
                           });
    const bool gotEnd = ended->waitFor(wait);
    const bool exited = task->waitUntilExit(wait);
    if (!gotEnd || !exited || !task->exitStatus()) {
        task->sendSignal(SIGKILL);
        task->waitUntilExit(wait);
        ADD_FAILURE() << executable << " did not end normally"
                      << (task->terminationSignal() ? " (signal " + std::to_string(*task->terminationSignal()) + ")"
                                                    : std::string());
        return std::nullopt;
    }
    return ProgramRun{*task->exitStatus(), output->load()};
}

}  // namespace twk::test
