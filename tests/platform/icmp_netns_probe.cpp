// Runs real pingers inside a private network namespace it makes for itself, and prints what happens as
// JSON lines on standard output. Exit status 0 on success, 77 when a network namespace cannot be made
// here, 1 on any other failure (an event or completion off the main thread among them). The namespace ends with the program; the machine's own is never touched.
//
//   icmp_netns_probe [--sysctl NAME=VALUE]... [--optional-sysctl NAME=VALUE]... [--rounds N] [--sniff] HOST...
//
// In the namespace: lo up, then the sysctls written (an optional one the kernel lacks gives
// {"sysctl":NAME,"missing":true}). Each HOST gets a pinger (period 0.1, time-out 0.5). Each round
// ({"round":r}, N rounds, default 1): all pingers are set up ({"pinger":i,"setup":true|false[,"error":{…}]},
// then {"pinger":i,"socket":"dgram"|"raw","description":…}), started together and run for 1.2 s with the
// main queue pumped, then stopped ({"pinger":i,"stopped":true}); events keep being printed for a further
// 0.8 s; with --sniff, every IPv4 echo request a raw socket of the probe saw on loopback during the round
// follows: {"seen":{"destination":…,"ttl":…,"id":…,"seq":…,"payload":true|false,"checksum":true|false}}.
// Then {"done":true}. Each event:
// {"pinger":i,"event":"sent"|"reply"|"timeout"|"failed"|"send-failed"|"unexpected","seq":…,"status":…,"rtt":…}.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/icmp_echo.hpp"
#include "platform/process.hpp"
#include "platform/value.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace icmp = platform::icmp;

constexpr int kSkip = 77;
constexpr double kPeriod = 0.1;
constexpr double kTimeout = 0.5;
constexpr double kRunLength = 1.2;
constexpr double kAfterStop = 0.8;
constexpr double kSetUpWait = 20;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "icmp_netns_probe: %s\n", what.c_str());
    std::exit(1);
}

void print(const platform::Value& line) {
    std::string text = platform::json::dump(line) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        fail("cannot write to standard output");
    }
}

void bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("no socket for the interface flags");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("cannot read the flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("cannot bring lo up");
    ::close(fd);
}

// NAME=VALUE, NAME dotted as sysctl(8) writes it. False when the setting does not exist.
bool writeSysctl(std::string_view assignment) {
    const size_t equals = assignment.find('=');
    if (equals == std::string_view::npos || equals == 0) fail("not NAME=VALUE: " + std::string(assignment));
    std::string name(assignment.substr(0, equals));
    std::string path = "/proc/sys/" + name;
    for (size_t i = std::strlen("/proc/sys/"); i < path.size(); ++i) {
        if (path[i] == '.') path[i] = '/';
    }
    const std::string value = std::string(assignment.substr(equals + 1)) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        fail(name + ": " + std::strerror(errno));
    }
    if (::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        fail("cannot write " + name + ": " + std::strerror(errno));
    }
    ::close(fd);
    return true;
}

// Prints the IPv4 echo requests queued on a raw ICMP socket.
void printSeenRequests(int fd) {
    namespace packet = icmp::packet;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) fail(std::string("recv: ") + std::strerror(errno));
            return;
        }
        const std::span<const uint8_t> datagram(buffer, static_cast<size_t>(n));
        if (datagram.size() < 20) continue;
        const size_t headerLength = static_cast<size_t>(datagram[0] & 0x0f) * 4;
        if (datagram.size() < headerLength + packet::kHeaderSize) continue;
        const std::span<const uint8_t> message = datagram.subspan(headerLength);
        if (message[0] != packet::kEchoRequestV4) continue;
        const std::span<const uint8_t> payload = message.subspan(packet::kHeaderSize);
        char destination[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, datagram.data() + 16, destination, sizeof destination);
        print({{"seen",
                {{"destination", destination},
                 {"ttl", datagram[8]},
                 {"id", message[4] << 8 | message[5]},
                 {"seq", message[6] << 8 | message[7]},
                 {"payload", payload.size() == packet::kPayloadSize &&
                                 std::all_of(payload.begin(), payload.end(),
                                             [](uint8_t b) { return b == packet::kPayloadByte; })},
                 {"checksum", packet::internetChecksum(message) == 0}}}});
    }
}

class Recorder final : public icmp::PingerDelegate {
public:
    explicit Recorder(int index) : index_(index) {}

