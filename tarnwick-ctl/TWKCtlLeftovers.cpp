/*
 * Clears up what an earlier run left on disk and in the process table, in a fixed order:
 * configuration files first, then processes, then the stunnel tree. Files go through one helper
 * that takes a folder and a test on the name. Processes are held by pidfds, which pass from the
 * SIGTERM step through two timed waits; whoever holds the vector owns its open descriptors.
 * Failures are logged or skipped, so the caller learns only the counts.
 */
#include "tarnwick-ctl/TWKCtlLeftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/durations.hpp"
#include "platform/unique_fd.hpp"
#include "quarvel/QVLog.hpp"

namespace fs = std::filesystem;

namespace {

// Both wrappers give -1 with errno set on failure. A pidfd stays bound to the process it was
// opened for, so a later signal cannot reach a new process that was given the same number.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Removes the entries of `dir` whose names `matches` accepts; never follows a link, never enters a folder.
template <class Match>
size_t removeMatching(const fs::path& dir, Match matches) {
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // fd stays open for the calls below.
    DIR* listing = ::fdopendir(::dup(fd.get()));
    if (listing == nullptr) return 0;
    // Names are gathered before anything is unlinked, so the folder does not change under readdir.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != ".." && matches(name)) names.emplace_back(name);
    }
    ::closedir(listing);
    size_t removed = 0;
    for (const auto& name : names) {
        struct stat st {};
        // A link is examined and removed as itself, and its target stays. An entry that is already
        // gone is skipped and not counted.
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        if (::unlinkat(fd.get(), name.c_str(), 0) == 0) {
            ++removed;
            QVLog(2, "Removed leftover {}", (dir / name).string());
        } else {
            QVLog(8, "Unable to remove leftover {}: {}", (dir / name).string(), std::strerror(errno));
        }
    }
    return removed;
}

// Waits until every pidfd reports its process ended or the time is up; answers the ones still alive.
std::vector<int> waitForExit(std::vector<int> pidfds, double seconds) {
    // Fixed once, so an early exit or a signal shortens the next poll instead of restarting the
    // wait: of 5 seconds, an exit after 2 leaves about 3000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pidfds.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::vector<pollfd> polls;
        for (int fd : pidfds) polls.push_back(pollfd{fd, POLLIN, 0});
        const int n = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()));
        // After EINTR the revents are still the zeros set above, so every descriptor counts as
        // alive and the loop polls again.
        if (n < 0 && errno != EINTR) break;
        std::vector<int> alive;
        for (const auto& p : polls) {
            // A pidfd turns readable when its process ends. It is closed here, so the returned
            // descriptors are all open and the caller must close them.
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ::close(p.fd);
            } else {
                alive.push_back(p.fd);
            }
        }
        pidfds = std::move(alive);
    }
    return pidfds;
}

}  // namespace

TWKCtlLeftovers TWKCtlCleanUpLeftovers(const platform::codesign::Policy& policy, KEZDOpenVPN::ProcessTable& table) {
    TWKCtlLeftovers done;
    const fs::path runDir = policy.runDir();
    done.configurations = removeMatching(runDir, [](std::string_view name) {
        return name.starts_with("conf-") && name.ends_with(".ovpn");
    });

    const fs::path stunnelRoot = policy.stateDir() / "stunnel";
    const fs::path stunnelConf = stunnelRoot / "etc/stunnel/stunnel.conf";
    KEZDOpenVPN::ProcessKinds kinds = KEZDOpenVPN::sortProcesses(table, {}, policy.program("openvpn"), runDir,
                                                                 policy.program("stunnel"), stunnelConf);
    std::vector<QVRunningProcess> leftovers = std::move(kinds.stragglers);
    for (auto& p : kinds.ownStunnel) leftovers.push_back(std::move(p));
    std::vector<int> pidfds;
    for (const auto& process : leftovers) {
        // Opened before the identity check: the check then speaks for the process the descriptor
        // is already bound to, with no gap in which the number could change hands.
        const int fd = pidfdOpen(static_cast<pid_t>(process.pid()));
        if (fd < 0) continue;
        // The pidfd names the listed process only while its start time is the listed one.
        if (!process.sendSignal(0) || pidfdSignal(fd, SIGTERM) != 0) {
            ::close(fd);
            continue;
        }
        QVLog(2, "Stopping leftover {} {}", process.processName(), process.pid());
        ++done.processes;
        pidfds.push_back(fd);
    }
    const double wait = platform::seconds(platform::dur::TWKCtlLeftoverTermWait);
    std::vector<int> stubborn = waitForExit(std::move(pidfds), wait);
    for (int fd : stubborn) {
        if (pidfdSignal(fd, SIGKILL) == 0) ++done.killed;
    }
    // Whatever outlives the second wait is given up and only its descriptor is closed.
    for (int fd : waitForExit(std::move(stubborn), wait)) ::close(fd);

    // The helper does not enter folders, so etc/stunnel needs its own call. The mark may stand
    // anywhere in a name: "stunnel.conf.tmp-1" goes, "stunnel.conf" stays.
    done.stunnelFiles = removeMatching(stunnelRoot, [](std::string_view name) {
                            return name == "stunnel.cert.pem" || name == "stunnel.key.pem" || name.find(".tmp-") != std::string_view::npos;
                        }) +
                        removeMatching(stunnelRoot / "etc/stunnel",
                                       [](std::string_view name) { return name.find(".tmp-") != std::string_view::npos; });
    return done;
}
