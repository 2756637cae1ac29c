// The round trip our pinger measures against iputils' ping over the same 20 ms path. The outer part
// builds a namespace pair whose veth ends delay every packet by 10 ms (netem), or, on a kernel without
// netem, makes the server namespace ignore echo requests and answers each one itself after 20 ms from a
// raw socket; then it runs this program again as `--inner` in the client namespace, which pings
// 198.18.0.2 with both and prints the medians and their ratio.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "harness/Netns.h"
#include "harness/Runner.h"
#include "platform/dispatch.hpp"
#include "platform/icmp_echo.hpp"
#include "platform/process.hpp"

namespace {

using twk::bench::quick;
namespace icmp = platform::icmp;

// Compares two pingers over one path with a known 20 ms round trip. outerMain makes the delay,
// either with netem on both veth ends or with a Responder thread that holds back its answers, and
// then starts the inner part in the client namespace. There measure runs our pinger to its end
// before it starts iputils' ping, so the two do not share the path at the same moment, and records
// the ratio of their medians. The responder has to outlive the inner part and stop before the
// namespaces are torn down.
constexpr std::string_view kRatio{"pinger_rtt_20ms/iputils_rtt_20ms"};
constexpr std::string_view kPing{"/usr/bin/ping"};
constexpr std::string_view kTc{"/usr/sbin/tc"};
constexpr std::string_view kSysctl{"/usr/sbin/sysctl"};
// Seconds between requests. The "-i" argument in iputilsRoundTrips spells out the same 0.2, so
// change both together.
constexpr double kPeriod = 0.2;
// Equals the two 10 ms netem delays added up, so both ways of making the path give the same round
// trip.
constexpr auto kResponderDelay = std::chrono::milliseconds(20);

int requestCount() { return quick() ? 20 : 50; }

// ---- The inner part: PID 1's child, in the client namespace ----

class Collector : public icmp::PingerDelegate {
public:
    void pingerReceivedReply(const std::shared_ptr<icmp::Pinger>&, const icmp::EchoSummary& summary) override {
        rtts.push_back(summary.rtt * 1000);
    }
    void pingerTimedOut(const std::shared_ptr<icmp::Pinger>&, const icmp::EchoSummary&) override { ++lost; }
    std::vector<double> rtts;
    int lost = 0;
};

// Our pinger's round trips in milliseconds; empty with *why on failure.
std::vector<double> oursRoundTrips(std::string* why) {
    auto pinger = icmp::makeSystemPinger();
    auto collector = std::make_shared<Collector>();
    pinger->setDelegate(collector);
    pinger->setHost(std::string(twk::e2e::kServerAddress));
    pinger->setPeriod(kPeriod);
    pinger->setTimeout(2.0);
    // Empty means no answer yet, which differs from an answer of false; the pump below waits for
    // either one, for 10 seconds at most.
    std::optional<bool> setUp;
    pinger->setUp([&](bool ok, platform::ErrorPtr error) {
        setUp = ok;
        if (error) *why = error->localizedDescription();
    });
    platform::dispatch::pumpMainUntil([&] { return setUp.has_value(); }, 10);
    if (!setUp || !*setUp) {
        *why = "pinger set-up failed: " + *why;
        return {};
    }
    const int count = requestCount();
    pinger->start();
    // Ends when replies and losses together reach the count. The limit is the sending time plus 5
    // seconds: 20 requests give 20 * 0.2 + 5 = 9 s, and 50 give 15 s. The extra time leaves room
    // for the 2 s timeout of the last request.
    platform::dispatch::pumpMainUntil(
        [&] { return static_cast<int>(collector->rtts.size()) + collector->lost >= count; }, count * kPeriod + 5);
    pinger->stop();
    if (collector->rtts.empty()) *why = "our pinger saw no reply";
    return collector->rtts;
}

// iputils' round trips in milliseconds: its "time=" values.
std::vector<double> iputilsRoundTrips(std::string* why) {
    const int count = requestCount();
    const twk::e2e::RunResult result = twk::e2e::run({std::string(kPing), "-n", "-c", std::to_string(count), "-i",
                                                      "0.2", std::string(twk::e2e::kServerAddress)});
    std::vector<double> rtts;
    constexpr std::string_view kTime{"time="};
    // A reply line such as "time=20.1 ms" yields 20.1. ping's closing summary writes "time"
    // without the equals sign, so it does not match. Lost packets simply leave fewer values; the
    // exit status is used only in the message when there are none.
    for (size_t at = result.output.find(kTime); at != std::string::npos; at = result.output.find(kTime, at + 1)) {
        const char* start = result.output.c_str() + at + kTime.size();
        char* end = nullptr;
        const double value = std::strtod(start, &end);
        if (end != start && std::string_view(end).starts_with(" ms")) rtts.push_back(value);
    }
    if (rtts.empty()) *why = fmt::format("ping exited {} without a reply: {}", result.status, result.output);
    return rtts;
}

int measure() {
    platform::initProcess("com.dovrekzo.ping_rtt_scenario");
    std::string why;
    const std::vector<double> ours = oursRoundTrips(&why);
    if (ours.empty()) {
        std::fprintf(stderr, "ping_rtt_scenario: %s\n", why.c_str());
        return 1;
    }
    const std::vector<double> theirs = iputilsRoundTrips(&why);
    if (theirs.empty()) {
        std::fprintf(stderr, "ping_rtt_scenario: %s\n", why.c_str());
        return 1;
    }
    twk::bench::recordRatio("pinger_rtt_20ms", twk::bench::median(ours), "iputils_rtt_20ms",
                            twk::bench::median(theirs), "ms");
    return 0;
}

// ---- The outer part ----

// A raw ICMP socket made in the namespace (it stays there); -1 with errno on failure.
int rawIcmpSocketIn(const std::string& ns) {
    int result = -1;
    int err = 0;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // rest of the program stays where it was. errno belongs to each thread, which is why it is
    // carried out in err and set again after the join.
    std::thread worker([&] {
        const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            err = errno;
        } else {
            result = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (result < 0) err = errno;
        }
        if (nsfd >= 0) ::close(nsfd);
    });
    worker.join();
    errno = err;
    return result;
}

