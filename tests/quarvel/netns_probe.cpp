// Lists the interfaces of a private network namespace it sets up for itself, as JSON on standard
// output. Exit status 0 on success, 77 when a network namespace cannot be made here (not root, or
// unsharing not permitted, or no IPv6), 1 on any other failure. The namespace ends with the program;
// the machine's own namespace is never touched.
//
// In the namespace: v0/v1 a veth pair, both up, v0 with 10.9.0.1/24, fe80::10/64, fd00::1/64 and
// 2001:db8::5/64; v2/v3 a second pair with only v2 up (no carrier), v2 with 10.9.1.1/24; lo up.
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "quarvel/QVNetworkInterfaceLister.hpp"

namespace {

constexpr int kSkip = 77;
constexpr double kCommandWait = 30;
constexpr auto kCarrierWait = std::chrono::seconds(5);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "netns_probe: %s\n", what.c_str());
    std::exit(1);
}

bool sameNamespace(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

const char* ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    fail("no ip program");
}

void run(const std::vector<std::string>& arguments) {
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
    if (task->exitStatus() != 0) fail("failed: " + line);
}

bool hasCarrier(const char* name) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool running = false;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name != nullptr && std::strcmp(entry->ifa_name, name) == 0 && (entry->ifa_flags & IFF_RUNNING)) {
            running = true;
        }
    }
    ::freeifaddrs(list);
    return running;
}

// Waits for link changes on a route socket (opened before the links go up) until v0 runs.
void waitForCarrier(int routeSocket) {
    const auto deadline = std::chrono::steady_clock::now() + kCarrierWait;
    while (!hasCarrier("v0")) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("v0 has no carrier");
        pollfd pfd{routeSocket, POLLIN, 0};
        int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno != EINTR) fail("poll failed");
        char buffer[8192];
        while (::recv(routeSocket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
}

const char* familyName(const sockaddr* address) {
    if (address == nullptr) return "none";
    switch (address->sa_family) {
        case AF_INET:
            return "inet";
        case AF_INET6:
            return "inet6";
        case AF_PACKET:
            return "link";
        default:
            return "other";
    }
}

}  // namespace

int main() {
    // Still single-threaded: every thread and child from here on lives in the new namespace.
    struct stat host {};
    if (::stat("/proc/self/ns/net", &host) != 0) fail("cannot stat /proc/self/ns/net");
    if (::unshare(CLONE_NEWNET) != 0) {
        int error = errno;
        std::fprintf(stderr, "netns_probe: unshare(CLONE_NEWNET): %s\n", std::strerror(error));
        return error == EPERM ? kSkip : 1;
    }
    struct stat own {};
    if (::stat("/proc/self/ns/net", &own) != 0 || sameNamespace(host, own)) fail("not in a new network namespace");

    platform::initProcess("com.dovrekzo.Tarnwick.netns_probe");

    {
        int fd = ::open("/proc/sys/net/ipv6/conf/default/addr_gen_mode", O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            std::fprintf(stderr, "netns_probe: addr_gen_mode: %s\n", std::strerror(error));
            return error == ENOENT ? kSkip : 1;
        }
        if (::write(fd, "1\n", 2) != 2) fail("cannot write addr_gen_mode");
        ::close(fd);
    }

    int routeSocket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (routeSocket < 0) fail("no route socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (::bind(routeSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("cannot bind route socket");

    run({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    run({"link", "add", "v2", "type", "veth", "peer", "name", "v3"});
    run({"address", "add", "10.9.0.1/24", "dev", "v0"});
    for (const char* address : {"fe80::10/64", "fd00::1/64", "2001:db8::5/64"}) {
        run({"address", "add", address, "dev", "v0", "nodad"});
    }
    run({"address", "add", "10.9.1.1/24", "dev", "v2"});
    for (const char* link : {"lo", "v0", "v1", "v2"}) run({"link", "set", link, "up"});

    waitForCarrier(routeSocket);
    ::close(routeSocket);

    platform::Value result = platform::Value::object();
    platform::Value interfaces = platform::Value::array();
    for (const QVNetworkInterface& interface : QVNetworkInterfaceLister::networkInterfaces()) {
        interfaces.push_back({{"deviceName", interface.deviceName()},
                              {"active", interface.active()},
                              {"address", interface.address() ? platform::Value(interface.address()->stringValue())
                                                              : platform::Value()}});
    }
    result["interfaces"] = std::move(interfaces);

    // The families of the same list, read again: nothing changes in the namespace meanwhile.
    platform::Value families = platform::Value::array();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) fail("getifaddrs failed");
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        families.push_back(
            {{"deviceName", entry->ifa_name ? entry->ifa_name : ""}, {"family", familyName(entry->ifa_addr)}});
    }
    ::freeifaddrs(list);
    result["families"] = std::move(families);

    result["addresses"] = QVIPAddresses();
    result["global"] = QVGlobalIPv6Addresses();

    std::string text = platform::json::dump(result) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        fail("cannot write the result");
    }
    return 0;
}
