#pragma once

// The helper's policy file and the authorised-client requirement.
//
// The policy is one root-owned JSON file (default platform::paths::policyFile(), that is
// <sysroot>/etc/tarnwick/tarnwick-ctl.json). Keys, each optional:
//   "socket", "state_dir", "log_dir", "run_dir", "network_preferences"  absolute paths
//   "openvpn", "stunnel", "openssl"                                      absolute program paths
//   "apply"                                                              "system" or "none"
//   "clients": {"uids": [int...], "groups": [name...], "executables": [absolute path...]}
// A path written in the file is used as written; a relative one reads as absent (and is reported in
// Policy::warnings()). A wrong type reads as absent.
//
// The file is opened with O_NOFOLLOW and checked with fstat: a regular file owned by uid 0 or by the
// process's effective uid, not group- or other-writable; its folder likewise (owner and mode). Any
// failure makes the policy unusable: the path keys take their defaults and no client is accepted.
//
// platform does not log: callers log the reasons these functions return.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/value.hpp"
#include "platform/xpc/PeerCredentials.h"

namespace platform::codesign {

// platform::paths::policyFile(): the build-time path under TARNWICK_SYSROOT.
std::filesystem::path policyFilePath();

// The "clients" part of the policy.
struct ClientRequirement {
    std::vector<uid_t> uids;
    std::vector<std::string> groups;
    std::vector<std::filesystem::path> executables;  // as written (absolute only)
};

// What the policy file is; the settings are read once at start.
class Policy {
public:
    // An unusable policy: every default, no clients. reason() says "not loaded".
    Policy();

    // Reads and checks the file. Never fails: an unusable file gives the defaults, usable() false and
    // the reason.
    static Policy load(const std::filesystem::path& file);
    // What load makes of the text of a file that passed every check (`file` is only recorded).
    static Policy parse(const std::filesystem::path& file, std::string_view text);

    // The file the policy was read from.
    const std::filesystem::path& file() const { return file_; }

    // Whether the file passed every check and parsed; when false, no client is accepted.
    bool usable() const { return usable_; }
    // Why the file is unusable ("" when usable).
    const std::string& reason() const { return reason_; }
    // Lines to log at level 8 for keys that were present but unusable (a relative path), in key order.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Default <sysroot>/run/tarnwick-ctl.sock
    const std::filesystem::path& socket() const { return socket_; }
    // Default <sysroot>/var/lib/tarnwick
    const std::filesystem::path& stateDir() const { return stateDir_; }
    // Default <sysroot>/var/log/tarnwick
    const std::filesystem::path& logDir() const { return logDir_; }
    // Default <sysroot>/run/tarnwick-ctl
    const std::filesystem::path& runDir() const { return runDir_; }
    // Default <sysroot>/var/lib/tarnwick/network-preferences.json
    const std::filesystem::path& networkPreferences() const { return networkPreferences_; }
    // "system" (default) or "none"; any other value reads as absent.
    const std::string& apply() const { return apply_; }

    // "openvpn" (/usr/sbin/openvpn), "stunnel" (/usr/bin/stunnel), "openssl" (/usr/bin/openssl): the
    // key's path, else the default (program defaults are not moved by TARNWICK_SYSROOT). Any other
    // name: none. Callers execute this path itself, after checkProgram.
    std::optional<std::filesystem::path> program(std::string_view name) const;

    // The "clients" requirement as read at load (empty when unusable or absent).
    const ClientRequirement& clients() const { return clients_; }

private:
    std::filesystem::path file_;
    bool usable_ = false;
    std::string reason_;
    std::vector<std::string> warnings_;
    std::filesystem::path socket_;
    std::filesystem::path stateDir_;
    std::filesystem::path logDir_;
    std::filesystem::path runDir_;
    std::filesystem::path networkPreferences_;
    std::string apply_ = "system";
    std::filesystem::path openvpn_;
    std::filesystem::path stunnel_;
    std::filesystem::path openssl_;
    ClientRequirement clients_;
};

// The outcome of one authorisation.
struct Decision {
    bool accepted = false;
    // Why the client was refused ("" when accepted). When policyProblem is set, this is the policy
    // file's problem and the caller logs "Refusing client: policy file %@: %@" (path, reason) at
    // level 8; otherwise it names the failing part of the rule for the level-1 refusal line.
    std::string reason;
    bool policyProblem = false;
};

// Reads "clients" afresh from the policy file (with every file check) and applies the rule: the uid is
// listed, or the gid or a supplementary gid is the gid of a listed group (getgrnam_r, at this call);
// and the executable equals the realpath of a listed executable, and that file (as recorded in the
// credentials) is a regular file owned by root or the euid and not group/other-writable. Uids count
// only as JSON integers. Credentials with a failure, without an executable, with pid 0, or with an
// executable ending in " (deleted)" are refused.
Decision satisfiesRequirement(const xpc::PeerCredentials& peer, const std::filesystem::path& policyFile);
// With policyFilePath().
Decision satisfiesRequirement(const xpc::PeerCredentials& peer);

// The "clients" rule of one policy file, kept between connections: the file is lstat'ed at each use
// (owner, mode, device, inode, size, modification time) and read again, with every check
// satisfiesRequirement makes, only when one of these changed. Group names are looked up when the file
// is read (a name not found then is looked up again at each use). Thread-safe.
class ClientRuleCache {
public:
    explicit ClientRuleCache(std::filesystem::path policyFile);
    ~ClientRuleCache();
    ClientRuleCache(const ClientRuleCache&) = delete;
    ClientRuleCache& operator=(const ClientRuleCache&) = delete;

    // The uid and group part of the rule, from the socket's identity alone (no executable needed).
    Decision identity(const xpc::PeerCredentials& peer);
    // The whole rule, as satisfiesRequirement.
    Decision decide(const xpc::PeerCredentials& peer);
    // True once for each state of the file in which it is unusable: the caller logs the problem then.
    bool takePolicyProblemReport();
    // How often the file was read.
    uint64_t readCount() const;

    const std::filesystem::path& file() const { return file_; }

private:
    struct Rule;
    std::shared_ptr<const Rule> current();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Rule> rule_;
    bool problemReported_ = false;
    uint64_t reads_ = 0;
};

// A program root may run: the path is absolute; every folder on it is owned by root (or the euid) and
// is not group/other-writable unless sticky; the final file, after a symbolic link is followed for
// this check only (the target's folders are checked the same way), is a regular executable file owned
// by root (or the euid) and not group/other-writable. Errors are NSPOSIXErrorDomain (EINVAL relative
// path, EPERM unsafe owner or mode, EACCES not a regular executable file, else the system's error)
// with the reason.
bool checkProgram(const std::filesystem::path& path, ErrorPtr* error = nullptr);

}  // namespace platform::codesign
