#pragma once

// The uninstaller, `<prefix>/libexec/tarnwick/tarnwick-uninstall --wait-pid <pid>`: started by the
// application, which then quits. It waits for that process to end (so the quit sequence has saved
// nothing after it), removes the user's settings, data, logs, caches, autostart entry, single-instance
// files and keychain items, then asks for the helper's removal with
// `pkexec <prefix>/libexec/tarnwick/tarnwick-ctl --uninstall --label com.dovrekzo.tarnwick-ctl`.
// No Qt: the program links the platform layer only.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain.hpp"

inline constexpr const char* kTWKUninstallBundleIdentifier = "com.dovrekzo.Tarnwick";
inline constexpr const char* kTWKUninstallHelperLabel = "com.dovrekzo.tarnwick-ctl";

// <prefix>/libexec/tarnwick/tarnwick-uninstall
std::filesystem::path TWKUninstallerPath(const std::filesystem::path& prefix);

// The single-instance files' key for a defaults file: the first 16 hex digits of the SHA-256 of the
// path's absolute form (the application's own rule).
std::string TWKUninstallInstanceKey(const std::filesystem::path& defaultsFile);

class TWKUninstaller {
public:
    struct Options {
        std::optional<pid_t> waitPid;                       // the application to wait for
        std::filesystem::path prefix;                       // where tarnwick-ctl is installed
        std::filesystem::path pkexec{"/usr/bin/pkexec"};
        platform::keychain::StorePtr keychain;              // null: the process's store
        std::function<void(const std::string&)> print;      // one line per step
        std::function<void(const std::string&)> printError; // the failure line
    };

    explicit TWKUninstaller(Options options);

    // The user's files and folders, by the roots in force, in the order they are removed.
    static std::vector<std::filesystem::path> userPaths();

    // 0 when every step succeeded; 1 after the line naming the first failure. When the application does
    // not end within the wait, nothing is removed.
    int run();

    // The program: `tarnwick-uninstall [--wait-pid PID]` (a build with the tests also takes
    // `--pkexec PATH`). 64 for a usage error.
    static int main(const std::vector<std::string>& arguments);

private:
    bool waitForApplication(std::string* why);
    void fail(std::string why);

    Options options_;
    std::optional<std::string> firstFailure_;
};
