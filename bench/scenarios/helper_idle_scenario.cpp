// The real helper, idle with one connected client: its round trip, resident size, threads and wake-ups.
// The outer part builds the namespaces, then runs this program again as `--inner` in the client
// namespace and a PID namespace of its own, where the helper runs (when a client leaves, the helper
// stops every openvpn and stunnel process it can see).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "harness/Helper.h"
#include "harness/Netns.h"
#include "harness/Outer.h"
#include "harness/Runner.h"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using twk::bench::quick;

constexpr const char* kRootVariable = "TWK_BENCH_SCENARIO_ROOT";
// Reported as skipped when the scenario cannot run; keep the names in step with the recordFigure
// calls in measure.
constexpr std::string_view kFigures[] = {"helper_process_rtt", "helper_idle_threads", "helper_idle_rss",
                                         "helper_idle_wakeups"};

void skipAll(std::string_view reason) {
    for (std::string_view name : kFigures) twk::bench::recordSkipped(name, reason);
}

// The status file's "<key>:" value as a number (the leading digits), or none.
std::optional<long> statusValue(const fs::path& statusFile, std::string_view key) {
    std::ifstream in(statusFile);
    std::string line;
    while (std::getline(in, line)) {
        // The colon has to follow the key directly, so a longer field name with the same beginning
        // does not match. The size test comes first and keeps the index in range.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            // strtol passes over the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return std::nullopt;
}

struct TaskSwitches {
    long switches = 0;  // voluntary and nonvoluntary, over every thread
    int threads = 0;
};

// Adds up the threads alive at this moment. The count of a thread that has ended is no longer
// listed, so two readings can be compared only while the set of threads is steady. A process that
// is gone gives zero threads.
TaskSwitches switchesOf(pid_t pid) {
    TaskSwitches total;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        const fs::path status = entry.path() / "status";
        // A thread may end between the listing and the read; its missing values then count as 0.
        total.switches += statusValue(status, "voluntary_ctxt_switches").value_or(0) +
                          statusValue(status, "nonvoluntary_ctxt_switches").value_or(0);
        ++total.threads;
    }
    return total;
}

// ---- The inner part: PID 1's child ----

int measure() {
    platform::initProcess("com.dovrekzo.helper_idle_scenario");
    const char* root = std::getenv(kRootVariable);
    if (root == nullptr) {
        std::fprintf(stderr, "helper_idle_scenario: run through the outer part\n");
        return 1;
    }
    twk::e2e::HelperProcess helper(TWK_CTL_PROGRAM, fs::path(root) / "helper",
                                   std::vector<fs::path>{twk::e2e::selfExecutable()});
    std::string why;
    if (!helper.start(&why)) {
        std::fprintf(stderr, "helper_idle_scenario: the helper did not start: %s\n", why.c_str());
        return 1;
    }
    int status = 0;
    {
        // The client lives in this block, so its connection stays open through the idle window and
        // is closed before helper.stop() on the normal path.
        twk::e2e::TestClient client(helper.socket());
        const int calls = quick() ? 2000 : 10000;
        std::vector<double> us;
        us.reserve(static_cast<size_t>(calls));
        for (int i = 0; i < calls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            // The calls run one after another on one connection, so each sample is a single round
            // trip with no queueing behind others.
            auto reply = client.send(kTWKCtlCommandGetVersion);
            us.push_back(twk::bench::microsecondsSince(start));
            // All three are checked, so an unanswered call, an error or an empty reply cannot pass
            // as a fast sample.
            if (!reply.answered || reply.error != nullptr || !reply.reply) {
                std::fprintf(stderr, "helper_idle_scenario: get-version %d failed\n%s", i, helper.standardError().c_str());
                return 1;
            }
        }
        twk::bench::recordFigure("helper_process_rtt", twk::bench::median(us), "us");

        // Idle pool workers end after 10 s; then the window, the connection still open.
        std::this_thread::sleep_for(std::chrono::seconds(quick() ? 12 : 15));
        // The first of two readings; the wake-up figure is their difference, which removes the
        // switches caused by the calls above. It is a total over the window and not a rate, so the
        // 20 s of quick mode and the full 60 s give figures that cannot be compared directly.
        const TaskSwitches before = switchesOf(helper.pid());
        std::this_thread::sleep_for(std::chrono::seconds(quick() ? 20 : 60));
        const TaskSwitches after = switchesOf(helper.pid());
        const auto rssKiB = statusValue(fmt::format("/proc/{}/status", helper.pid()), "VmRSS");
        // Checked after the window, because a helper that died or dropped the client part way
        // would give low numbers that look like a very quiet one.
        if (!helper.isRunning() || client.closed() || !rssKiB || after.threads == 0) {
            std::fprintf(stderr, "helper_idle_scenario: the helper or its connection ended during the window\n%s",
                         helper.standardError().c_str());
            status = 1;
        } else {
            twk::bench::recordFigure("helper_idle_threads", after.threads, "count");
            // The kernel reports the value in KiB, so 5120 becomes 5 MiB.
            twk::bench::recordFigure("helper_idle_rss", static_cast<double>(*rssKiB) / 1024.0, "MiB");
            twk::bench::recordFigure("helper_idle_wakeups", static_cast<double>(after.switches - before.switches),
                                     "count");
        }
    }
    helper.stop();
    return status;
}

// ---- The outer part ----

int outerMain() {
    // As with a missing program below, the rows are recorded as skipped and the status is 0, not a
    // failure.
    if (std::string why = twk::e2e::skipReason(); !why.empty()) {
        skipAll(why);
        return 0;
    }
    if (std::string missing = twk::e2e::missingProgram({"/usr/sbin/openvpn", "/usr/bin/stunnel", "/usr/bin/unshare"}); !missing.empty()) {
        skipAll(fmt::format("needs {}", missing));
        return 0;
    }
    twk::e2e::OuterOptions options;
    options.name = "helper_idle_scenario";
    options.openvpn = false;
    // The callback runs with the namespaces in place, and the status it returns is the inner
    // part's. The root is put in the environment here and has to be named again in
    // passedEnvironment to reach measure.
    return twk::e2e::outerMain(options, [](const twk::e2e::OuterRun& outer) {
        ::setenv(kRootVariable, outer.root.c_str(), 1);
        std::fflush(stdout);
        std::string why;
        const int status = twk::e2e::runInner(outer.pair.client(), {},
                                              twk::e2e::passedEnvironment({kRootVariable, "TWK_BENCH_QUICK"}), &why);
        if (!why.empty()) std::fprintf(stderr, "helper_idle_scenario: cannot run the inner part: %s\n", why.c_str());
        return status;
    });
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    twk::bench::printLinesAtOnce();
    // Tested before anything else, since runInner starts this same binary again and the inner run
    // must not build namespaces of its own.
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") return twk::e2e::innerMain(measure);
    return outerMain();
}