    void pingerSentRequest(const std::shared_ptr<icmp::Pinger>&, const icmp::EchoSummary& s) override {
        event("sent", s);
    }
    void pingerReceivedReply(const std::shared_ptr<icmp::Pinger>&, const icmp::EchoSummary& s) override {
        event("reply", s);
    }
    void pingerTimedOut(const std::shared_ptr<icmp::Pinger>&, const icmp::EchoSummary& s) override {
        event("timeout", s);
    }
    void pingerFailed(const std::shared_ptr<icmp::Pinger>&, const platform::ErrorPtr& error) override {
        requireMainThread();
        print({{"pinger", index_}, {"event", "failed"}, {"error", platform::errorToValue(*error)}});
    }
    void pingerFailedToSend(const std::shared_ptr<icmp::Pinger>&, const icmp::EchoSummary& s,
                            const platform::ErrorPtr& error) override {
        event("send-failed", s, error);
    }
    void pingerReceivedUnexpectedReply(const std::shared_ptr<icmp::Pinger>&, const icmp::EchoSummary& s) override {
        event("unexpected", s);
    }

private:
    static void requireMainThread() {
        if (!platform::dispatch::isMainThread()) fail("an event off the main thread");
    }
    void event(const char* kind, const icmp::EchoSummary& s, const platform::ErrorPtr& error = nullptr) {
        requireMainThread();
        platform::Value line{{"pinger", index_}, {"event", kind}, {"seq", s.sequence}, {"status", s.status},
                             {"rtt", s.rtt}};
        if (error) line["error"] = platform::errorToValue(*error);
        print(line);
    }
    int index_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sysctls;
    std::vector<std::string> optionalSysctls;
    std::vector<std::string> hosts;
    int rounds = 1;
    bool sniff = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if ((argument == "--sysctl" || argument == "--optional-sysctl") && i + 1 < argc) {
            (argument == "--sysctl" ? sysctls : optionalSysctls).emplace_back(argv[++i]);
        } else if (argument == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1) fail("--rounds needs a positive number");
        } else if (argument == "--sniff") {
            sniff = true;
        } else if (argument.starts_with("--")) {
            fail("unknown option " + std::string(argument));
        } else {
            hosts.emplace_back(argument);
        }
    }
    if (hosts.empty()) fail("no host given");

    // Still single-threaded: every thread from here on lives in the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        int error = errno;
        std::fprintf(stderr, "icmp_netns_probe: unshare(CLONE_NEWNET): %s\n", std::strerror(error));
        return error == EPERM ? kSkip : 1;
    }
    platform::initProcess("com.dovrekzo.Tarnwick.icmp_netns_probe");
    bringLoopbackUp();
    for (const std::string& assignment : sysctls) {
        if (!writeSysctl(assignment)) fail("no such setting: " + assignment);
    }
    for (const std::string& assignment : optionalSysctls) {
        if (!writeSysctl(assignment)) {
            print({{"sysctl", assignment.substr(0, assignment.find('='))}, {"missing", true}});
        }
    }

    int sniffer = -1;
    if (sniff) {
        sniffer = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (sniffer < 0) fail(std::string("no raw socket to watch the requests: ") + std::strerror(errno));
    }

    std::vector<std::shared_ptr<icmp::Pinger>> pingers;
    std::vector<std::shared_ptr<Recorder>> recorders;
    for (size_t i = 0; i < hosts.size(); ++i) {
        auto pinger = icmp::makeSystemPinger();
        auto recorder = std::make_shared<Recorder>(static_cast<int>(i));
        pinger->setDelegate(recorder);
        pinger->setHost(hosts[i]);
        pinger->setPeriod(kPeriod);
        pinger->setTimeout(kTimeout);
        pingers.push_back(std::move(pinger));
        recorders.push_back(std::move(recorder));
    }
    for (int round = 1; round <= rounds; ++round) {
        print({{"round", round}});
        size_t setUpsLeft = pingers.size();
        for (size_t i = 0; i < pingers.size(); ++i) {
            std::weak_ptr<icmp::Pinger> weak = pingers[i];
            pingers[i]->setUp([i, weak, &setUpsLeft](bool ok, platform::ErrorPtr error) {
                if (!platform::dispatch::isMainThread()) fail("a set-up completion off the main thread");
                platform::Value line{{"pinger", i}, {"setup", ok}};
                if (error) line["error"] = platform::errorToValue(*error);
                print(line);
                if (auto pinger = weak.lock(); ok && pinger) {
                    print({{"pinger", i},
                           {"socket", icmp::socketKindName(pinger->socketKind())},
                           {"description", pinger->description()}});
                }
                --setUpsLeft;
            });
        }
        if (!platform::dispatch::pumpMainUntil([&] { return setUpsLeft == 0; }, kSetUpWait)) {
            fail("set-up did not end");
        }
        for (auto& pinger : pingers) pinger->start();
        platform::dispatch::pumpMainUntil([] { return false; }, kRunLength);
        for (size_t i = 0; i < pingers.size(); ++i) {
            pingers[i]->stop();
            print({{"pinger", i}, {"stopped", true}});
        }
        platform::dispatch::pumpMainUntil([] { return false; }, kAfterStop);
        if (sniffer >= 0) printSeenRequests(sniffer);
    }
    print({{"done", true}});
    // The engine and the queues' threads still run: no static destructor runs under them.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(0);
}
