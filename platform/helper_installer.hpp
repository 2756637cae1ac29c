#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// Installs or replaces the privileged helper.
class HelperInstaller {
public:
    virtual ~HelperInstaller() = default;

    // True: installed. False with *error set: the installation failed. False without an error: the
    // user's authorisation was not obtained, and *authStatus says why. Blocks until the outcome is
    // known (the user's dialog included).
    virtual bool blessHelperWithLabel(std::string_view label, int* authStatus, ErrorPtr* error) = 0;
};

using HelperInstallerPtr = std::shared_ptr<HelperInstaller>;

inline constexpr std::string_view kHelperInstallerErrorDomain{"platform.HelperInstaller"};
inline constexpr std::string_view kHelperInstallEnvironmentVariable{"TARNWICK_HELPER_INSTALL"};

// Where an installer's lines go: level 1 Debug, 2 Notice, 4 Warning, 8 ERROR. Without a function,
// Notice and above go to the console.
using HelperInstallerLogFunction = std::function<void(int32_t level, std::string_view text)>;

// Runs `<pkexec> <prefix>/libexec/tarnwick/tarnwick-ctl --install --label <label>` (no shell) and waits
// for it without a limit. Exit 0: installed. 126 (dialog dismissed) or 127 (not authorised, no agent),
// or pkexec not startable (-1): not authorised with that status. Any other exit n: an error of
// kHelperInstallerErrorDomain with code n.
class PkexecHelperInstaller : public HelperInstaller {
public:
    struct Options {
        std::filesystem::path prefix;                     // empty: paths::installPrefix()
        std::filesystem::path pkexec{"/usr/bin/pkexec"};
        HelperInstallerLogFunction log;
    };

    PkexecHelperInstaller();
    explicit PkexecHelperInstaller(Options options);

    bool blessHelperWithLabel(std::string_view label, int* authStatus, ErrorPtr* error) override;

    // The helper's installed path under the prefix.
    std::filesystem::path helperProgram() const;

private:
    Options options_;
};

// Installation turned off: runs nothing, logs a Notice and answers "not authorised" with status 126.
class NeverHelperInstaller : public HelperInstaller {
public:
    explicit NeverHelperInstaller(HelperInstallerLogFunction log = {});

    bool blessHelperWithLabel(std::string_view label, int* authStatus, ErrorPtr* error) override;

private:
    HelperInstallerLogFunction log_;
};

// The installer the environment asks for: NeverHelperInstaller when TARNWICK_HELPER_INSTALL is
// "never", else a PkexecHelperInstaller for the running program's prefix.
HelperInstallerPtr makeDefaultHelperInstaller(HelperInstallerLogFunction log = {});

}  // namespace platform
