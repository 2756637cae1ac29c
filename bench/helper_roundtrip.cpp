// The helper's command server over a real Unix-domain socket: "get-version" and "get-status" round
// trips from one client to an in-process server with a small store in a temporary root, and the same
// round trip against a raw socket ping-pong and a D-Bus method call.
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.hpp"

#include "crossproject_shared/TWKCtl.h"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/task.hpp"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Wire.h"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "tarnwick-ctl/TWKCtlHelperSide.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"

namespace {

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;

// Sees no process; the benchmark never stops any.
class NoProcesses : public KEZDOpenVPN::ProcessTable {
public:
    std::vector<QVRunningProcess> runningProcesses() override { return {}; }
    bool signalProcess(const QVRunningProcess&, int) override { return false; }
};

fs::path makeRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/helper-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return fs::canonical(templ);
}

platform::paths::Roots rootsAt(const fs::path& root) {
    platform::paths::Roots roots = platform::paths::currentRoots();
    roots.systemRoot = root;
    return roots;
}

// The server with its store and runner, and one connected client.
class Fixture {
public:
    Fixture() : root_(makeRoot()), scope_(rootsAt(root_)) {
        if (!platform::fs::createDirectories(root_ / "run", 0755) ||
            !platform::fs::createDirectories(root_ / "var/lib/tarnwick", 0755) ||
            !platform::fs::createDirectories(root_ / "etc/tarnwick", 0755)) {
            std::abort();
        }
        const fs::path policyFile = root_ / "etc/tarnwick/tarnwick-ctl.json";
        const Value policy = {{"clients",
                               {{"uids", Value::array({::getuid()})},
                                {"groups", Value::array()},
                                {"executables", Value::array({fs::canonical("/proc/self/exe").string()})}}}};
        const fs::path store = root_ / "var/lib/tarnwick/network-preferences.json";
        const Value tree = {
            {"CurrentSet", "/Sets/SET1"},
            {"Sets",
             {{"SET1",
               {{"UserDefinedName", "Automatic"},
                {"Network", {{"Global", {{"IPv4", {{"ServiceOrder", {"SVC1"}}}}}}}}}}}},
            {"NetworkServices", {{"SVC1", {{"Interface", {{"DeviceName", "eth0"}, {"Type", "Ethernet"}}}}}}}};
        if (!platform::fs::writeFileAtomically(policyFile, platform::json::dump(policy), 0644) ||
            !platform::fs::writeJSONAtomically(store, tree, 0644)) {
            std::abort();
        }

        server_ = std::make_shared<TWKCtlHelperSide>(platform::codesign::Policy::load(policyFile));
        TWKCtlNetworkPrefs::Config prefs;
        prefs.storePath = store;
        prefs.applier = std::make_shared<platform::scprefs::RecordingApplier>();
        prefs.seeding = false;
        prefs.defaultsFile = root_ / "var/lib/tarnwick/com.dovrekzo.tarnwick-ctl.json";
        server_->setNetworkPrefs(std::make_shared<TWKCtlNetworkPrefs>(std::move(prefs)));
        KEZDOpenVPN::Config runner;
        runner.policy = [server = server_.get()]() -> const platform::codesign::Policy& { return server->policy(); };
        runner.appBundlePath = [] { return std::optional<std::string>(); };
        runner.now = [] { return 0.0; };
        runner.processTable = std::make_shared<NoProcesses>();
        server_->setOpenVPN(std::make_shared<KEZDOpenVPN>(std::move(runner)));

        listener_ = platform::xpc::Connection::createWithSocketPath(
            root_ / "run/tarnwick-ctl.sock", platform::dispatch::serialQueue("bench.helper.listener"),
            platform::xpc::Connection::kListener);
        if (listener_ == nullptr || !server_->attachService(listener_)) std::abort();
        client_ = platform::xpc::Connection::createWithSocketPath(
            root_ / "run/tarnwick-ctl.sock", platform::dispatch::serialQueue("bench.helper.client"), 0);
        client_->setEventHandler([](const platform::xpc::Event&) {});
        client_->resume();
    }

