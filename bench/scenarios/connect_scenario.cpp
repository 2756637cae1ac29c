// The connection engine's flips through the real helper, against bare openvpn (and bare stunnel in
// front of it) with the same configuration texts, and the proxy flips' own cost beyond their designed
// delays. The outer part builds the namespace pair, the PKI, the OpenVPN servers (UDP and TCP), the
// stunnel server and a NAT table in the server namespace that brings the relay plan's port to that
// stunnel server; then it runs this program again as `--inner` in the client namespace and a PID
// namespace of its own, where the helper, the centre and the bare programs run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "core/TWKTypes.hpp"
#include "harness/CoreSetup.h"
#include "harness/Netns.h"
#include "harness/Runner.h"
#include "harness/Servers.h"
#include "pki/Pki.h"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/line_splitter.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;
using Clock = std::chrono::steady_clock;
using twk::bench::quick;

// Names the environment variable that carries the temporary root folder from outerMain to measure.
// It reaches the inner run only because outerMain also puts it on the list given to
// passedEnvironment.
constexpr const char* kRootVariable = "TWK_BENCH_SCENARIO_ROOT";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kRelayTable = "twk_bench_relay";
constexpr double kWait = 60;        // liveness bound of a flip or a bare start
constexpr double kProcessWait = 5;  // for the processes of a run to end
// The rows to report as skipped when the scenario cannot run. They must stay in step with the
// names recorded in connectRows and proxyFlipRows; a ratio row is spelled here as its name, a
// slash and its baseline.
constexpr std::string_view kLines[] = {"connect_udp/bare_openvpn", "connect_udp_plan",
                                       "connect_stunnel/bare_stunnel_openvpn", "proxy_flip_overhead_http",
                                       "proxy_flip_overhead_direct"};

void skipAll(std::string_view reason) {
    for (std::string_view name : kLines) twk::bench::recordSkipped(name, reason);
}

// Keeps the fraction: 1500 microseconds between the two points give 1.5.
double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Reads up to the end of the stream and does not ask for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Processes of this PID namespace whose command name starts with openvpn or stunnel.
std::vector<pid_t> tunnelProcesses() {
    std::vector<pid_t> out;
    std::error_code ec;
    // With the error code passed in, a /proc that cannot be opened gives an empty loop and not an
    // exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Process folders have names made of digits alone, so entries such as "self" or "meminfo"
        // are passed over, and std::stoi below gets nothing but digits.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string comm = readText(entry.path() / "comm");
        // The comm file ends with a newline, so "openvpn\n" would fail a test for equality; the
        // prefix test accepts it. A process that has gone since the listing reads as empty and
        // matches neither name.
        if (comm.starts_with("openvpn") || comm.starts_with("stunnel")) out.push_back(std::stoi(name));
    }
    return out;
}

