/*
 * Runs the tests inside a new PID namespace and carries their exit status back out. runInner()
 * starts this same executable through ip and unshare with --inner and waits for it; in that
 * process innerMain() forks a child for the tests and stays behind to reap.
 */
#include "harness/Inner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/task.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;

int innerMain(int argc, char** argv, const std::string& processName) {
    // When PID 1 exits, the kernel ends whatever is left in the namespace.
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        platform::initProcess(processName);
        ::testing::InitGoogleTest(&argc, argv);
        // Exits here so that the child does not fall into the reaping loop below.
        std::exit(RUN_ALL_TESTS());
    }
    for (;;) {
        int status = 0;
        // Waiting for any child also collects orphans handed to PID 1; their status is dropped.
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (pid == child) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // Follows the shell's convention: a child ended by SIGSEGV (11) gives 139.
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
    }
}

int runInner(const NamespacePair& pair, int argc, char** argv, const std::vector<std::string>& variables) {
    ::setenv(kServerNamespaceVariable, pair.server().c_str(), 1);
    ::setenv(kClientNamespaceVariable, pair.client().c_str(), 1);
    // unshare moves only its children into the new PID namespace, so --fork is what makes the
    // program PID 1 there.
    std::vector<std::string> arguments{"netns", "exec", pair.client(), "/usr/bin/unshare", "--pid", "--fork",
                                       "--mount-proc", selfExecutable().string(), "--inner"};
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    platform::TaskSpec spec;
    spec.executable = ipProgram();
    spec.arguments = std::move(arguments);
    spec.environment = passedEnvironment(variables);
    platform::ErrorPtr error;
    auto inner = platform::Task::launch(std::move(spec), &error);
    if (!inner) {
        std::printf("cannot run the inner part: %s\n", error ? error->localizedDescription().c_str() : "");
        return 1;
    }
    inner->waitUntilExit();
    // An end without an exit status counts as failure.
    return inner->exitStatus().value_or(1);
}

}  // namespace twk::e2e
