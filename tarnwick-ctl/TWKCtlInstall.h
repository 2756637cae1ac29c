#pragma once

// `tarnwick-ctl --install --label com.dovrekzo.tarnwick-ctl`, run as root through pkexec: installs the
// helper's systemd units, the group, and the calling user (PKEXEC_UID) with the application into the
// policy, then (re)starts the helper's socket. The prefix comes from the program's own path, which must
// be <prefix>/libexec/tarnwick/tarnwick-ctl.
//
// Exit status: 0 installed; 1 a file could not be written; 2 not root; 3 the program or a source file
// is not safe (owner, mode, place); 4 groupadd or systemctl failed; 5 the existing policy is not usable;
// 64 a usage error (arguments, label, PKEXEC_UID). Never 126 or 127.
//
// A build with the tests also takes `--root DIR` (every written path under DIR, the policy too unless
// `--config FILE` names it; no groupadd, no systemctl).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kTWKCtlInstallLabel = "com.dovrekzo.tarnwick-ctl";
inline constexpr const char* kTWKCtlInstallGroup = "tarnwick";

// What the install mode takes from the process; tests fill it themselves.
struct TWKCtlInstallContext {
    std::filesystem::path executable;          // the running program
    bool isRoot = false;                       // effective uid 0
    std::optional<std::string> pkexecUid;      // PKEXEC_UID
    bool acceptsTestOptions = false;           // --root and --config
    std::filesystem::path unitDir{"/etc/systemd/system"};
    std::filesystem::path policyFile;          // the helper's policy file
    std::filesystem::path systemdRunDir{"/run/systemd/system"};
    std::function<bool(const std::string& group)> groupExists;
    // Runs a program with arguments (never a shell) and gives its exit status; -1 when it did not run
    // or did not exit.
    std::function<int(const std::filesystem::path& program, const std::vector<std::string>& arguments)> run;
    std::function<void(const std::string& line)> report;  // one line on standard error
};

// The context of this process.
TWKCtlInstallContext TWKCtlInstallProcessContext();

// arguments: everything after the program name, starting with "--install".
int TWKCtlInstall(const std::vector<std::string>& arguments, const TWKCtlInstallContext& context);

// main(): true when the helper was started in the install mode.
bool TWKCtlIsInstallMode(int argc, const char* const* argv);
int TWKCtlInstallMain(int argc, const char* const* argv);