// Waits (bounded) until no openvpn or stunnel is left; ends any left over, saying so.
void waitForNoTunnelProcesses() {
    const auto deadline = Clock::now() + std::chrono::duration<double>(kProcessWait);
    // Looks again every 10 ms, so the usual case ends soon after the last process does and the 5 s
    // are spent only when something hangs.
    while (!tunnelProcesses().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The list is read afresh here; after a normal end it is empty and the loop does nothing.
    for (pid_t pid : tunnelProcesses()) {
        std::fprintf(stderr, "connect_scenario: ending left-over process %d (%s)\n", pid,
                     readText(fmt::format("/proc/{}/comm", pid)).c_str());
        ::kill(pid, SIGKILL);
    }
}

// A bare program whose output is read line by line until a given line arrives.
class BareProcess {
public:
    // Leaving the scope ends the program, so the callers need no clean-up of their own when a
    // launch or a wait fails half way.
    ~BareProcess() { stop(); }

    // Only the stream that will be searched gets a pipe; the other goes to null, where it cannot
    // fill a pipe that nobody reads. On failure task_ stays null, which makes the later stop() a
    // no-op.
    bool launch(const fs::path& program, std::vector<std::string> arguments, platform::Task::Stream stream,
                std::string* why) {
        platform::TaskSpec spec;
        spec.executable = program;
        spec.arguments = std::move(arguments);
        spec.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        spec.standardInput = platform::Stdio::Null;
        spec.standardOutput = stream == platform::Task::Stream::StandardOutput ? platform::Stdio::Pipe : platform::Stdio::Null;
        spec.standardError = stream == platform::Task::Stream::StandardError ? platform::Stdio::Pipe : platform::Stdio::Null;
        spec.umask = 077;
        platform::ErrorPtr error;
        task_ = platform::Task::launch(std::move(spec), &error);
        if (!task_) {
            *why = fmt::format("cannot launch {}: {}", program.string(), error ? error->localizedDescription() : "");
            return false;
        }
        // The handler holds its own reference to the state, not to this object, so a chunk
        // delivered after the BareProcess is gone still finds a live mutex and list.
        auto state = state_;
        task_->setOutputHandler(stream, dispatch::serialQueue("connect_scenario.bare"),
                                [state](std::span<const uint8_t> bytes) {
                                    std::lock_guard g(state->mutex);
                                    auto keep = [&](std::string_view line) { state->lines.emplace_back(line); };
                                    // An empty chunk marks the end of output. The splitter is then
                                    // finished into the same list, and `ended` lets a waiter give
                                    // up at once instead of sitting out the 60 s.
                                    if (bytes.empty()) {
                                        state->splitter.finish(keep);
                                        state->ended = true;
                                    } else {
                                        state->splitter.push(bytes, keep);
                                    }
                                    state->changed.notify_all();
                                });
        return true;
    }

    // Waits for a line holding `text`; false (with the output so far) at the end of output or after the wait.
    bool waitForLine(std::string_view text, std::string* why) {
        // Call this only after launch has returned true, as the failure text uses task_. All lines
        // are kept, so one that arrived before this call is found as well.
        std::unique_lock g(state_->mutex);
        auto seen = [&] {
            for (const auto& line : state_->lines) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        };
        // The wait can also end because the output did, so seen() is asked once more. A program
        // that prints an error and exits gives ended = true and seen() = false, and the call fails
        // straight away with that output.
        if (state_->changed.wait_for(g, std::chrono::duration<double>(kWait), [&] { return seen() || state_->ended; }) &&
            seen()) {
            return true;
        }
        // The lock is still held here, so the handler cannot add to the list while it is being
        // copied.
        std::string output;
        for (const auto& line : state_->lines) output += line + "\n";
        *why = fmt::format("no line \"{}\" from {}; its output:\n{}", text, task_->launchPath().string(), output);
        return false;
    }

    // SIGTERM, a bounded wait, then SIGKILL.
    void stop() {
        // Makes a second call harmless: bareRelay stops openvpn itself, and the destructor then
        // calls this again.
        if (!task_) return;
        task_->terminate();
        if (!task_->waitUntilExit(kProcessWait)) {
            task_->sendSignal(SIGKILL);
            // This wait has no bound; it follows a SIGKILL, which a process cannot catch or
            // ignore.
            task_->waitUntilExit();
        }
        task_.reset();
    }

private:
    // What the output handler's queue and the waiting thread share. The mutex guards the other
    // members, and `changed` is notified after each chunk.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        platform::LineSplitter splitter;
        std::vector<std::string> lines;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::TaskPtr task_;
};

// ---- The inner part: PID 1's child ----

class Measurement {
public:
    explicit Measurement(fs::path root) : root_(std::move(root)), dir_(root_ / "inner") {}

    // The steps run in this order and stop at the first failure, whose text is in `why`. Rows
    // recorded before a later step fails have already been reported, though the exit status is
    // then 1.
    int run() {
        std::string why;
        if (!prepare(&why) || !connectRows(&why) || !proxyFlipRows(&why)) {
            std::fprintf(stderr, "connect_scenario: %s\n", why.c_str());
            setup_.stop(true);
            return 1;
        }
        setup_.stop();
        return 0;
    }

private:
    // Look at `error` before `ms`: when no callback came, ms is still 0 and is not a measurement.
    struct Flip {
        platform::ErrorPtr error;
        double ms = 0;
    };

    bool prepare(std::string* why) {
        twk::e2e::CoreSetup::registerDefaults();
        if (!setup_.start(TWK_CTL_PROGRAM, dir_, {twk::e2e::selfExecutable()}, why)) return false;
        if (!setup_.installAccount(root_ / "pki", why)) return false;
        twk::e2e::Outcome loaded;
        setup_.center().loadWithCB([&loaded](platform::ErrorPtr e) { loaded.finish(std::move(e)); });
        // The comma form used in these functions stores the message and yields false in a single
        // return statement.
        if (!loaded.wait(kWait)) return (*why = "no callback from loading the centre"), false;
        if (loaded.error) return (*why = "loading the centre: " + loaded.error->localizedDescription()), false;

        server_ = setup_.addOwnServer(std::string(twk::e2e::kServerAddress), "bench");
        if (server_ == nullptr) return (*why = "cannot make the server"), false;
        // The concrete type is needed for generateNativeConfStringForPlan and
        // numberOfConnectionPlans, which the bare runs and the relay check call.
        openvpn_ = std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(server_->serviceForType(TWKServiceTypeOpenVPN));
        http_ = server_->serviceForType(TWKServiceTypeHTTPProxy);
        // A null service must be stopped here, because flip(nullptr) means "go to direct": the
        // runs would otherwise time the wrong flip without any error.
        if (openvpn_ == nullptr || http_ == nullptr) return (*why = "the server lacks its OpenVPN or HTTP service"), false;

        bareDir_ = dir_ / "bare";
        std::error_code ec;
        // This folder holds the plan texts given to the bare openvpn. The explicit chmod sets 0700
        // whatever the umask was and also covers a folder that already existed.
        fs::create_directories(bareDir_, ec);
        if (ec || ::chmod(bareDir_.c_str(), 0700) != 0) return (*why = "cannot make " + bareDir_.string()), false;
        // The relay's root: stunnel writes into it after dropping to nobody.
        stunnelRoot_ = dir_ / "bare-stunnel";
        ::chmod(dir_.c_str(), 0711);
        return true;
    }

    // A flip through the centre, from the call to the callback; then (untimed) its "finish".
    Flip flip(const TWKProxyServicePtr& service) {
        // Empties the notifications of the previous flip first. An old "finish" would otherwise
        // satisfy the wait below, and oursConnect could read arrival times from the wrong run.
        setup_.progress().clear();
        twk::e2e::Outcome outcome;
        const auto start = Clock::now();
        setup_.center().switchToProxyService(service, [&outcome](platform::ErrorPtr e) { outcome.finish(std::move(e)); });
        Flip result;
        if (!outcome.wait(kWait)) {
            result.error = platform::makeError("connect_scenario", 1, std::string("no callback from the flip"));
            return result;
        }
        // The end time comes from the outcome and not from the clock after wait() returned, so the
        // time this thread takes to resume is not counted.
        result.ms = millisecondsBetween(start, outcome.finishedAt);
        result.error = outcome.error;
        // A flip that reported no progress has no "finish" to wait for; without the first test it
        // would run into the 60 s bound and be reported as failed.
        if (!setup_.progress().texts().empty() &&
            !dispatch::pumpMainUntil([this] { return setup_.progress().contains("finish"); }, kWait)) {
            result.error = platform::makeError("connect_scenario", 2, std::string("no \"finish\" after the flip"));
        }
        return result;
    }

    // Call it before the next flip, which clears the progress that the message describes.
    bool flipSucceeded(const Flip& f, const char* what, std::string* why) {
        if (!f.error) return true;
        *why = fmt::format("{}: {} {}", what, f.error->localizedDescription(), setup_.progress().describe());
        return false;
    }

    // Ours: the flip to the OpenVPN service; then, untimed, back to direct.
    bool oursConnect(std::vector<double>* ms, std::vector<double>* planMs, std::string* why) {
        const Flip f = flip(openvpn_);
        if (!flipSucceeded(f, "flip to the OpenVPN service", why)) return false;
        // Both arrival times have to be read now: the flip back to direct clears the progress
        // list.
        const auto start = setup_.progress().arrival("start-connect 0");
        const auto succeeded = setup_.progress().arrival("plan-succeed 0");
        const Flip back = flip(nullptr);
        if (!flipSucceeded(back, "flip back to direct", why)) return false;
        // The next run starts with no tunnel process of this one left, so neither side is timed
        // while an old openvpn or stunnel is still shutting down.
        waitForNoTunnelProcesses();
        // Null vectors mean that the values are not wanted. The warm-up passes null for both, and
        // the relay runs pass null for planMs, so missing plan notifications are an error only
        // where the plan time is recorded.
        if (ms != nullptr) ms->push_back(f.ms);
        if (planMs != nullptr) {
            if (!start || !succeeded) return (*why = "no start-connect or plan-succeed notification"), false;
            planMs->push_back(millisecondsBetween(*start, *succeeded));
        }
        return true;
    }

    // The text of plan 0 (for the relay plan, with its stunnel target), written 0400 into the 0700 folder.
    bool writePlan(fs::path* file, std::optional<std::string>* stunnelHost, int64_t* stunnelPort, std::string* why) {
        platform::ErrorPtr error;
        // The text comes from the same service that the centre flips to, and follows the stunnel
        // mode set in the defaults at this moment. Set the mode before calling.
        const std::optional<std::string> text = openvpn_->generateNativeConfStringForPlan(0, stunnelHost, stunnelPort, &error);
        if (!text) return (*why = "no plan text: " + (error ? error->localizedDescription() : std::string())), false;
        // Each plan file gets a new identifier, which launchOpenVPN later passes to openvpn. So
        // writePlan must come before launchOpenVPN in every run.
        uuid_ = platform::UUID::random().string();
        *file = bareDir_ / fmt::format("conf-{}.ovpn", uuid_);
        if (!platform::fs::writeFileAtomically(*file, *text, 0400, &error)) {
            return (*why = "cannot write " + file->string()), false;
        }
        return true;
    }

    // openvpn as the helper's runner starts it.
    bool launchOpenVPN(BareProcess& process, const fs::path& conf, std::string* why) {
        // Standard output is the piped stream because both callers look for the completion line
        // there. Script security 1 lets openvpn call built-in executables such as ip, but no
        // user-defined scripts.
        return process.launch(twk::e2e::kOpenVPNProgram,
                              {"--setenv-safe", "twkuuid", uuid_, "--config", conf.string(), "--script-security", "1"},
                              platform::Task::Stream::StandardOutput, why);
    }

    // Bare UDP: from the launch to "Initialization Sequence Completed".
    bool bareUDP(std::vector<double>* ms, std::string* why) {
        fs::path conf;
        std::optional<std::string> host;
        int64_t port = -1;
        if (!writePlan(&conf, &host, &port, why)) return false;
        // The result and the two times live outside the block so that they outlast the process.
        // Its destructor may take seconds to end openvpn, and that happens after `ready` has been
        // taken.
        bool ok;
        Clock::time_point start, ready;
        {
            BareProcess openvpn;
            start = Clock::now();
            ok = launchOpenVPN(openvpn, conf, why) && openvpn.waitForLine("Initialization Sequence Completed", why);
            ready = Clock::now();
        }
        // The configuration is removed only when the block has ended openvpn, so the file stays in
        // place for as long as the program runs.
        fs::remove(conf);
        waitForNoTunnelProcesses();
        // A failed run or a warm-up adds nothing, so the median is taken over completed runs
        // alone.
        if (ok && ms != nullptr) ms->push_back(millisecondsBetween(start, ready));
        return ok;
    }

    // Bare relay: the relay's stunnel configuration for the plan's target, stunnel until "Configuration
    // successful", then openvpn with the plan's text; from the stunnel launch to "Initialization Sequence
    // Completed".
    bool bareRelay(std::vector<double>* ms, std::string* why) {
        fs::path conf;
        std::optional<std::string> host;
        int64_t port = -1;
        if (!writePlan(&conf, &host, &port, why)) return false;
        // The port starts at -1 in this function, so a plan that fills in no stunnel target is
        // caught here, before anything is launched.
        if (!host || port < 0) return (*why = "the relay plan gave no stunnel target"), false;
        // The stunnel configuration is prepared before the clock starts, so the cost of running
        // this extra program is not part of the bare figure.
        const twk::e2e::RunResult prepared =
            twk::e2e::run({RELAY_CONF_PROGRAM, stunnelRoot_.string(), *host, std::to_string(port)});
        // The program's output, less its trailing newlines, becomes stunnel's single argument. A
        // newline left on the end would make it a different file name.
        std::string stunnelConf = prepared.output;
        while (!stunnelConf.empty() && stunnelConf.back() == '\n') stunnelConf.pop_back();
        if (prepared.status != 0 || stunnelConf.empty()) {
            return (*why = "relay_conf failed: " + prepared.output), false;
        }
        bool ok;
        Clock::time_point start, ready;
        {
            // Both live in one block, so a failure at any link of the chain below still ends
            // whichever of the two was started.
            BareProcess stunnel, openvpn;
            start = Clock::now();
            // The order matters: openvpn connects through stunnel, so it is launched only after
            // stunnel has reported its configuration as good. If a link fails, the rest is not run
            // and `why` keeps that link's message.
            ok = stunnel.launch(twk::e2e::kStunnelProgram, {stunnelConf}, platform::Task::Stream::StandardError, why) &&
                 stunnel.waitForLine("Configuration successful", why) && launchOpenVPN(openvpn, conf, why) &&
                 openvpn.waitForLine("Initialization Sequence Completed", why);
            ready = Clock::now();
            // openvpn goes first, while the stunnel that carries its connection is still up.
            // `ready` is already taken, so the stop costs the figure nothing.
            openvpn.stop();
        }
        fs::remove(conf);
        waitForNoTunnelProcesses();
        if (ok && ms != nullptr) ms->push_back(millisecondsBetween(start, ready));
        return ok;
    }

    // One untimed warm-up of each side, then the runs, alternating bare and ours.
    template <class Bare>
    bool alternate(std::vector<double>* ours, std::vector<double>* planMs, std::vector<double>* bare, Bare&& bareRun,
                   std::string* why) {
        // Null vectors make these two runs count for nothing; they take the first-time costs, such
        // as cold file caches, out of the samples.
        if (!oursConnect(nullptr, nullptr, why) || !bareRun(nullptr, why)) return false;
        const int runs = quick() ? 5 : 10;
        for (int i = 0; i < runs; ++i) {
            // Taking turns spreads a slow change in the machine's load over both sides, where two
            // separate blocks of runs would charge it to one of them.
            if (!bareRun(bare, why) || !oursConnect(ours, planMs, why)) return false;
        }
        return true;
    }

    // Records the UDP rows and then the relay row. Both sides of a pair follow the same stunnel
    // mode, because the bare run gets its text from the same service, so the mode is set once
    // before each alternate().
    bool connectRows(std::string* why) {
        platform::Defaults& d = platform::Defaults::standard();
        d.setInteger(kTWKPrefsConnMode, TWKConnModeVPN);

        // UDP: stunnel mode 0, plan 0 is UDP to the server's port 1194.
        d.setInteger(kTWKPrefsStunnelMode, TWKStunnelModeNever);
        std::vector<double> ours, plan, bare;
        if (!alternate(&ours, &plan, &bare, [this](std::vector<double>* ms, std::string* w) { return bareUDP(ms, w); },
                       why)) {
            *why = "UDP: " + *why;
            return false;
        }
        // Medians are compared, so a single slow connection among the 5 or 10 runs hardly moves
        // the ratio.
        twk::bench::recordRatio("connect_udp", twk::bench::median(ours), "bare_openvpn", twk::bench::median(bare), "ms");
        twk::bench::recordFigure("connect_udp_plan", twk::bench::median(plan), "ms");

        // Relay: stunnel mode 2, whose only plan is the relay plan.
        d.setInteger(kTWKPrefsStunnelMode, TWKStunnelModeOnly);
        // The bare side runs plan 0 and nothing else. With a second plan the centre's side could
        // be doing different work, so the row is refused.
        if (openvpn_->numberOfConnectionPlans() != 1) return (*why = "the relay mode has more than one plan"), false;
        // The vectors are used again, and UDP times left in them would be mixed into the relay
        // medians.
        ours.clear();
        bare.clear();
        if (!alternate(&ours, nullptr, &bare, [this](std::vector<double>* ms, std::string* w) { return bareRelay(ms, w); },
                       why)) {
            *why = "relay: " + *why;
            return false;
        }
        twk::bench::recordRatio("connect_stunnel", twk::bench::median(ours), "bare_stunnel_openvpn",
                                twk::bench::median(bare), "ms");
        d.setInteger(kTWKPrefsStunnelMode, TWKStunnelModeNever);
        return true;
    }

    // From direct to the HTTP proxy and back, each minus the delay it waits by design.
    bool proxyFlipRows(std::string* why) {
        platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeHTTPProxy);
        // The designed delays are read from the program's own constants, so the subtraction
        // follows when they change. With a delay of 0.5 s, for example, resync is 500 and a flip
        // of 512.5 ms counts as 12.5 ms of overhead.
        const double resync = platform::seconds(platform::dur::TWKCenterResyncDelay) * 1000.0;
        const double settle = platform::seconds(platform::dur::TWKCenterDirectSettle) * 1000.0;
        std::vector<double> toHTTP, toDirect;
        const int flips = quick() ? 5 : 50;
        // The bound is inclusive to make room for the warm-up: 50 flips mean 51 pairs with the
        // first dropped, and quick mode runs 6 pairs to keep 5.
        for (int i = 0; i <= flips; ++i) {  // the first pair warms up
            const Flip there = flip(http_);
            if (!flipSucceeded(there, "flip to the HTTP proxy", why)) return false;
            // Going back to direct gives the second figure and also restores the starting point,
            // so the next flip to the proxy is again a real change.
            const Flip back = flip(nullptr);
            if (!flipSucceeded(back, "flip back to direct", why)) return false;
            if (i == 0) continue;
            toHTTP.push_back(there.ms - resync);
            toDirect.push_back(back.ms - settle);
        }
        twk::bench::recordFigure("proxy_flip_overhead_http", twk::bench::median(toHTTP), "ms");
        twk::bench::recordFigure("proxy_flip_overhead_direct", twk::bench::median(toDirect), "ms");
        return true;
    }

    // root_ must stay declared before dir_: members are initialised in this order, and the
    // constructor builds dir_ from root_.
    const fs::path root_, dir_;
    fs::path bareDir_, stunnelRoot_;
    // Set by writePlan and read by launchOpenVPN; it belongs to the latest plan file.
    std::string uuid_;
    // Declared before the server and the services so that, with members destroyed in reverse
    // order, those pointers are released before the set-up goes.
    twk::e2e::CoreSetup setup_;
    TWKProxyServerPtr server_;
    std::shared_ptr<TWKProxyServiceOpenVPN> openvpn_;
    TWKProxyServicePtr http_;
};

