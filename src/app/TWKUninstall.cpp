/*
 * Removes the application's traces for one user and then has pkexec run the helper's own removal.
 * main() parses the arguments into Options and calls run(), which goes through its steps in a
 * fixed order: wait for the application, delete files, delete keychain items, remove the helper. A
 * failed wait ends the run before anything is deleted. Failures in the later steps go through
 * fail(), which lets the run continue and keeps the first reason for the closing line and the exit
 * status.
 */
#include "app/TWKUninstall.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.hpp"

#include "platform/durations.hpp"
#include "platform/oslog.hpp"
#include "platform/paths.hpp"
#include "platform/task.hpp"
#include "platform/unique_fd.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// lstat looks at the path itself, so a link whose target is gone still counts as present and gets
// removed. An lstat error of whatever kind reads as not present.
bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<pid_t> parsePid(std::string_view text) {
    // Nine digits give at most 999999999, which fits a 32-bit pid_t, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 9) return std::nullopt;
    pid_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // "0" and "000" consist of digits but name no process; to pidfd_open they would be an invalid
    // id.
    if (value <= 0) return std::nullopt;
    return value;
}

}  // namespace

fs::path TWKUninstallerPath(const fs::path& prefix) { return prefix / "libexec" / "tarnwick" / "tarnwick-uninstall"; }

