// Reachability against the kernel's routing tables, in a private network namespace this program
// makes for itself. Exits 77 (skipped) when it may not make one.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/KEZReachability.hpp"
#include "echo_server.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/http.hpp"
#include "platform/notifications.hpp"
#include "platform/reachability.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "quarvel/QVReachability.hpp"
#include "tests/support/event_capture.hpp"

// Changes real links and routes with the ip program and checks which flags, callbacks and
// notifications follow. main moves the process into a network namespace of its own before the
// tests start, so the ip children inherit it and the host's routes stay untouched. The fixture
// builds one veth pair for the whole suite and restores links and routes after each test. The
// tests pump the main queue until a condition holds or a deadline passes, so they need no fixed
// sleeps.
int twk_test_main(int argc, char** argv);

namespace {

namespace reach = platform::reachability;

// Returns the first path that exists, or an empty string; main skips the run in that case, so the
// tests can rely on a program being there.
std::string ipProgram() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

// The forgiving variant for cleaning up: it returns the exit status without asserting, as a route
// to be removed may not exist. -1 stands for no start, no exit within 30 seconds, or no status.
int runIp(std::vector<std::string> args) {
    platform::TaskSpec spec;
    spec.executable = ipProgram();
    spec.arguments = std::move(args);
    spec.standardOutput = platform::Stdio::Null;
    spec.standardError = platform::Stdio::Null;
    auto task = platform::Task::launch(spec, nullptr);
    if (!task || !task->waitUntilExit(30.0)) return -1;
    return task->exitStatus().value_or(-1);
}

// Assertions here leave only this helper. The failure is recorded, but the calling test goes on
// with its next line.
void ip(std::vector<std::string> args) {
    platform::TaskSpec spec;
    spec.executable = ipProgram();
    spec.arguments = std::move(args);
    platform::ErrorPtr error;
    auto task = platform::Task::launch(spec, &error);
    ASSERT_TRUE(task) << "ip could not start";
    ASSERT_TRUE(task->waitUntilExit(30.0));
    ASSERT_EQ(task->exitStatus().value_or(-1), 0) << "ip " << fmt::format("{}", fmt::join(spec.arguments, " "));
}

class ReachabilityNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ip({"link", "set", "lo", "up"});
        ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        // A veth end has carrier only while its peer is up. Setting v1 down later therefore
        // imitates a pulled cable on v0, which itself stays up.
        ip({"link", "set", "v1", "up"});
        ip({"addr", "add", "192.0.2.2/24", "dev", "v0"});
        // Without nodad the address would stay tentative until duplicate address detection ends,
        // and could not be used right away.
        ip({"addr", "add", "2001:db8::2/64", "dev", "v0", "nodad"});
        ip({"link", "set", "v0", "up"});
    }
    void TearDown() override {
        // Back to the starting state: both ends up, no default or test routes.
        runIp({"link", "set", "v1", "up"});
        runIp({"link", "set", "v0", "up"});
        runIp({"-4", "route", "flush", "table", "main", "exact", "0.0.0.0/0"});
        runIp({"-6", "route", "flush", "table", "main", "exact", "::/0"});
        // AddressTargets ends with a blackhole route for this prefix, which would otherwise carry
        // over into the next test.
        runIp({"-4", "route", "flush", "table", "main", "exact", "198.51.100.0/24"});
    }
};

// Counts the watcher's notifications, in order.
struct Recorder {
    // The handlers keep a pointer to this object, so a Recorder has to stay where it was made.
    explicit Recorder(const QVReachability* watcher) {
        auto& center = platform::NotificationCenter::defaultCenter();
        for (std::string_view name : {QVReachabilityUpdatedNotification, QVReachabilityCBNotification}) {
            tokens.push_back(center.addObserver(std::string(name), watcher, nullptr,
                                                [this](const platform::Notification& n) { names.push_back(n.name); }));
        }
    }
    bool waitForCallbacks(size_t count) {
        // Counts only the callback notifications collected since names was last cleared, and gives
        // up after 20 seconds. The cast avoids comparing the signed result of std::count with an
        // unsigned number.
        return platform::dispatch::pumpMainUntil(
            [&] { return std::count(names.begin(), names.end(), std::string(QVReachabilityCBNotification)) >=
                         static_cast<long>(count); },
            20.0);
    }
    std::vector<platform::Token> tokens;
    std::vector<std::string> names;
};

