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
#include <string_view>
#include <vector>

#include "platform/value.hpp"

inline constexpr const char* kTWKCtlInstallLabel = "com.dovrekzo.tarnwick-ctl";
inline constexpr const char* kTWKCtlInstallGroup = "tarnwick";

// What the install mode takes from the process; tests fill it themselves.
struct TWKCtlInstallContext {
    std::filesystem::path executable;          // the running program
    bool isRoot = false;                       // effective uid 0
    std::optional<std::string> pkexecUid;      // PKEXEC_UID
    // Started through pkexec (PKEXEC_UID set, which the caller cannot clear): no path options then.
    bool throughPkexec = false;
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

// The exit statuses of the privileged modes (--install and --uninstall).
namespace TWKCtlExit {
inline constexpr int WriteFailed = 1;
inline constexpr int NotRoot = 2;
inline constexpr int Unsafe = 3;
inline constexpr int SystemFailed = 4;
inline constexpr int PolicyUnusable = 5;
inline constexpr int Usage = 64;
}  // namespace TWKCtlExit

// What a privileged mode found out about its request.
struct TWKCtlPrivilegedRequest {
    uid_t uid = 0;                                  // PKEXEC_UID
    std::filesystem::path prefix;                   // above libexec/tarnwick/tarnwick-ctl
    std::optional<std::filesystem::path> root;      // --root
    std::optional<std::filesystem::path> config;    // --config
};

// The checks both privileged modes make before anything else: root, the arguments (the mode first,
// then --label, and --root and --config where the context accepts them), PKEXEC_UID, and the program's
// own place (<prefix>/libexec/tarnwick/tarnwick-ctl) and safety. 0 with *request filled, else the exit
// status after one reported line.
int TWKCtlCheckPrivilegedRequest(std::string_view mode, const std::vector<std::string>& arguments,
                                 const TWKCtlInstallContext& context, TWKCtlPrivilegedRequest* request);

// Where the units and the policy go: under --root when given (the policy at --config when given),
// else the context's.
std::filesystem::path TWKCtlUnitDir(const TWKCtlPrivilegedRequest& request, const TWKCtlInstallContext& context);
std::filesystem::path TWKCtlPolicyFile(const TWKCtlPrivilegedRequest& request, const TWKCtlInstallContext& context);

// The policy file as it stands: true with none when there is no file, true with the object when it is
// usable, false with the reason otherwise.
bool TWKCtlReadExistingPolicy(const std::filesystem::path& file, std::optional<platform::Value>* policy,
                              std::string* why);

// main(): true when the helper was started in the install mode.
bool TWKCtlIsInstallMode(int argc, const char* const* argv);
int TWKCtlInstallMain(int argc, const char* const* argv);
