#include "app/TWKGLProbe.hpp"

#include <QtGui/QGuiApplication>
#include <QtGui/QSurfaceFormat>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "globe/render/TWKGlobeRenderer.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/GLFormat.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

TWKChildOutcome outcomeOf(int status) {
    if (WIFEXITED(status)) return {TWKChildOutcome::Kind::Exited, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {TWKChildOutcome::Kind::Signalled, WTERMSIG(status)};
    return {TWKChildOutcome::Kind::Exited, -1};
}

// The child's status, waiting for it; -1 in the exit code when it cannot be had.
TWKChildOutcome reap(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? outcomeOf(status) : TWKChildOutcome{TWKChildOutcome::Kind::Exited, -1};
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

TWKChildOutcome TWKSpawnAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                double limitSeconds) {
    SpawnSetup setup;
    int rc = ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (rc == 0) {
        rc = ::posix_spawnattr_setflags(&setup.attributes,
                                        static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    if (rc != 0) return {TWKChildOutcome::Kind::NotStarted, rc};

    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program.string());
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) return {TWKChildOutcome::Kind::NotStarted, rc};

    // Readable once the child has ended; without pidfds (kernels before 5.3) the wait polls.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::isfinite(limitSeconds) ? std::max(limitSeconds, 0.0) : 0.0));
    std::optional<TWKChildOutcome> outcome;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            outcome = outcomeOf(status);
            break;
        }
        if (r < 0 && errno != EINTR) {
            outcome = TWKChildOutcome{TWKChildOutcome::Kind::Exited, -1};
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (pidfd >= 0) {
            pollfd watch{pidfd, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    if (!outcome) {
        ::kill(pid, SIGKILL);
        reap(pid);
        outcome = TWKChildOutcome{TWKChildOutcome::Kind::TimedOut, 0};
    }
    if (pidfd >= 0) ::close(pidfd);
    return *outcome;
}

std::optional<int> TWKGLProbeChildMain(int argc, char** argv) {
    if (argc < 2 || argv[1] != kTWKGLProbeArgument) return std::nullopt;
    QSurfaceFormat::setDefaultFormat(ui::defaultSurfaceFormat());
    int count = argc;
    const QGuiApplication app(count, argv);
    return TWKGlobeRenderer::probeSystem() ? 0 : 1;
}

TWKGLProbeOptions TWKGLProbeOptions::forThisProgram() {
    TWKGLProbeOptions options;
    options.arguments = {std::string(kTWKGLProbeArgument)};
    if (qGuiApp != nullptr) {
        options.arguments.push_back("-platform");
        options.arguments.push_back(QGuiApplication::platformName().toStdString());
    }
    // A guard against a driver that hangs, not a pace of the program: not scaled with test time.
    options.limitSeconds = platform::dur::TWKAppGLProbeLimit.seconds;
    options.inProcess = [] { return TWKGlobeRenderer::probeSystem(); };
    return options;
}

bool TWKGLProbeInChild(const TWKGLProbeOptions& options) {
    const TWKChildOutcome outcome = TWKSpawnAndWait(options.program, options.arguments, options.limitSeconds);
    switch (outcome.kind) {
        case TWKChildOutcome::Kind::Exited:
            if (outcome.value == 0) {
                QVLog(2, "OpenGL check: OpenGL 4.5 core is available");
                return true;
            }
            if (outcome.value == 1) {
                QVLog(2, "OpenGL check: OpenGL 4.5 core is not available");
            } else {
                QVLog(4, "OpenGL check ended with exit code {}; taking OpenGL as not available", outcome.value);
            }
            return false;
        case TWKChildOutcome::Kind::Signalled:
            QVLog(4, "OpenGL check ended by signal {} ({}); taking OpenGL as not available", outcome.value,
                  ::strsignal(outcome.value));
            return false;
        case TWKChildOutcome::Kind::TimedOut:
            QVLog(4, "OpenGL check gave no answer within {} s and was stopped; taking OpenGL as not available",
                  options.limitSeconds);
            return false;
        case TWKChildOutcome::Kind::NotStarted:
            break;
    }
    QVLog(4, "OpenGL check could not start {}: {}; checking in this process", options.program.string(),
          std::strerror(outcome.value));
    const bool supported = options.inProcess ? options.inProcess() : false;
    QVLog(2, "OpenGL check in this process: OpenGL 4.5 core is {}", supported ? "available" : "not available");
    return supported;
}
