// The helper's command server over a real Unix-domain socket: "get-version" and "get-status" round
// trips from one client to an in-process server with a small store in a temporary root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crossproject_shared/TWKCtl.h"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/xpc/Connection.h"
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

    // One request and its reply; false on an error or no reply.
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

}  // namespace