TEST_F(ReachabilityNetns, WatcherFollowsTheDefaultRoute) {
    twk::test::EventCapture events;
    auto watcher = QVReachability::make();
    ASSERT_TRUE(watcher);
    EXPECT_FALSE(watcher->isReachable());
    Recorder rec(watcher.get());
    ASSERT_TRUE(rec.waitForCallbacks(1));  // the one right after attaching
    rec.names.clear();
    const std::string U(QVReachabilityUpdatedNotification), C(QVReachabilityCBNotification);

    ip({"route", "add", "default", "via", "192.0.2.1"});
    ASSERT_TRUE(rec.waitForCallbacks(1));
    // Compares the whole list: one change must give exactly one pair, with the update before the
    // callback.
    EXPECT_EQ(rec.names, (std::vector<std::string>{U, C}));
    EXPECT_TRUE(watcher->isReachable());
    bool logged = false;
    for (const auto& e : events.newEvents()) logged = logged || e->string() == "Reachability flags: reachable";
    EXPECT_TRUE(logged);

    // A route that changes nothing about the flags gives no callback; the next real change is the
    // next callback.
    rec.names.clear();
    ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.1"});
    ip({"link", "set", "v1", "down"});  // carrier lost: the default route turns linkdown
    ASSERT_TRUE(rec.waitForCallbacks(1));
    EXPECT_EQ(rec.names, (std::vector<std::string>{U, C}));
    EXPECT_FALSE(watcher->isReachable());

    rec.names.clear();
    ip({"link", "set", "v1", "up"});
    ASSERT_TRUE(rec.waitForCallbacks(1));
    EXPECT_TRUE(watcher->isReachable());

    rec.names.clear();
    ip({"route", "del", "default"});
    ASSERT_TRUE(rec.waitForCallbacks(1));
    EXPECT_FALSE(watcher->isReachable());

    rec.names.clear();
    // The IPv4 default route was deleted in the step before, so it is the IPv6 one alone that
    // makes the watcher reachable again.
    ip({"-6", "route", "add", "default", "via", "2001:db8::1"});
    ASSERT_TRUE(rec.waitForCallbacks(1));
    EXPECT_TRUE(watcher->isReachable());

    rec.names.clear();
    ip({"link", "set", "v0", "down"});
    ASSERT_TRUE(rec.waitForCallbacks(1));
    EXPECT_FALSE(watcher->isReachable());
}

TEST_F(ReachabilityNetns, AddressTargets) {
    auto target = reach::Target::withName("198.51.100.7");
    ASSERT_TRUE(target);
    auto local = reach::Target::withName("192.0.2.2");
    struct Step {
        std::vector<std::vector<std::string>> commands;
        uint32_t flags;
    };
    // The steps build on each other, as each command changes the routes the previous ones left. No
    // route gives 0, a route straight to the device adds the direct flag, one through a gateway
    // drops it, and a lost carrier gives 0. In the last step the link is up again, so the 0 comes
    // from the blackhole.
    const std::vector<Step> steps = {
        {{}, 0},
        {{{"route", "add", "198.51.100.0/24", "dev", "v0"}}, reach::kReachable | reach::kIsDirect},
        {{{"route", "replace", "198.51.100.0/24", "via", "192.0.2.1"}}, reach::kReachable},
        {{{"link", "set", "v1", "down"}}, 0},
        {{{"link", "set", "v1", "up"}, {"route", "replace", "blackhole", "198.51.100.0/24"}}, 0},
    };
    for (const Step& step : steps) {
        for (const auto& c : step.commands) ip(c);
        EXPECT_EQ(target->flags(), step.flags) << fmt::format("{}", step.commands.empty() ? "" : step.commands.back()[0]);
    }
    // The address belongs to v0 itself, so it counts as reachable and local although the other
    // prefix is now a blackhole.
    EXPECT_EQ(local->flags(), reach::kReachable | reach::kIsLocalAddress);
    EXPECT_FALSE(reach::Target::withName(""));
}

TEST_F(ReachabilityNetns, AttachedTargetCallsBackOnChangeOnly) {
    auto target = reach::Target::withName("198.51.100.7");
    std::vector<uint32_t> seen;
    target->setCallback([&](uint32_t f) { seen.push_back(f); });
    ASSERT_TRUE(target->setQueue(platform::dispatch::mainQueue()));
    // The first call comes from attaching alone, without a route change, and reports the current
    // state: 0, as there is no route yet.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return seen.size() == 1; }, 20.0));
    EXPECT_EQ(seen[0], 0u);
    ip({"route", "add", "198.51.100.0/24", "dev", "v0"});
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return seen.size() == 2; }, 20.0));
    EXPECT_EQ(seen[1], reach::kReachable | reach::kIsDirect);
    EXPECT_TRUE(target->setQueue(nullptr));
    ip({"route", "del", "198.51.100.0/24", "dev", "v0"});
    // flags still answers after detaching, and the 0 shows that the deletion took effect, so a
    // callback would have had its cause.
    EXPECT_EQ(target->flags(), 0u);
    // Runs what is still queued, so that a late callback would show up in the count below.
    platform::dispatch::drainMain();
    EXPECT_EQ(seen.size(), 2u);  // nothing after detaching
}