    ~Fixture() {
        client_->cancel();
        server_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // One request and its reply, waited for on this thread without the reply queue; false on an error
    // or no reply.
    bool roundTripSync(std::string_view command) {
        std::optional<TWKCtl::Result> result = ctl_.sendCommandSync(command, nullptr, client_, 30);
        return result && result->first == nullptr && result->second.has_value();
    }

    // As the engine's flip steps wait: on this thread, woken by the reader, with a callback kept for a
    // reply that would come after the wait.
    bool roundTripWait(std::string_view command) {
        std::optional<TWKCtl::Result> result =
            ctl_.sendCommandSync(command, nullptr, client_, 30, [](ErrorPtr, std::optional<Value>) {});
        return result && result->first == nullptr && result->second.has_value();
    }

    // The same as the application sends it: through a reply callback on "TWKCtl_q" that signals this
    // thread.
    bool roundTrip(std::string_view command) {
        struct Box {
            std::mutex mutex;
            bool ok = false;
            platform::dispatch::Semaphore done;
        };
        auto box = std::make_shared<Box>();
        ctl_.sendCommand(command, nullptr, client_, [box](ErrorPtr error, std::optional<Value> reply) {
            {
                std::lock_guard guard(box->mutex);
                box->ok = error == nullptr && reply.has_value();
            }
            box->done.signal();
        });
        if (!box->done.waitFor(30)) return false;
        std::lock_guard guard(box->mutex);
        return box->ok;
    }

private:
    fs::path root_;
    platform::paths::ScopedRoots scope_;
    std::shared_ptr<TWKCtlHelperSide> server_;
    platform::xpc::ConnectionPtr listener_;
    platform::xpc::ConnectionPtr client_;
    TWKCtl ctl_;
};

void roundTrips(benchmark::State& state, std::string_view command) {
    Fixture fixture;
    if (!fixture.roundTrip(command)) {
        state.SkipWithError("the first round trip failed");
        return;
    }
    for (auto _ : state) {
        if (!fixture.roundTrip(command)) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HelperGetVersion(benchmark::State& state) { roundTrips(state, "get-version"); }
void BM_HelperGetStatus(benchmark::State& state) { roundTrips(state, "get-status"); }

BENCHMARK(BM_HelperGetVersion)->UseRealTime();
BENCHMARK(BM_HelperGetStatus)->UseRealTime();

// ---- The helper round trip against its references ----

constexpr int kWarmUpCalls = 1000;

int timedCalls() { return twk::bench::quick() ? 2000 : 10000; }

struct CallTimes {
    std::vector<double> us;   // per call
    double switches = 0;      // context switches of the whole process per timed call
    std::string failure;      // set when a call failed
};

// Voluntary and involuntary context switches of every thread of this process so far.
long processContextSwitches() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// kWarmUpCalls untimed calls, then the timed ones, each timed on its own.
CallTimes timeCalls(const std::function<bool()>& call) {
    CallTimes times;
    for (int i = 0; i < kWarmUpCalls; ++i) {
        if (!call()) return {{}, 0, "a warm-up call failed"};
    }
    const int n = timedCalls();
    times.us.reserve(static_cast<size_t>(n));
    const long switchesBefore = processContextSwitches();
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = call();
        times.us.push_back(twk::bench::microsecondsSince(start));
        if (!ok) return {{}, 0, "a timed call failed"};
    }
    times.switches = static_cast<double>(processContextSwitches() - switchesBefore) / n;
    return times;
}

// Two kinds of call taken in turns of kTurnCalls, each call timed on its own, so that a loaded machine
// weighs on both alike; context switches are counted per turn (a thread that goes to sleep after a
// call counts in the next one, which only matters where turns change).
constexpr int kTurnCalls = 500;

std::pair<CallTimes, CallTimes> timeCallsInTurn(const std::function<bool()>& first,
                                                const std::function<bool()>& second) {
    std::pair<CallTimes, CallTimes> times;
    for (int i = 0; i < kWarmUpCalls; ++i) {
        if (!first() || !second()) {
            times.first.failure = "a warm-up call failed";
            return times;
        }
    }
    const int turns = std::max(1, timedCalls() / kTurnCalls);
    long switches[2] = {0, 0};
    for (int turn = 0; turn < 2 * turns; ++turn) {
        const int which = turn % 2;
        CallTimes& side = which == 0 ? times.first : times.second;
        const std::function<bool()>& call = which == 0 ? first : second;
        const long before = processContextSwitches();
        for (int i = 0; i < kTurnCalls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const bool ok = call();
            side.us.push_back(twk::bench::microsecondsSince(start));
            if (!ok) {
                side.failure = "a timed call failed";
                return times;
            }
        }
        switches[which] += processContextSwitches() - before;
    }
    times.first.switches = static_cast<double>(switches[0]) / (turns * kTurnCalls);
    times.second.switches = static_cast<double>(switches[1]) / (turns * kTurnCalls);
    return times;
}

// The two frames of a "get-version" exchange as the client and the command server write them, with
// an id as the timed calls have after the warm-up (two bytes of CBOR): 45 and 77 bytes.
constexpr uint64_t kFrameId = kWarmUpCalls;

std::string versionRequestFrame() {
    platform::xpc::wire::Envelope envelope;
    envelope.kind = platform::xpc::wire::Kind::Request;
    envelope.id = kFrameId;
    envelope.msg["command"] = {platform::xpc::ValueType::String, "get-version"};
    return platform::xpc::wire::encodeFrame(envelope);
}

std::string versionReplyFrame() {
    platform::xpc::wire::Envelope envelope;
    envelope.kind = platform::xpc::wire::Kind::Reply;
    envelope.id = kFrameId;
    envelope.re = kFrameId;
    envelope.msg["command-og"] = {platform::xpc::ValueType::String, "get-version"};
    envelope.msg["reply"] = {platform::xpc::ValueType::Data, R"({"version":6967})"};
    return platform::xpc::wire::encodeFrame(envelope);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool readExactly(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One frame: the 4-byte length, then the payload, as a frame reader takes it.
bool readFrame(int fd, std::string& payload) {
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
    const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                            uint32_t{header[3]};
    if (length == 0 || length > platform::xpc::wire::kMaxPayloadLength) return false;
    payload.resize(length);
    return readExactly(fd, payload.data(), length);
}

// A stream socket bound to a path, one accepted connection, a server thread answering each request
// frame with the reply frame.
class RawPingPong {
public:
    explicit RawPingPong(const fs::path& socketPath) : request_(versionRequestFrame()), reply_(versionReplyFrame()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.native().size() >= sizeof address.sun_path) return;
        std::strcpy(address.sun_path, socketPath.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0) {
            return;
        }
        server_ = std::thread([this] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string payload;
            while (readFrame(fd, payload) && writeAll(fd, reply_)) {
            }
            ::close(fd);
        });
        client_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client_ >= 0 && ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client_);
            client_ = -1;
        }
    }
    ~RawPingPong() {
        if (client_ >= 0) ::close(client_);  // the server's read ends
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    RawPingPong(const RawPingPong&) = delete;
    RawPingPong& operator=(const RawPingPong&) = delete;

    bool ready() const { return client_ >= 0; }
    size_t requestSize() const { return request_.size(); }
    size_t replySize() const { return reply_.size(); }

    bool roundTrip() {
        return writeAll(client_, request_) && readFrame(client_, payload_) &&
               payload_.size() + platform::xpc::wire::kFrameHeaderLength == reply_.size();
    }

private:
    const std::string request_, reply_;
    int listener_ = -1;
    int client_ = -1;
    std::thread server_;
    std::string payload_;
};

// A private D-Bus daemon on a socket in the scratch folder; never the user's own session bus.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& folder) {
        constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
        if (::access(kDaemon, X_OK) != 0) {
            why_ = "needs /usr/bin/dbus-daemon";
            return;
        }
        platform::TaskSpec spec;
        spec.executable = kDaemon;
        spec.arguments = {"--session", "--nofork", "--address=unix:path=" + (folder / "bus").string(),
                          "--print-address=1"};
        spec.standardOutput = platform::Stdio::Pipe;
        platform::ErrorPtr error;
        task_ = platform::Task::launch(std::move(spec), &error);
        if (!task_) {
            why_ = "cannot start dbus-daemon";
            return;
        }
        auto state = state_;
        task_->setOutputHandler(platform::Task::Stream::StandardOutput,
                                platform::dispatch::serialQueue("bench.dbus.output"),
                                [state](std::span<const uint8_t> bytes) {
                                    std::lock_guard guard(state->mutex);
                                    if (bytes.empty()) state->ended = true;
                                    state->text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                                    state->changed.notify_all();
                                });
        std::unique_lock guard(state_->mutex);
        if (!state_->changed.wait_for(guard, std::chrono::seconds(5), [&] {
                return state_->ended || state_->text.find('\n') != std::string::npos;
            }) ||
            state_->text.find('\n') == std::string::npos) {
            why_ = "dbus-daemon did not start within 5 s";
            return;
        }
        address_ = state_->text.substr(0, state_->text.find('\n'));
    }
    ~PrivateBus() {
        if (task_ && task_->isRunning()) {
            task_->terminate();
            if (!task_->waitUntilExit(5)) {
                task_->sendSignal(SIGKILL);
                task_->waitUntilExit(5);
            }
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty with why() when the daemon did not start.
    const std::string& address() const { return address_; }
    const std::string& why() const { return why_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string text;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::TaskPtr task_;
    std::string address_, why_;
};

// An echo object on one connection (its own event-loop thread) and a synchronous caller on another.
class DBusEcho {
public:
    static constexpr const char* kPath = "/com/dovrekzo/BenchEcho";
    static constexpr const char* kInterface = "com.dovrekzo.BenchEcho";

    explicit DBusEcho(const std::string& address) {
        server_ = sdbus::createSessionBusConnectionWithAddress(address);
        object_ = sdbus::createObject(*server_, kPath);
        object_->registerMethod("Call").onInterface(kInterface).implementedAs([](const std::string& command) {
            return command == "get-version" ? std::string(R"({"version":6967})") : std::string();
        });
        object_->finishRegistration();
        server_->enterEventLoopAsync();
        client_ = sdbus::createSessionBusConnectionWithAddress(address);
        proxy_ = sdbus::createProxy(*client_, server_->getUniqueName(), kPath);
    }
    ~DBusEcho() {
        proxy_.reset();
        server_->leaveEventLoop();
        object_.reset();
    }

    bool roundTrip() {
        std::string reply;
        proxy_->callMethod("Call").onInterface(kInterface).withArguments(std::string("get-version")).storeResultsTo(reply);
        return reply == R"({"version":6967})";
    }

private:
    std::unique_ptr<sdbus::IConnection> server_, client_;
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// Ours (the in-process command server through TWKCtl), a raw socket ping-pong with the same two frames,
// and a D-Bus method call on a private bus, each timed on its own.
void BM_HelperRoundTripRatios(benchmark::State& state) {
    twk::bench::ScratchFolder scratch;
    if (scratch.path().empty()) {
        state.SkipWithError("cannot create a scratch folder");
        return;
    }
    CallTimes ours, sync, syncAgain, wait, raw, dbus;
    std::string dbusSkipped;
    for (auto _ : state) {
        {
            Fixture fixture;
            std::tie(ours, sync) = timeCallsInTurn([&] { return fixture.roundTrip("get-version"); },
                                                   [&] { return fixture.roundTripSync("get-version"); });
            std::tie(syncAgain, wait) = timeCallsInTurn([&] { return fixture.roundTripSync("get-version"); },
                                                        [&] { return fixture.roundTripWait("get-version"); });
        }
        {
            RawPingPong pingPong(scratch.path() / "raw.sock");
            if (!pingPong.ready()) {
                state.SkipWithError("cannot set up the raw socket pair");
                return;
            }
            state.counters["request_bytes"] = static_cast<double>(pingPong.requestSize());
            state.counters["reply_bytes"] = static_cast<double>(pingPong.replySize());
            raw = timeCalls([&] { return pingPong.roundTrip(); });
        }
        {
            PrivateBus bus(scratch.path());
            if (bus.address().empty()) {
                dbusSkipped = bus.why();
            } else {
                try {
                    DBusEcho echo(bus.address());
                    dbus = timeCalls([&] { return echo.roundTrip(); });
                } catch (const sdbus::Error& e) {
                    dbusSkipped = fmt::format("D-Bus call failed: {}", e.getMessage());
                }
            }
        }
    }
    for (const CallTimes* side : {&ours, &sync, &syncAgain, &wait, &raw, &dbus}) {
        if (!side->failure.empty()) {
            state.SkipWithError(side->failure.c_str());
            return;
        }
    }
    using twk::bench::median;
    using twk::bench::percentile;
    const double helper = median(ours.us);
    twk::bench::recordRatio("helper_rtt", helper, "raw_socket", median(raw.us), "us");
    if (dbusSkipped.empty() && !dbus.us.empty()) {
        twk::bench::recordRatio("dbus_rtt", median(dbus.us), "helper_rtt", helper, "us");
    } else {
        twk::bench::recordSkipped("dbus_rtt/helper_rtt", dbusSkipped.empty() ? "no D-Bus figure" : dbusSkipped);
    }
    twk::bench::recordFigure("helper_rtt_p99", percentile(ours.us, 99), "us");
    twk::bench::recordFigure("raw_socket_p99", percentile(raw.us, 99), "us");
    twk::bench::recordFigure("helper_rtt_sync", median(sync.us), "us");
    // The engine's flip steps: the wait above with a callback kept for a late reply, taken in turns with
    // the plain wait (helper_rtt_sync_paired).
    twk::bench::recordFigure("helper_rtt_wait", median(wait.us), "us");
    twk::bench::recordFigure("helper_rtt_sync_paired", median(syncAgain.us), "us");
    // Context switches per round trip, every thread of the process counted (both ends live here).
    twk::bench::recordFigure("helper_rtt_switches", ours.switches, "count");
    twk::bench::recordFigure("helper_rtt_sync_switches", sync.switches, "count");
    twk::bench::recordFigure("helper_rtt_wait_switches", wait.switches, "count");
    twk::bench::recordFigure("raw_socket_switches", raw.switches, "count");
    if (!dbus.us.empty()) twk::bench::recordFigure("dbus_rtt_switches", dbus.switches, "count");
    if (!dbus.us.empty()) twk::bench::recordFigure("dbus_rtt_p99", percentile(dbus.us, 99), "us");
    state.counters["helper_us"] = helper;
    state.counters["raw_us"] = median(raw.us);
    state.counters["dbus_us"] = median(dbus.us);
}
BENCHMARK(BM_HelperRoundTripRatios)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