// Runs inside the namespaces by way of innerMain; its return value is the status the outer part
// sees from runInner.
int measure() {
    platform::initProcess("com.dovrekzo.Tarnwick");
    const char* root = std::getenv(kRootVariable);
    if (root == nullptr) {
        std::fprintf(stderr, "connect_scenario: run through the outer part\n");
        return 1;
    }
    Measurement measurement{fs::path(root)};
    return measurement.run();
}

// ---- The outer part ----

int outerMain() {
    // A machine that cannot run the scenario gets skipped rows and exit status 0, so that it does
    // not count as a failure.
    if (std::string why = twk::e2e::skipReason(); !why.empty()) {
        skipAll(why);
        return 0;
    }
    if (std::string missing = twk::e2e::missingProgram({std::string(twk::e2e::kOpenVPNProgram),
                                                        std::string(twk::e2e::kStunnelProgram), kNft, "/usr/bin/unshare"});
        !missing.empty()) {
        skipAll(fmt::format("needs {}", missing));
        return 0;
    }
    platform::initProcess("com.dovrekzo.connect_scenario");
    for (const auto& name : twk::e2e::removeStaleNamespaces()) {
        std::fprintf(stderr, "removed stale namespace %s\n", name.c_str());
    }
    // Made before any namespace or rule set is created and compared after everything is torn down,
    // so that it brackets all the network changes of the run.
    const twk::e2e::HostStateGuard hostState;

    // This has to be a writable array: mkdtemp replaces the six X characters in place.
    char templ[] = "/tmp/twk-bench-connect-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // The folder comes from mkdtemp with mode 0700. The 0711 set next lets other users pass
    // through to paths they know, without listing it, which a server that drops its privileges
    // needs in order to reach its files.
    const fs::path root = templ;
    ::chmod(root.c_str(), 0711);
    ::setenv(kRootVariable, root.c_str(), 1);

    // Starts as a failure, so a set-up that breaks off needs no assignment of its own.
    int status = 1;
    {
        // The servers are built from the pair and the PKI, so these two are declared first and are
        // destroyed last.
        twk::e2e::NamespacePair pair;
        std::optional<twk::testpki::Pki> pki;
        std::unique_ptr<twk::e2e::OpenVPNServer> udp, tcp;
        std::unique_ptr<twk::e2e::StunnelServer> stunnel;
        std::string why;
        // Stops at the first failure with its reason in `why`. Whatever was made by then stays in
        // the outer variables, where the clean-up below finds it.
        auto prepare = [&]() -> bool {
            try {
                pki = twk::testpki::make(root / "pki");
            } catch (const std::exception& e) {
                return (why = e.what()), false;
            }
            if (!pair.setUp(&why, true)) return false;
            udp = std::make_unique<twk::e2e::OpenVPNServer>(pair, *pki, twk::e2e::OpenVPNServer::Proto::UDP,
                                                            root / "srv-udp.log");
            if (!udp->start(&why)) return false;
            tcp = std::make_unique<twk::e2e::OpenVPNServer>(pair, *pki, twk::e2e::OpenVPNServer::Proto::TCP,
                                                            root / "srv-tcp.log");
            if (!tcp->start(&why)) return false;
            stunnel = std::make_unique<twk::e2e::StunnelServer>(pair, *pki, root);
            if (!stunnel->start(&why)) return false;
            // The relay plan's port (12000-12999 on the server's address) to the stunnel server.
            const fs::path table = root / "relay.nft";
            // Doubled braces are fmt's way to write a single one. A connection to the server's
            // address on port 12345 is sent on to the stunnel server, while one to port 1194
            // matches no rule and goes to the OpenVPN server.
            const std::string text = fmt::format(
                "table ip {} {{ chain prerouting {{ type nat hook prerouting priority dstnat; "
                "ip daddr {} tcp dport 12000-12999 dnat to {}:{}; }}; }}\n",
                kRelayTable, twk::e2e::kServerAddress, twk::e2e::kStunnelServerAddress, twk::e2e::kStunnelServerPort);
            if (!platform::fs::writeFileAtomically(table, text, 0600)) return (why = "cannot write the nft table"), false;
            // inServer wraps the command so that nft loads the table in the server namespace;
            // loaded without it, the table would land in the host's rule set, which the guard
            // compares at the end.
            const twk::e2e::RunResult loaded = twk::e2e::run(pair.inServer({kNft, "-f", table.string()}));
            if (loaded.status != 0) return (why = "nft -f in the server namespace: " + loaded.output), false;
            return true;
        };
        if (!prepare()) {
            std::fprintf(stderr, "connect_scenario: set-up failed: %s\n", why.c_str());
        } else {
            std::vector<std::string> passed = twk::e2e::useApplicationFolders(root);
            // Both names have to be on the list: without the root, measure refuses to run, and
            // without the quick flag the inner part could use other run counts than the caller
            // asked for.
            passed.insert(passed.end(), {kRootVariable, "TWK_BENCH_QUICK"});
            // Writes out what is still buffered, so that it cannot turn up after the inner part's
            // output, or twice if the process is forked.
            std::fflush(stdout);
            status = twk::e2e::runInner(pair.client(), {}, twk::e2e::passedEnvironment(passed), &why);
            if (!why.empty()) std::fprintf(stderr, "connect_scenario: cannot run the inner part: %s\n", why.c_str());
            // The server logs lie under the root, which is removed further down, so this is the
            // last chance to show them.
            if (status != 0) {
                for (const char* name : {"srv-udp.log", "srv-tcp.log", "srv-stunnel.log"}) {
                    std::fprintf(stderr, "---- %s (last lines) ----\n%s", name, twk::e2e::tail(root / name, 40).c_str());
                }
            }
        }
        // Stops in the reverse order of starting. The tests are needed because a failed set-up may
        // have left some of the pointers null.
        if (stunnel) stunnel->stop();
        if (tcp) tcp->stop();
        if (udp) udp->stop();
        pair.tearDown();  // the NAT table goes with the server namespace
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    // Overrides even a good result: a run that altered the host's own network state counts as
    // failed.
    if (!hostState.unchanged()) {
        std::fprintf(stderr, "connect_scenario: the host's /etc/resolv.conf or nftables ruleset changed\n");
        status = 1;
    }
    return status;
}

}  // namespace

// One binary plays both parts, told apart by its first argument. With SIGPIPE ignored, a write to
// a closed pipe or socket returns an error instead of ending the process.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    twk::bench::printLinesAtOnce();
    if (argc >= 2 && std::string_view(argv[1]) == "--inner") return twk::e2e::innerMain(measure);
    return outerMain();
}
