// Lists the interface addresses of a private network namespace it sets up for itself, as one JSON object
// on standard output: {"interfaceAddresses": [...], "publicInterfaceAddresses": [...], "pointToPoint": bool}.
// Exit status 0 on success, 77 when a network namespace cannot be made here (not root, unsharing not
// permitted, no IPv6), 1 on any other failure. The namespace ends with the program; the machine's own
// namespace is never touched.
//
// In the namespace: lo up; v0/v1 a veth pair, both up, v0 with 10.1.2.3/24, 203.0.113.5/24, 2001:db8::5/64,
// fd00::5/64 and fe80::5/64, v1 without address; v2/v3 both down, v2 with 198.51.100.9/24; v4 up with its
// peer v5 down (no carrier), v4 with 100.64.0.9/10; where /dev/net/tun exists, the tun device t0 up with
// 192.0.2.77 peer 192.0.2.78.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/KEZReachability.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"

namespace {

constexpr int kSkip = 77;
constexpr double kCommandWait = 30;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "kez_netns_probe: %s\n", what.c_str());
    std::exit(1);
}

bool sameNamespace(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

const char* ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    fail("no ip program");
}

// True when ip exited 0; `required` failures end the probe.
bool run(const std::vector<std::string>& arguments, bool required = true) {
    platform::TaskSpec spec;
    spec.executable = ipProgram();
    spec.arguments = arguments;
    spec.environment = std::vector<std::string>{};
    spec.standardOutput = platform::Stdio::Null;
    platform::ErrorPtr error;
    platform::TaskPtr task = platform::Task::launch(std::move(spec), &error);
    std::string line = "ip";
    for (const std::string& argument : arguments) line += " " + argument;
    if (!task) fail("cannot run " + line);
    if (!task->waitUntilExit(kCommandWait)) {
        task->sendSignal(SIGKILL);
        task->waitUntilExit(kCommandWait);
        fail("no end of " + line);
    }
    const bool ok = task->exitStatus() == 0;
    if (!ok && required) fail("failed: " + line);
    return ok;
}

platform::Value texts(const std::optional<std::vector<QVIPAddress>>& addresses) {
    if (!addresses) fail("cannot list the interface addresses");
    platform::Value array = platform::Value::array();
    for (const QVIPAddress& address : *addresses) array.push_back(address.stringValue());
    return array;
}

}  // namespace

int main() {
    // Still single-threaded: every thread and child from here on lives in the new namespace.
    struct stat host {};
    if (::stat("/proc/self/ns/net", &host) != 0) fail("cannot stat /proc/self/ns/net");
    if (::unshare(CLONE_NEWNET) != 0) {
        int error = errno;
        std::fprintf(stderr, "kez_netns_probe: unshare(CLONE_NEWNET): %s\n", std::strerror(error));
        return error == EPERM ? kSkip : 1;
    }
    struct stat own {};
    if (::stat("/proc/self/ns/net", &own) != 0 || sameNamespace(host, own)) fail("not in a new network namespace");

    platform::initProcess("com.dovrekzo.Tarnwick.kez_netns_probe");

    {
        int fd = ::open("/proc/sys/net/ipv6/conf/default/addr_gen_mode", O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            std::fprintf(stderr, "kez_netns_probe: addr_gen_mode: %s\n", std::strerror(error));
            return error == ENOENT ? kSkip : 1;
        }
        if (::write(fd, "1\n", 2) != 2) fail("cannot write addr_gen_mode");
        ::close(fd);
    }

    run({"link", "set", "lo", "up"});
    run({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    for (const char* address : {"10.1.2.3/24", "203.0.113.5/24"}) run({"address", "add", address, "dev", "v0"});
    for (const char* address : {"2001:db8::5/64", "fd00::5/64", "fe80::5/64"}) {
        run({"address", "add", address, "dev", "v0", "nodad"});
    }
    run({"link", "set", "v0", "up"});
    run({"link", "set", "v1", "up"});

    run({"link", "add", "v2", "type", "veth", "peer", "name", "v3"});
    run({"address", "add", "198.51.100.9/24", "dev", "v2"});

    run({"link", "add", "v4", "type", "veth", "peer", "name", "v5"});
    run({"address", "add", "100.64.0.9/10", "dev", "v4"});
    run({"link", "set", "v4", "up"});

    bool pointToPoint = false;
    if (::access("/dev/net/tun", F_OK) == 0 && run({"tuntap", "add", "t0", "mode", "tun"}, false)) {
        run({"address", "add", "192.0.2.77", "peer", "192.0.2.78", "dev", "t0"});
        run({"link", "set", "t0", "up"});
        pointToPoint = true;
    }

    std::shared_ptr<KEZReachability> reachability = KEZReachability::make();
    platform::Value result = platform::Value::object();
    result["interfaceAddresses"] = texts(reachability->interfaceAddresses());
    result["publicInterfaceAddresses"] = texts(reachability->publicInterfaceAddresses());
    result["pointToPoint"] = pointToPoint;

    std::string text = platform::json::dump(result) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        fail("cannot write the result");
    }
    return 0;
}
