// The speed test's figure against iperf3 on the same shaped path. Outer part (as root): a namespace pair,
// the speed-test endpoint double and an iperf3 server in the server namespace, the path shaped on both
// veth ends; then this program runs again as `--inner` in the client namespace, where the real speed
// test, fed into the gauge's samples every 0.05 s as the pane feeds them, and the iperf3 client take turns.
// Our figure for a phase is the 3.0 s moving average at the window's end (the gauge's outer ring); the
// reference is iperf3's received rate over 4 streams, the first second omitted, then 3 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "SpeedGaugeFeed.h"
#include "bench/bench_support.hpp"
#include "diagnostics/engine/TWKSpeedTest.hpp"
#include "e2e/harness/Netns.h"
#include "e2e/harness/Runner.h"
#include "platform/dispatch.hpp"
#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using twk::bench::quick;

constexpr const char* kIperf3 = "/usr/bin/iperf3";
constexpr const char* kTc = "/usr/sbin/tc";
constexpr int kSpeedPort = 3999;
constexpr int kIperfPort = 5201;
// These names serve as suffixes in the recorded figure names and are the same as the Shape names
// in outerMain, so a skipped path and a measured one are listed alike.
constexpr std::string_view kPaths[] = {"100", "400", "lo"};

// Joins the same two names that measurePath hands to recordRatio, for example
// "speedtest_down_100/iperf3_down_100", once for each path and direction.
void skipAll(std::string_view reason) {
    for (std::string_view path : kPaths) {
        for (std::string_view dir : {"down", "up"}) {
            twk::bench::recordSkipped(fmt::format("speedtest_{}_{}/iperf3_{}_{}", dir, path, dir, path), reason);
        }
    }
}

