/*
 * Starts the privileged helper's own install command through pkexec, or declines to when the
 * environment says so. The factory reads the environment once and returns one of two installers
 * behind the same interface. A result has three forms: true, false with an error, and false
 * without one, where the status tells why permission was not obtained; callers must look at the
 * error before the status.
 */
#include "platform/helper_installer.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/console.hpp"
#include "platform/paths.hpp"
#include "platform/task.hpp"

namespace platform {

namespace {

constexpr int32_t kLogNotice = 2;
constexpr int32_t kLogWarning = 4;

// Without a log function, levels below Notice are dropped.
void writeLog(const HelperInstallerLogFunction& log, int32_t level, std::string_view text) {
    if (log) {
        log(level, text);
    } else if (level >= kLogNotice) {
        console::log(text);
    }
}

constexpr int kStatusDismissed = 126;
constexpr int kStatusNotAuthorized = 127;

}  // namespace

PkexecHelperInstaller::PkexecHelperInstaller() : PkexecHelperInstaller(Options{}) {}

PkexecHelperInstaller::PkexecHelperInstaller(Options options) : options_(std::move(options)) {
    if (options_.prefix.empty()) options_.prefix = paths::installPrefix();
}

std::filesystem::path PkexecHelperInstaller::helperProgram() const {
    return options_.prefix / "libexec" / "tarnwick" / "tarnwick-ctl";
}

bool PkexecHelperInstaller::blessHelperWithLabel(std::string_view label, int* authStatus, ErrorPtr* error) {
    // Both outputs are reset first, so a value left from an earlier call cannot be taken for this
    // outcome.
    if (authStatus != nullptr) *authStatus = 0;
    setError(error, nullptr);

    TaskSpec spec;
    spec.executable = options_.pkexec;
    spec.arguments = {helperProgram().string(), "--install", "--label", std::string(label)};
    ErrorPtr launchError;
    TaskPtr task = Task::launch(std::move(spec), &launchError);
    // A launch that fails counts as permission not obtained: the reason goes only to the log, and
    // the caller sees -1 with no error.
    if (!task) {
        writeLog(options_.log, kLogWarning,
                 fmt::format("Cannot run {}: {}", options_.pkexec.string(),
                             launchError ? launchError->localizedDescription() : std::string("unknown error")));
        if (authStatus != nullptr) *authStatus = -1;
        return false;
    }
    task->waitUntilExit();

    if (std::optional<int> status = task->exitStatus()) {
        if (*status == 0) return true;
        // No error is set here; that absence is what separates a refusal from a failed
        // installation.
        if (*status == kStatusDismissed || *status == kStatusNotAuthorized) {
            if (authStatus != nullptr) *authStatus = *status;
            return false;
        }
        setError(error, makeError(std::string(kHelperInstallerErrorDomain), *status,
                                  fmt::format("tarnwick-ctl --install exited with status {}", *status)));
        return false;
    }
    // Ended by a signal: a failure of its own kind, with the shell's code for it.
    const int signal = task->terminationSignal().value_or(0);
    // Signal 15 gives code 143; if no signal is known, the code is 128.
    setError(error, makeError(std::string(kHelperInstallerErrorDomain), 128 + signal,
                              fmt::format("tarnwick-ctl --install was ended by signal {}", signal)));
    return false;
}

NeverHelperInstaller::NeverHelperInstaller(HelperInstallerLogFunction log) : log_(std::move(log)) {}

bool NeverHelperInstaller::blessHelperWithLabel(std::string_view, int* authStatus, ErrorPtr* error) {
    writeLog(log_, kLogNotice, "Helper installation is turned off (TARNWICK_HELPER_INSTALL=never)");
    if (authStatus != nullptr) *authStatus = kStatusDismissed;
    setError(error, nullptr);
    return false;
}

HelperInstallerPtr makeDefaultHelperInstaller(HelperInstallerLogFunction log) {
    // The constant is a string_view, which does not promise a closing NUL, so getenv gets a string
    // copy that lives until the call returns.
    const char* mode = std::getenv(std::string(kHelperInstallEnvironmentVariable).c_str());
    // The match is exact: "Never", an empty value or an unset variable all select pkexec.
    if (mode != nullptr && std::string_view(mode) == "never") {
        return std::make_shared<NeverHelperInstaller>(std::move(log));
    }
    PkexecHelperInstaller::Options options;
    options.log = std::move(log);
    return std::make_shared<PkexecHelperInstaller>(std::move(options));
}

}  // namespace platform