// Answers every echo request reaching the server namespace after 20 ms, from a raw socket made there.
class Responder {
public:
    explicit Responder(int fd) : fd_(fd), thread_([this] { loop(); }) {}
    // Joining before closing keeps the descriptor valid while loop still uses it. The wait is
    // short because poll sleeps at most 10 ms; replies not yet due are dropped.
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        sockaddr_in to;
        std::vector<uint8_t> message;
    };

    void loop() {
        std::deque<Pending> pending;
        while (!stop_) {
            // The 10 ms cap lets the loop notice stop_ soon. With a reply due in 3.7 ms the cast
            // gives 3, and the last part of a millisecond is then spent polling with 0, so the
            // reply does not go out a whole millisecond late.
            int wait = 10;
            if (!pending.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    pending.front().due - std::chrono::steady_clock::now());
                wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 10));
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait) > 0 && (p.revents & POLLIN) != 0) receive(pending);
            const auto now = std::chrono::steady_clock::now();
            // Every reply waits equally long, so the queue is already in order of due time and
            // only its front needs checking.
            while (!pending.empty() && pending.front().due <= now) {
                const Pending& reply = pending.front();
                ::sendto(fd_, reply.message.data(), reply.message.size(), 0,
                         reinterpret_cast<const sockaddr*>(&reply.to), sizeof reply.to);
                pending.pop_front();
            }
        }
    }
    void receive(std::deque<Pending>& pending) {
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 20) return;
        // A raw IPv4 socket delivers the IP header too. Its low four bits count 32-bit words: 0x45
        // gives 5 * 4 = 20 bytes, and the ICMP message starts there.
        const size_t header = static_cast<size_t>(buffer[0] & 0x0F) * 4;
        if (header < 20 || static_cast<size_t>(n) < header + icmp::packet::kHeaderSize) return;
        if (buffer[header] != icmp::packet::kEchoRequestV4 || buffer[header + 1] != 0) return;
        std::vector<uint8_t> message(buffer + header, buffer + n);
        message[0] = icmp::packet::kEchoReplyV4;
        // The checksum field must be zero while the sum is computed. Identifier, sequence number
        // and payload stay as received, so the sender can match the reply to its request.
        message[2] = message[3] = 0;
        const uint16_t sum = icmp::packet::internetChecksum(message);
        std::memcpy(&message[2], &sum, sizeof sum);
        pending.push_back({std::chrono::steady_clock::now() + kResponderDelay, from, std::move(message)});
    }

    const int fd_;
    std::atomic<bool> stop_{false};
    // Declared last, so fd_ and stop_ are ready before the thread starts running loop.
    std::thread thread_;
};