// Takes a copy because it sorts. An empty list gives 0. An even count, which arises when a run
// failed, gives the mean of the middle two: {1, 3, 4, 10} gives 3.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A program started in the background (through `ip netns exec` when ns is given), ended with SIGTERM.
class Background {
public:
    // argv[0] must be a full path, since execv does not search PATH. The child is owned by this
    // object until the destructor has reaped it.
    Background(std::vector<std::string> argv) {
        pid_ = ::fork();
        // The child leaves through exec or _exit alone. A plain return or exit would run the
        // parent's destructors and flush its buffered output a second time.
        if (pid_ == 0) {
            // The servers' own output would mix with the figure lines.
            const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (devNull >= 0) {
                ::dup2(devNull, STDOUT_FILENO);
                ::dup2(devNull, STDERR_FILENO);
            }
            // The pointers refer to the strings inside argv, which stay alive until execv replaces
            // the process. execv needs the closing null pointer to find the end of the list.
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Background() {
        // After a failed fork pid_ is -1, and kill(-1) would signal every process the caller may
        // signal, so the destructor must stop here.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // The wait reaps the child, so once the destructor returns the server has ended and leaves
        // no zombie behind.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and reap the same process twice, so the lists of servers hold these
    // through unique_ptr.
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // Tells only that the fork worked. A failed exec shows up later, as exit status 127 in the
    // child.
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// ---- The inner part (client namespace) ----

struct Pair {
    double down = 0, up = 0;  // Mbps of 10^6 bits
};

// Runs one whole speed test and returns both phases, or none unless the feed ended up with exactly
// two figures. Index 0 is taken as download and index 1 as upload.
std::optional<Pair> ours(const std::string& host) {
    auto feed = std::make_shared<twk::test::SpeedGaugeFeed>();
    feed->start();
    auto test = TWKSpeedTest::make(fmt::format("http://{}:{}/cgi-bin/speedtest", host, kSpeedPort));
    test->setDelegate(feed);
    bool done = false;
    // The error is not kept: what decides is whether the feed holds both figures afterwards.
    test->testWithCB([&](platform::ErrorPtr) { done = true; });
    // Pumps the main queue until the completion callback has run and both figures are in, so
    // neither is read early. The count is tested again below because the wait can also end at its
    // limit.
    platform::dispatch::pumpMainUntil([&] { return done && feed->results().size() == 2; }, 60);
    feed->stop();
    if (feed->results().size() != 2) return std::nullopt;
    // Scales from units of 2^20 to units of 10^6, so that the figure can be compared with
    // iperf3's: 100 becomes 104.8576.
    constexpr double toMbps = 1048576.0 / 1e6;
    return Pair{feed->results()[0] * toMbps, feed->results()[1] * toMbps};
}

// Runs one iperf3 client and returns the received rate in Mbps. A failed run, output without JSON
// or a missing field gives none, which the caller leaves out of its median.
std::optional<double> iperf3(const std::string& host, bool download) {
    std::vector<std::string> argv = {kIperf3, "-c", host, "-p", std::to_string(kIperfPort), "-P", "4", "-t", "3",
                                     "-O", "1", "-J"};
    // The client sends by default, which measures upload. With -R the server sends, which measures
    // download.
    if (download) argv.push_back("-R");
    const twk::e2e::RunResult result = twk::e2e::run(argv);
    // Parsing starts at the first brace, so text printed ahead of the JSON report does no harm.
    const size_t brace = result.output.find('{');
    if (result.status != 0 || brace == std::string::npos) {
        std::fprintf(stderr, "speedtest_scenario: iperf3 failed: %s\n", result.output.c_str());
        return std::nullopt;
    }
    // The last argument turns exceptions off: malformed text gives a discarded value, tested on
    // the next line, instead of a throw.
    const nlohmann::json json = nlohmann::json::parse(result.output.substr(brace), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    // Walks down the report by pointer, without copying the subtrees. The value is const, so
    // operator[] cannot add a missing key and must not be used on one; contains has to come first
    // at each level.
    const auto* bps = &json;
    for (const char* key : {"end", "sum_received", "bits_per_second"}) {
        if (!bps->contains(key)) return std::nullopt;
        bps = &(*bps)[key];
    }
    // iperf3 reports plain bits per second: 94100000 becomes 94.1.
    return bps->get<double>() / 1e6;
}

int measurePath(std::string_view path, const std::string& host) {
    // One untimed warm-up each, then alternating runs.
    (void)ours(host);
    (void)iperf3(host, true);
    (void)iperf3(host, false);
    // With an odd number of runs the median is a value that was really measured, as long as none
    // of them failed.
    const int runs = quick() ? 3 : 5;
    std::vector<double> ourDown, ourUp, refDown, refUp;
    // Taking turns within each round lets a slow change in the machine's load touch both sides
    // alike. A failed run adds nothing to its own list and does not stop the others.
    for (int k = 0; k < runs; ++k) {
        if (std::optional<Pair> p = ours(host)) {
            ourDown.push_back(p->down);
            ourUp.push_back(p->up);
        }
        if (std::optional<double> d = iperf3(host, true)) refDown.push_back(*d);
        if (std::optional<double> u = iperf3(host, false)) refUp.push_back(*u);
    }
    twk::bench::recordRatio(fmt::format("speedtest_down_{}", path), median(ourDown), fmt::format("iperf3_down_{}", path),
                            median(refDown), "Mbps");
    twk::bench::recordRatio(fmt::format("speedtest_up_{}", path), median(ourUp), fmt::format("iperf3_up_{}", path),
                            median(refUp), "Mbps");
    return 0;
}

// Starts the speed-test double and the iperf3 server on the address and leaves them in `out`,
// whose owner ends them by clearing or destroying it. The prefix is the command that enters a
// namespace, or empty to start them in the current one.
bool startServers(const std::string& address, std::vector<std::unique_ptr<Background>>& out,
                  const std::vector<std::string>& prefix) {
    // Puts the prefix in front of the program's own arguments, so the first element of the joined
    // list is what gets executed.
    auto with = [&](std::vector<std::string> argv) {
        std::vector<std::string> all = prefix;
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    };
    out.push_back(std::make_unique<Background>(
        with({TWK_SPEED_SERVER_PROGRAM, "--listen", fmt::format("{}:{}", address, kSpeedPort)})));
    out.push_back(std::make_unique<Background>(
        with({kIperf3, "-s", "-B", address, "-p", std::to_string(kIperfPort)})));
    ::usleep(500'000);  // both listen well within this
    return std::all_of(out.begin(), out.end(), [](const auto& b) { return b->started(); });
}

// Runs inside the client namespace with the path's name taken from the environment, as set by
// outerMain. A missing name is a failure.
int inner() {
    platform::initProcess("com.dovrekzo.speedtest_scenario");
    const char* path = std::getenv("TWK_SPEEDTEST_PATH");
    if (path == nullptr) return 1;
    if (std::string_view(path) == "lo") {
        std::vector<std::unique_ptr<Background>> servers;
        if (!startServers("127.0.0.1", servers, {})) return 1;
        return measurePath(path, "127.0.0.1");
    }
    return measurePath(path, std::string(twk::e2e::kServerAddress));
}

// ---- The outer part ----

struct Shape {
    // An empty rate means that the path is not shaped, as for "lo". The other two are passed to tc
    // as they stand.
    std::string_view name, rate, delay;
};

// Shapes both veth ends; false with the reason when the rate cannot be set. Without sch_netem the path
// keeps its rate alone (noted once).
bool shape(const twk::e2e::NamespacePair& pair, const Shape& s, bool& noNetemNoted, std::string* why) {
    // A root qdisc shapes only what its own device sends: the server's end limits the download and
    // the client's end the upload.
    for (bool server : {true, false}) {
        const std::string dev(server ? twk::e2e::kServerInterface : twk::e2e::kClientInterface);
        auto in = [&](std::vector<std::string> argv) { return server ? pair.inServer(argv) : pair.inClient(argv); };
        // The token bucket sits at the root under handle 1:, which gives the delay qdisc below its
        // parent, 1:1. The rate must therefore be in place first.
        twk::e2e::RunResult r = twk::e2e::run(in({kTc, "qdisc", "replace", "dev", dev, "root", "handle", "1:", "tbf",
                                                 "rate", std::string(s.rate), "burst", "64kb", "latency", "50ms"}));
        if (r.status != 0) return (*why = "tc tbf: " + r.output), false;
        r = twk::e2e::run(in({kTc, "qdisc", "add", "dev", dev, "parent", "1:1", "handle", "10:", "netem", "delay",
                              std::string(s.delay), "limit", "2000"}));
        if (r.status != 0 && !noNetemNoted) {
            twk::bench::recordSkipped("speed_delay", "no sch_netem in this kernel");
            noNetemNoted = true;
        }
    }
    return true;
}

// Missing rights or programs count as a skip with status 0. A set-up, shaping or inner failure, or
// a changed host, gives 1.
int outerMain() {
    if (std::string why = twk::e2e::skipReason(); !why.empty()) {
        skipAll(why);
        return 0;
    }
    if (std::string missing = twk::e2e::missingProgram({kTc, kIperf3, "/usr/bin/unshare"}); !missing.empty()) {
        skipAll(fmt::format("needs {}", missing));
        return 0;
    }
    platform::initProcess("com.dovrekzo.speedtest_scenario");
    for (const auto& name : twk::e2e::removeStaleNamespaces()) {
        std::fprintf(stderr, "removed stale namespace %s\n", name.c_str());
    }
    // Made after the stale namespaces are gone and before the set-up, so the comparison at the end
    // covers just this run.
    const twk::e2e::HostStateGuard hostState;
    int status = 0;
    {
        twk::e2e::NamespacePair pair;
        std::string why;
        // Declared after the pair, so it is destroyed before it on any way out of the block.
        std::vector<std::unique_ptr<Background>> servers;
        // The servers run inside the server namespace, so they are started only once setUp has
        // succeeded.
        if (!pair.setUp(&why) ||
            !startServers(std::string(twk::e2e::kServerAddress), servers, pair.inServer({}))) {
            std::fprintf(stderr, "speedtest_scenario: set-up failed: %s\n", why.c_str());
            skipAll("set-up failed");
            status = 1;
        } else {
            bool noNetemNoted = false;
            // The inner part runs once per entry. A path that cannot be shaped ends the loop,
            // while a failed inner run only sets the status and the next path still gets its turn.
            for (const Shape& s : {Shape{"100", "100mbit", "5ms"}, Shape{"400", "400mbit", "1ms"}, Shape{"lo", "", ""}}) {
                if (!s.rate.empty() && !shape(pair, s, noNetemNoted, &why)) {
                    std::fprintf(stderr, "speedtest_scenario: %s\n", why.c_str());
                    status = 1;
                    break;
                }
                ::setenv("TWK_SPEEDTEST_PATH", std::string(s.name).c_str(), 1);
                // The inner run writes to the same output, so whatever is buffered here has to go
                // out first to keep the lines in order.
                std::fflush(stdout);
                const int rc = twk::e2e::runInner(pair.client(), {},
                                                  twk::e2e::passedEnvironment({"TWK_SPEEDTEST_PATH", "TWK_BENCH_QUICK"}),
                                                  &why);
                if (rc != 0) {
                    std::fprintf(stderr, "speedtest_scenario: path %s: inner part failed (%d) %s\n",
                                 std::string(s.name).c_str(), rc, why.c_str());
                    status = 1;
                }
            }
        }
        // The servers are ended and reaped before the namespace they run in is taken down.
        servers.clear();
        pair.tearDown();
    }
    // Compared only after the block has closed, when the servers and the namespace pair are gone.
    if (!hostState.unchanged()) {
        std::fprintf(stderr, "speedtest_scenario: the host's /etc/resolv.conf or nftables ruleset changed\n");
        status = 1;
    }
    return status;
}

}  // namespace

// The same program plays both parts, told apart by `--inner`. SIGPIPE is ignored so that writing
// to a closed connection returns an error instead of ending the process.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    twk::bench::printLinesAtOnce();
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") return twk::e2e::innerMain(inner);
    return outerMain();
}