// Change notices of both address properties and the watcher's notification, counted. They come on
// other threads, so each one also wakes the test's main-queue pump.
struct WatcherCounts {
    explicit WatcherCounts(KEZReachability& watcher)
        : v4Token(watcher.addObserver("ipv4Address", platform::kvo::New, "", [this](const auto&) { count(v4); })),
          v6Token(watcher.addObserver("ipv6Address", platform::kvo::New, "", [this](const auto&) { count(v6); })),
          changedToken(platform::NotificationCenter::defaultCenter().addObserver(
              std::string(kKEZReachabilityChangedNotification), &watcher, nullptr,
              [this](const platform::Notification&) { count(changed); })) {}
    // The counter goes up before the empty block is queued, so the pump that this block wakes
    // already sees the new value.
    static void count(std::atomic<int>& counter) {
        ++counter;
        platform::dispatch::mainQueue()->async([] {});
    }
    // The counters are declared before the tokens: they are ready when the observers are
    // registered, and they outlive the tokens when the object is destroyed.
    std::atomic<int> v4{0};
    std::atomic<int> v6{0};
    std::atomic<int> changed{0};
    platform::Token v4Token;
    platform::Token v6Token;
    platform::Token changedToken;
};

// The public-address watcher follows the route to its host: the echo endpoints run inside the
// namespace on loopback, the watched host is a documentation address the test routes and unroutes.
TEST_F(ReachabilityNetns, PublicAddressWatcher) {
    using twk::test::EchoServer;
    // Loopback time-outs no loaded machine runs into; the 600 s re-check stays far beyond the test.
    platform::ScopedTimeScale timeScale(0.2);
    // Reports no proxy for any URL, so the requests go straight to the loopback servers whatever
    // the machine's settings are.
    platform::http::setSystemProxySource([](std::string_view) { return std::optional<std::string>(); });
    // These settings apply to the whole process. A destructor resets them even when an assertion
    // leaves the test early, and it runs after the watcher and servers declared below are gone.
    struct Restore {
        ~Restore() {
            auto& defaults = platform::Defaults::standard();
            defaults.removeObjectForKey(kKEZReachabilityHost);
            defaults.removeObjectForKey(kQVExternalIPCheckerEndpoints);
            platform::http::setSystemProxySource(nullptr);
        }
    } restore;
    std::unique_ptr<EchoServer> echo4 = EchoServer::start(EchoServer::Family::IPv4);
    ASSERT_TRUE(echo4);
    std::unique_ptr<EchoServer> echo6 = EchoServer::start(EchoServer::Family::IPv6);
    const std::string refused = fmt::format("http://127.0.0.1:{}", twk::test::refusedPort());
    if (!echo6) std::printf("no ::1 in this namespace: only the IPv4 address is checked\n");
    platform::Value bases = platform::Value::array();
    // The list has five entries either way: with ::1 it is echo6, echo4 and three refused
    // addresses; without it, a refused address takes the first place.
    for (const std::string& base :
         {echo6 ? echo6->baseURL() : refused, echo4->baseURL(), refused, refused, refused}) {
        bases.push_back(base);
    }
    auto& defaults = platform::Defaults::standard();
    defaults.setObject(kQVExternalIPCheckerEndpoints, bases);
    defaults.setObject(kKEZReachabilityHost, "198.51.100.7");
    // The servers are reached over loopback, so the loopback addresses are what the watcher should
    // find. Without ::1 the expected IPv6 address is empty, and bothSet then asks for exactly
    // that.
    const std::optional<QVIPAddress> v4 = QVIPAddress::addressWithString("127.0.0.1");
    const std::optional<QVIPAddress> v6 = echo6 ? QVIPAddress::addressWithString("::1") : std::nullopt;
    const int keys = echo6 ? 2 : 1;

    std::shared_ptr<KEZReachability> watcher = KEZReachability::make();
    ASSERT_TRUE(watcher);
    // Registered before monitoring starts, so that no change goes uncounted.
    WatcherCounts counts(*watcher);
    auto bothSet = [&] { return watcher->ipv4Address() == v4 && watcher->ipv6Address() == v6; };

    // 1. Start.
    EXPECT_TRUE(watcher->startMonitoring());
    EXPECT_TRUE(watcher->monitoring());
    EXPECT_FALSE(watcher->startMonitoring());

    // 2. The first re-check sets the addresses with one wave of requests.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil(bothSet, 30.0));
    // Exactly one request shows that the start caused a single check and not several overlapping
    // ones.
    EXPECT_EQ(echo4->requests().size(), 1u);
    if (echo6) {
        EXPECT_EQ(echo6->requests().size(), 1u);
    }
    EXPECT_EQ(counts.changed.load(), 0) << "the first report is no change";

    // 3. A route to the host: one notification, both addresses cleared, then checked again.
    counts.v4 = 0;
    counts.v6 = 0;
    ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.1"});
    // bothSet alone would not do, since the addresses are the same before and after. The two
    // stores per address, one for clearing and one for the new result, show that the check really
    // ran again.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil(
        [&] {
            return counts.changed.load() == 1 && counts.v4.load() == 2 && (!echo6 || counts.v6.load() == 2) &&
                   bothSet();
        },
        30.0));
    if (echo6) {
        EXPECT_EQ(counts.v6.load(), 2);
    }
    // The server's total since the start: one request from the first check and one from this one.
    EXPECT_EQ(echo4->requests().size(), 2u);

    // 4. The route goes: cleared with the notification; networkReachable follows the route.
    counts.v4 = 0;
    counts.v6 = 0;
    ip({"route", "del", "198.51.100.0/24", "via", "192.0.2.1"});
    // changed was not reset and reaches 2, one for each route change. The address counters were,
    // and reach only 1: the value is cleared, and no new result follows while the host has no
    // route.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil(
        [&] { return counts.changed.load() == 2 && counts.v4.load() == 1 && (!echo6 || counts.v6.load() == 1); },
        30.0));
    EXPECT_EQ(counts.v4.load(), 1);
    if (echo6) {
        EXPECT_EQ(counts.v6.load(), 1);
    }
    EXPECT_FALSE(watcher->ipv4Address());
    EXPECT_FALSE(watcher->ipv6Address());
    EXPECT_FALSE(watcher->networkReachable());
    ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.1"});
    // Asked right after the command, without pumping, so the property has to reflect the route as
    // it is now and not the last notification.
    EXPECT_TRUE(watcher->networkReachable());
    ASSERT_TRUE(platform::dispatch::pumpMainUntil(bothSet, 30.0)) << "checked again once reachable";

    // 5. Stop: cleared, and later route changes post nothing.
    counts.v4 = 0;
    counts.v6 = 0;
    // Read here and not written as a fixed number, because the route added above may have raised
    // it as well.
    const int changedAtStop = counts.changed.load();
    EXPECT_TRUE(watcher->stopMonitoring());
    EXPECT_FALSE(watcher->monitoring());
    EXPECT_FALSE(watcher->ipv4Address());
    EXPECT_FALSE(watcher->ipv6Address());
    // Observers run just after a value is stored, so the last store before the stop may be counted here too.
    EXPECT_GE(counts.v4.load() + counts.v6.load(), keys);
    // With both families keys is 2 and the total must lie between 2 and 4; with IPv4 alone it lies
    // between 1 and 2.
    EXPECT_LE(counts.v4.load() + counts.v6.load(), 2 * keys);

    // A second target on the same host shows when the change has been seen.
    auto witness = platform::reachability::Target::withName("198.51.100.7");
    ASSERT_TRUE(witness);
    std::vector<uint32_t> seen;
    witness->setCallback([&](uint32_t flags) { seen.push_back(flags); });
    ASSERT_TRUE(witness->setQueue(platform::dispatch::mainQueue()));
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return seen.size() == 1; }, 30.0));
    // The route goes through a gateway, so the direct flag is not set.
    EXPECT_EQ(seen[0], platform::reachability::kReachable);
    ip({"route", "del", "198.51.100.0/24", "via", "192.0.2.1"});
    // Once the witness has reported the removal, the stopped watcher has had its chance to react
    // too. Without this the comparison below could pass merely because it came too early.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return seen.size() == 2; }, 30.0));
    // The callback refers to the local seen, so the witness is detached before the test ends.
    EXPECT_TRUE(witness->setQueue(nullptr));
    platform::dispatch::drainMain();
    EXPECT_EQ(counts.changed.load(), changedAtStop);
    // Stopping does not cancel a check already on its way, so its result may still store each address once;
    // nothing more may follow.
    EXPECT_GE(counts.v4.load() + counts.v6.load(), keys);
    EXPECT_LE(counts.v4.load() + counts.v6.load(), 2 * keys);
    EXPECT_FALSE(watcher->stopMonitoring());
}

}  // namespace

int main(int argc, char** argv) {
    // unshare moves only the calling thread; threads and processes started later inherit the
    // namespace. It therefore has to come before the test runner and the first ip command.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "skipped: unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
        return 77;
    }
    if (ipProgram().empty()) {
        std::fprintf(stderr, "skipped: no ip program\n");
        return 77;
    }
    return twk_test_main(argc, argv);
}
