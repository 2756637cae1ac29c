#pragma once

// The outer/inner runner of the end-to-end programs. The outer part (host namespaces) checks what the
// run needs, builds the namespaces and servers, then runs the program again as `--inner` inside the
// client namespace and a new PID namespace; the inner part's PID 1 forks the real work and reaps every
// orphan. A guard compares the host's resolver file and nftables ruleset before and after.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace twk::e2e {

// Why the runner cannot run here, or "" when it can: root, /dev/net/tun, unshare of network, PID and
// mount namespaces.
std::string skipReason();

// The first program (absolute path) that is missing or not executable, "ip" when iproute2's is
// missing, "" when everything is there.
std::string missingProgram(const std::vector<std::string>& programs);

// This program's executable.
std::filesystem::path selfExecutable();

// PATH, the sanitizer options, the TWK_E2E_* variables and the named variables that are set, as
// "NAME=value".
std::vector<std::string> passedEnvironment(const std::vector<std::string>& names = {});

// Runs this program again as `<self> --inner <arguments>` through
// `ip netns exec <ns> /usr/bin/unshare --pid --fork --mount-proc` with the environment, and waits for
// its end. Its exit status; 1 (with *why) when it could not be run.
int runInner(const std::string& ns, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, std::string* why);

// PID 1 of the new PID namespace: forks, runs work in the child (which dies with its parent) and
// reaps every orphan until the child ends. The child's exit status (128 + signal when killed).
int innerMain(const std::function<int()>& work);

// The host's /etc/resolv.conf and `nft list ruleset`, which nothing here may change.
class HostStateGuard {
public:
    HostStateGuard();
    // Compares with the state taken at construction.
    bool unchanged() const;

private:
    static std::string capture();
    std::string before_;
};

}  // namespace twk::e2e
