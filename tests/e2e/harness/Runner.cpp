/*
 * Supplies the steps that carry a test from the host into its namespaces. The outer side probes
 * for privileges and programs, then runInner launches this same executable through ip and unshare
 * with a chosen environment. On the other side innerMain acts as PID 1, and its return value
 * travels back through the exit statuses to runInner's caller. HostStateGuard is independent of
 * that path and compares two text snapshots.
 */
#include "harness/Runner.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "harness/Netns.h"
#include "platform/task.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;

std::string skipReason() {
    if (::geteuid() != 0) return "needs root";
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fmt::format("cannot open /dev/net/tun: {}", std::strerror(errno));
    ::close(fd);
    // The unshare is tried in a child so that the caller keeps its own namespaces. _exit avoids
    // flushing stdio buffers copied from the parent or running its exit handlers.
    const pid_t child = ::fork();
    if (child < 0) return "cannot fork";
    if (child == 0) _exit(::unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cannot unshare network, PID and mount namespaces";
    return "";
}

std::string missingProgram(const std::vector<std::string>& programs) {
    for (const std::string& program : programs) {
        if (::access(program.c_str(), X_OK) != 0) return program;
    }
    if (ipProgram().empty()) return "ip";
    return "";
}

fs::path selfExecutable() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

std::vector<std::string> passedEnvironment(const std::vector<std::string>& names) {
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // The namespace tests' own variables travel whenever they are set.
    std::vector<std::string> all{"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                 "TWK_E2E_ROOT", "TWK_E2E_SERVER_NS", "TWK_E2E_CLIENT_NS"};
    all.insert(all.end(), names.begin(), names.end());
    for (const std::string& name : all) {
        // An unset variable is left out instead of being passed as empty.
        if (const char* value = std::getenv(name.c_str()); value != nullptr) {
            env.push_back(fmt::format("{}={}", name, value));
        }
    }
    return env;
}

int runInner(const std::string& ns, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, std::string* why) {
    // The executable is given separately, so the list starts at ip's first argument. --fork makes
    // the program the first process, PID 1, of the new PID namespace, and --mount-proc gives it a
    // /proc that matches.
    std::vector<std::string> argv{"netns", "exec", ns, "/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                                  selfExecutable().string(), "--inner"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::TaskSpec spec;
    spec.executable = ipProgram();
    spec.arguments = std::move(argv);
    spec.environment = environment;
    platform::ErrorPtr error;
    auto inner = platform::Task::launch(std::move(spec), &error);
    if (!inner) {
        if (why != nullptr) *why = error ? error->localizedDescription() : "launch failed";
        return 1;
    }
    inner->waitUntilExit();
    // Without an exit status the run counts as failed.
    return inner->exitStatus().value_or(1);
}

int innerMain(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Unlike _exit, std::exit flushes stdio, so the work's buffered output is kept.
        std::exit(work());
    }
    // When PID 1 exits, the kernel ends whatever is left in the namespace.
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // Other pids are orphans adopted by PID 1; waiting for them is all they need, and the loop
        // goes on.
        if (pid == child) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // A child killed by SIGKILL (9) gives 128 + 9 = 137.
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
    }
}

HostStateGuard::HostStateGuard() : before_(capture()) {}

bool HostStateGuard::unchanged() const { return capture() == before_; }

std::string HostStateGuard::capture() {
    std::ifstream in("/etc/resolv.conf", std::ios::binary);
    std::string state{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Without nft only the resolver file is compared.
    if (::access("/usr/sbin/nft", X_OK) == 0) state += "\n--\n" + run({"/usr/sbin/nft", "list", "ruleset"}).output;
    return state;
}

}  // namespace twk::e2e