std::string TWKUninstallInstanceKey(const fs::path& defaultsFile) {
    // Normalising makes "/a/./b" and "/a/b" give one key. It works on the text alone, so symbolic
    // links are not resolved and two links to one file give two keys.
    const std::string absolute = fs::absolute(defaultsFile).lexically_normal().string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives an empty key.
    if (EVP_Digest(absolute.data(), absolute.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    std::string hex;
    // Two hex digits per byte, so the loop stops after 8 of the 32 digest bytes.
    for (unsigned int i = 0; i < length && hex.size() < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

TWKUninstaller::TWKUninstaller(Options options) : options_(std::move(options)) {
    // Calling an empty std::function throws, so missing outputs become functions that do nothing
    // and the steps can print without checking.
    if (!options_.print) options_.print = [](const std::string&) {};
    if (!options_.printError) options_.printError = [](const std::string&) {};
}

std::vector<fs::path> TWKUninstaller::userPaths() {
    namespace paths = platform::paths;
    const fs::path defaultsFile = paths::userDefaultsFile(kTWKUninstallBundleIdentifier);
    std::vector<fs::path> list = {
        defaultsFile,
        paths::userDataDir() / "Dovrek" / "Tarnwick",
        paths::userStateDir() / "Dovrek" / "Tarnwick",
        paths::userCacheDir() / kTWKUninstallBundleIdentifier,
        paths::userConfigDir() / "autostart" / (std::string(kTWKUninstallBundleIdentifier) + ".desktop"),
    };
    // The single-instance files live in the runtime folder when there is one, else in the cache folder
    // above.
    if (const std::optional<fs::path> runtime = paths::userRuntimeDir()) {
        // The key must be computed from the same defaults file as the application's, or these
        // names would match no file.
        const std::string key = TWKUninstallInstanceKey(defaultsFile);
        list.push_back(*runtime / ("tarnwick-" + key + ".lock"));
        list.push_back(*runtime / ("tarnwick-" + key + ".sock"));
    }
    return list;
}

void TWKUninstaller::fail(std::string why) {
    // The line is printed before the string is moved from. Later failures are printed too but
    // leave firstFailure_ alone.
    options_.print("Failed: " + why);
    if (!firstFailure_) firstFailure_ = std::move(why);
}

bool TWKUninstaller::waitForApplication(std::string* why) {
    // The caller must have checked that waitPid is set.
    const pid_t pid = *options_.waitPid;
    options_.print(fmt::format("Waiting for process {} to end", pid));
    // A pidfd refers to this one process, so a reused number cannot confuse the wait once it is
    // open. It becomes readable when the process ends, and the process need not be a child of this
    // one.
    platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd.valid()) {
        if (errno == ESRCH) return true;  // ended already
        *why = fmt::format("cannot watch process {}: {}", pid, std::strerror(errno));
        return false;
    }
    const double bound = platform::seconds(platform::dur::TWKUninstallerQuitWait);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
    for (;;) {
        // The time left is worked out afresh on each pass, so a signal that interrupts poll does
        // not lengthen the wait. Leaving at 0 or below also keeps a negative timeout from reaching
        // poll, which would wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd entry = {fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
            *why = fmt::format("cannot watch process {}: {}", pid, std::strerror(errno));
            return false;
        }
    }
    *why = fmt::format("process {} did not end within {} s", pid, std::max(1L, std::lround(bound)));
    return false;
}

int TWKUninstaller::run() {
    // Lets the same object run again without an old failure deciding the result.
    firstFailure_.reset();

    // 1. The application has ended, so nothing it saves on its way out survives.
    if (options_.waitPid) {
        std::string why;
        if (!waitForApplication(&why)) {
            options_.printError("Uninstall stopped, nothing was removed: " + why);
            return kExitFailed;
        }
    }

    // 2. The user's files, each removed as the path itself: a link goes, never its target.
    for (const fs::path& path : userPaths()) {
        // A missing path is reported but is no failure, so repeating an uninstall can still end
        // with 0.
        if (!present(path)) {
            options_.print("Not present: " + path.string());
            continue;
        }
        platform::fs::RemoveTreeOptions removal;
        removal.root = path.parent_path();
        platform::ErrorPtr error;
        if (!platform::fs::removeTree(path, removal, &error)) {
            fail(error ? error->localizedDescription() : path.string());
        } else {
            options_.print("Removed " + path.string());
        }
    }

    // 3. The keychain items of the application's service.
    platform::keychain::StorePtr store = options_.keychain ? options_.keychain : platform::keychain::defaultStore();
    size_t removed = 0;
    size_t failed = 0;
    for (const platform::keychain::Item& item : store->listGeneric(std::string(kTWKUninstallBundleIdentifier))) {
        // The service is compared again before the removal, so an item of another service in the
        // listing would be left alone.
        if (item.service != kTWKUninstallBundleIdentifier) continue;
        if (store->remove(item.ref)) {
            ++removed;
        } else {
            ++failed;
        }
    }
    // Failed items are counted and reported once, so a single line carries the total instead of
    // one line per item.
    if (failed > 0) {
        fail(fmt::format("{} keychain items of {} could not be removed", failed, kTWKUninstallBundleIdentifier));
    }
    options_.print(fmt::format("Removed {} keychain items of {}", removed, kTWKUninstallBundleIdentifier));

    // 4. The helper, as root.
    const fs::path helper = options_.prefix / "libexec" / "tarnwick" / "tarnwick-ctl";
    platform::TaskSpec spec;
    spec.executable = options_.pkexec;
    spec.arguments = {helper.string(), "--uninstall", "--label", kTWKUninstallHelperLabel};
    spec.standardInput = platform::Stdio::Inherit;
    options_.print(fmt::format("Running {} {} --uninstall --label {}", options_.pkexec.string(), helper.string(),
                               kTWKUninstallHelperLabel));
    platform::ErrorPtr error;
    platform::TaskPtr task = platform::Task::launch(std::move(spec), &error);
    if (!task) {
        fail(fmt::format("cannot run {}: {}", options_.pkexec.string(),
                         error ? error->localizedDescription() : std::string("unknown error")));
    } else {
        task->waitUntilExit();
        const std::optional<int> status = task->exitStatus();
        // An empty optional equals no number, so a task without an exit status falls through these
        // comparisons to the signal branch at the end.
        if (status == 0) {
            options_.print("Removed the helper");
        } else if (status == kPkexecDismissed || status == kPkexecNotAuthorized) {
            fail("the helper was not removed: not authorised");
        } else if (status) {
            fail(fmt::format("tarnwick-ctl --uninstall exited with status {}", *status));
        } else {
            fail(fmt::format("tarnwick-ctl --uninstall was ended by signal {}", task->terminationSignal().value_or(0)));
        }
    }

    // A failed step did not stop the later ones, so by now as much as possible has been removed
    // even when the result is 1.
    if (firstFailure_) {
        options_.printError("Uninstall failed: " + *firstFailure_);
        return kExitFailed;
    }
    options_.print("Tarnwick is uninstalled");
    return 0;
}

int TWKUninstaller::main(const std::vector<std::string>& arguments) {
    auto out = [](const std::string& line) {
        std::fprintf(stdout, "tarnwick-uninstall: %s\n", line.c_str());
        // stdout is block buffered when it is not a terminal; flushing lets a reader of a pipe see
        // each step as it happens.
        std::fflush(stdout);
    };
    auto err = [](const std::string& line) { std::fprintf(stderr, "tarnwick-uninstall: %s\n", line.c_str()); };
    // The platform's own lines (a Secret Service that cannot be reached) are steps of the run.
    platform::setModuleLogRoute([out](std::string_view module, int32_t level, std::string_view text) {
        if (level >= 4) out(fmt::format("{}: {}", module, text));
    });
    Options options;
    options.prefix = platform::paths::installPrefix();
    options.print = out;
    options.printError = err;
    // Arguments come in name and value pairs: "--wait-pid 42" is read at i = 0 and the loop ends
    // at i = 2. A name left without a partner is a usage error, even an unknown one.
    for (size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        if (i + 1 >= arguments.size()) {
            err(fmt::format("{} needs a value", name));
            return kExitUsage;
        }
        const std::string& value = arguments[i + 1];
        // The second condition makes a repeated --wait-pid fall through to the unexpected-argument
        // error instead of replacing the first.
        if (name == "--wait-pid" && !options.waitPid) {
            options.waitPid = parsePid(value);
            if (!options.waitPid) {
                err(fmt::format("--wait-pid takes a process id, not \"{}\"", value));
                return kExitUsage;
            }
#ifdef TWK_TEST_BUILD
        } else if (name == "--pkexec" && fs::path(value).is_absolute()) {
            options.pkexec = value;
#endif
        } else {
            err(fmt::format("unexpected argument {}", name));
            return kExitUsage;
        }
    }
    return TWKUninstaller(std::move(options)).run();
}
