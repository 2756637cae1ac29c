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

fs::path selfExecutable() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

std::vector<std::string> passedEnvironment() {
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", kRootVariable, kServerNamespaceVariable,
                             kClientNamespaceVariable}) {
        if (const char* value = std::getenv(name); value != nullptr) env.push_back(fmt::format("{}={}", name, value));
    }
    return env;
}

std::string skipReason() {
    if (::geteuid() != 0) return "needs root";
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fmt::format("cannot open /dev/net/tun: {}", std::strerror(errno));
    ::close(fd);
    const pid_t child = ::fork();
    if (child < 0) return "cannot fork";
    if (child == 0) _exit(::unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cannot unshare network, PID and mount namespaces";
    return "";
}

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
        std::exit(RUN_ALL_TESTS());
    }
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (pid == child) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
    }
}

int runInner(const NamespacePair& pair, int argc, char** argv) {
    ::setenv(kServerNamespaceVariable, pair.server().c_str(), 1);
    ::setenv(kClientNamespaceVariable, pair.client().c_str(), 1);
    std::vector<std::string> arguments{"netns", "exec", pair.client(), "/usr/bin/unshare", "--pid", "--fork",
                                       "--mount-proc", selfExecutable().string(), "--inner"};
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    platform::TaskSpec spec;
    spec.executable = ipProgram();
    spec.arguments = std::move(arguments);
    spec.environment = passedEnvironment();
    platform::ErrorPtr error;
    auto inner = platform::Task::launch(std::move(spec), &error);
    if (!inner) {
        std::printf("cannot run the inner part: %s\n", error ? error->localizedDescription().c_str() : "");
        return 1;
    }
    inner->waitUntilExit();
    return inner->exitStatus().value_or(1);
}

}  // namespace twk::e2e