int outerMain() {
    if (std::string why = twk::e2e::skipReason(); !why.empty()) {
        twk::bench::recordSkipped(kRatio, why);
        return 0;
    }
    const std::string missing = twk::e2e::missingProgram(
        {std::string(kTc), std::string(kPing), std::string(kSysctl), "/usr/bin/unshare"});
    if (!missing.empty()) {
        twk::bench::recordSkipped(kRatio, fmt::format("needs {}", missing));
        return 0;
    }
    platform::initProcess("com.dovrekzo.ping_rtt_scenario");
    for (const auto& name : twk::e2e::removeStaleNamespaces()) {
        std::fprintf(stderr, "removed stale namespace %s\n", name.c_str());
    }

    int status = 1;
    twk::e2e::NamespacePair pair;
    std::string why;
    if (!pair.setUp(&why)) {
        std::fprintf(stderr, "ping_rtt_scenario: set-up failed: %s\n", why.c_str());
        return 1;
    }
    // Stays null when netem does the delaying. Declared after pair, so it would also be destroyed
    // first.
    std::unique_ptr<Responder> responder;
    const auto delay = [&](const std::string& ns, std::string_view device) {
        return twk::e2e::run({twk::e2e::ipProgram().string(), "netns", "exec", ns, std::string(kTc), "qdisc", "replace",
                              "dev", std::string(device), "root", "netem", "delay", "10ms"});
    };
    const twk::e2e::RunResult shaped = delay(pair.server(), twk::e2e::kServerInterface);
    if (shaped.status == 0 && delay(pair.client(), twk::e2e::kClientInterface).status == 0) {
        std::fprintf(stderr, "ping_rtt_scenario: netem delays both veth ends by 10 ms\n");
    } else {
        // No netem: the server namespace's own answers are off, and ours come 20 ms late.
        const twk::e2e::RunResult off =
            twk::e2e::run(pair.inServer({std::string(kSysctl), "-w", "net.ipv4.icmp_echo_ignore_all=1"}));
        // Called after the sysctl run, so the errno it leaves is still there for the message
        // below. The descriptor is this function's to close until Responder takes it over.
        const int fd = rawIcmpSocketIn(pair.server());
        if (off.status != 0 || fd < 0) {
            std::fprintf(stderr, "ping_rtt_scenario: no netem and no responder: %s %s\n", off.output.c_str(),
                         fd < 0 ? std::strerror(errno) : "");
            if (fd >= 0) ::close(fd);
            pair.tearDown();
            return 1;
        }
        std::fprintf(stderr, "ping_rtt_scenario: no netem (%s); a responder answers after 20 ms\n",
                     shaped.output.c_str());
        responder = std::make_unique<Responder>(fd);
    }
    std::fflush(stdout);
    // The quick setting is passed on because requestCount is evaluated in the inner part.
    status = twk::e2e::runInner(pair.client(), {}, twk::e2e::passedEnvironment({"TWK_BENCH_QUICK"}), &why);
    if (!why.empty()) std::fprintf(stderr, "ping_rtt_scenario: cannot run the inner part: %s\n", why.c_str());
    // Stops the thread and closes its socket while the server namespace still stands.
    responder.reset();
    pair.tearDown();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    twk::bench::printLinesAtOnce();
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") return twk::e2e::innerMain(measure);
    return outerMain();
}
