// Public-IP reachability: checks with retries and progress against echo endpoints on loopback, the
// properties and their notices, no leftovers per try, concurrent checks, and the interface address lists.
#include "core/KEZReachability.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "checker_fetch.hpp"
#include "console_capture.hpp"
#include "echo_server.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/notifications.hpp"
#include "platform/reachability.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "program_run.hpp"

namespace {

using twk::test::CompletionCounter;
using twk::test::EchoGatePtr;
using twk::test::EchoServer;
using twk::test::EchoStep;
using twk::test::kEchoTargetPlainIP;

// Upper bound given to the waits below. It is a limit and not a pause, so a passing test goes on
// as soon as its condition holds.
constexpr double kWait = 10;
// Event level of the retry warnings. The error events looked for further down are compared with 8.
constexpr int32_t kWarning = 4;

// The parse result is dereferenced unchecked, so the text must be a valid address. Bad input
// belongs in a test that calls addressWithString itself.
QVIPAddress ip(const char* text) { return *QVIPAddress::addressWithString(text); }

std::string refusedBase() { return fmt::format("http://127.0.0.1:{}", twk::test::refusedPort()); }

// The position in the list matters to the callers: the first base is scripted as the IPv6 primary,
// the second as the IPv4 primary, and the remaining three are backups. The list goes into the
// standard defaults, which outlive the test body, so TearDown removes it again.
void setEndpoints(const QVExternalIPCheckerEndpoints& bases) {
    platform::Value array = platform::Value::array();
    for (const std::string& base : bases) array.push_back(base);
    platform::Defaults::standard().setObject(kQVExternalIPCheckerEndpoints, array);
}

// Everything one check reported, in order: progress texts and "result".
class CheckLog {
public:
    ::KEZReachability::ProgressCB progress() {
        // The callback keeps a plain pointer to this log, so the log must stay alive and in place
        // until the check has reported its result.
        return [this](const std::string& text) {
            std::lock_guard guard(mutex_);
            // The moments of the first two failed tries are kept because CheckTable measures the
            // pause before the next request from them.
            if (text == "fail-both:1") failBoth1_ = std::chrono::steady_clock::now();
            if (text == "fail-both:2") failBoth2_ = std::chrono::steady_clock::now();
            entries_.push_back(text);
            EXPECT_FALSE(platform::dispatch::isMainThread());
        };
    }
    ::KEZReachability::ResultCB result() {
        // Holds the log's address just as progress() does. The error is reduced to its code, with
        // 0 for no error, so a case can state it as a plain number.
        return [this](platform::ErrorPtr error, std::optional<QVIPAddress> v4, std::optional<QVIPAddress> v6) {
            std::lock_guard guard(mutex_);
            entries_.push_back("result");
            error_ = error ? error->code : 0;
            v4_ = v4;
            v6_ = v6;
            // Counted and not merely flagged, so that a result delivered twice shows up as 2.
            ++results_;
            EXPECT_FALSE(platform::dispatch::isMainThread());
            platform::dispatch::mainQueue()->async([] {});  // wakes the test's pump
        };
    }
    // Callbacks write on other threads while the test reads on its own, hence the lock here and in
    // the accessors below, which return copies.
    size_t results() const {
        std::lock_guard guard(mutex_);
        return results_;
    }
    // The result wakes the main queue; a retry runs there.
    bool pumpUntilResult() {
        // Returns false when the limit passes without a result. The main queue has to be pumped
        // and not just waited for, since a check with retries would otherwise stop after its first
        // failed try.
        return platform::dispatch::pumpMainUntil([this] { return results() > 0; }, kWait);
    }
    std::vector<std::string> entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }
    int64_t error() const {
        std::lock_guard guard(mutex_);
        return error_;
    }
    std::optional<QVIPAddress> v4() const {
        std::lock_guard guard(mutex_);
        return v4_;
    }
    std::optional<QVIPAddress> v6() const {
        std::lock_guard guard(mutex_);
        return v6_;
    }
    // Any n other than 1 gives the second time stamp. A try that never reported leaves the clock's
    // default time point, so ask only after the matching progress text has been seen.
    std::chrono::steady_clock::time_point failBoth(int n) const {
        std::lock_guard guard(mutex_);
        return n == 1 ? failBoth1_ : failBoth2_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    size_t results_ = 0;
    // -1 means that no result has come yet, which keeps that state apart from 0, a result without
    // error.
    int64_t error_ = -1;
    std::optional<QVIPAddress> v4_;
    std::optional<QVIPAddress> v6_;
    std::chrono::steady_clock::time_point failBoth1_;
    std::chrono::steady_clock::time_point failBoth2_;
};

// Counts the change notices of both address properties.
class Notices {
public:
    // Both handlers capture this, so the object must stay where it was built. The counters are
    // declared before the tokens and therefore exist before the first observer is added, and they
    // are destroyed after the tokens.
    explicit Notices(::KEZReachability& reachability)
        : v4Token_(reachability.addObserver("ipv4Address", platform::kvo::New, "", [this](const auto&) { ++v4_; })),
          v6Token_(reachability.addObserver("ipv6Address", platform::kvo::New, "", [this](const auto&) { ++v6_; })) {}
    int v4() const { return v4_.load(); }
    int v6() const { return v6_.load(); }
    // The two counters are cleared one after the other, not as one step, so call this while no
    // notice can be on its way.
    void reset() {
        v4_ = 0;
        v6_ = 0;
    }

private:
    std::atomic<int> v4_{0};
    std::atomic<int> v6_{0};
    platform::Token v4Token_;
    platform::Token v6Token_;
};

// Inside this namespace the fixture hides the class under test, which has the same name. That is
// why the tests write ::KEZReachability whenever they mean the real one.
class KEZReachability : public ::testing::Test {
protected:
    // No system proxy, whatever the environment says.
    void SetUp() override {
        platform::http::setSystemProxySource([](std::string_view) { return std::optional<std::string>(); });
    }
    // Undoes the process-wide settings so that the next test starts without them. Draining here,
    // while the fixture's members still exist, lets blocks left on the main queue run before
    // anything they refer to is gone.
    void TearDown() override {
        platform::http::setSystemProxySource(nullptr);
        platform::Defaults::standard().removeObjectForKey(kQVExternalIPCheckerEndpoints);
        platform::dispatch::drainMain();
    }

    // Real checkers; each one made is remembered weakly.
    std::shared_ptr<::KEZReachability> makeReachability() {
        // The factory captures the fixture and reads completions_ each time it runs, so a counter
        // swapped in later is used by checkers made after that. Threads in ConcurrentChecks may
        // run it at the same time, hence the lock around the list.
        return ::KEZReachability::make([this] {
            auto checker = QVExternalIPChecker::make(
                twk::test::countingFetcherFactory(twk::test::defaultTestFetcherFactory(), completions_));
            std::lock_guard guard(mutex_);
            checkers_.push_back(checker);
            return checker;
        });
    }
    // Returns a copy, so a caller can walk the list without holding the lock. The entries are weak
    // and do not prolong a checker's life.
    std::vector<std::weak_ptr<QVExternalIPChecker>> checkers() {
        std::lock_guard guard(mutex_);
        return checkers_;
    }

    // Short pauses between tries, yet time-outs no loaded machine runs into on loopback.
    platform::ScopedTimeScale timeScale_{0.2};
    std::shared_ptr<CompletionCounter> completions_ = std::make_shared<CompletionCounter>();
    std::mutex mutex_;
    std::vector<std::weak_ptr<QVExternalIPChecker>> checkers_;
};

// Replies of the two primaries per try ("junk" carries no address); the backups are refused.
struct CheckCase {
    const char* name;
    // One reply for each try, in order. Two entries, such as junk and then an address, describe a
    // first try that finds nothing and a second that succeeds.
    std::vector<const char*> ipv6Primary;
    std::vector<const char*> ipv4Primary;
    bool retry;
    bool withProgress;
    // Stored in the object before the check starts, to show what the check does to an address that
    // is already there.
    std::optional<const char*> seededIPv6;
    // The progress texts alone. The closing "result" entry is added by the test, so an empty list
    // means that the result is all that is reported.
    std::vector<std::string> progress;
    int64_t error;
    std::optional<const char*> v4;
    std::optional<const char*> v6;
    // Notices caused by the check itself; the seeding happens before anyone counts. Clearing a
    // stored address counts as a change too.
    int v4Notices;
    int v6Notices;
    // Number of tries, read off as the number of requests that reach each primary.
    size_t tries;
};

// Each case gets new servers, a new object and a new log, so counts start from zero. For "nothing,
// then both on try 2", the first try reads junk from both primaries and reports fail-both:1, the
// second reports got-ip, the log reads fail-both:1, got-ip, result, and each primary has seen 2
// requests.
TEST_F(KEZReachability, CheckTable) {
    // Error 2446 does not mean that nothing was found. In the third case the IPv4 address arrives
    // and got-ip is reported, yet the missing IPv6 address still gives 2446. A retry follows only
    // when both are missing, and with retry off not even the failure texts are reported.
    const std::vector<CheckCase> cases = {
        {"both on try 1", {"2001:db8::5"}, {"192.0.2.1"}, true, true, std::nullopt, {"got-ip"}, 0, "192.0.2.1",
         "2001:db8::5", 1, 1, 1},
        {"both on try 1 without progress", {"2001:db8::5"}, {"192.0.2.1"}, true, false, std::nullopt, {}, 0,
         "192.0.2.1", "2001:db8::5", 1, 1, 1},
        {"IPv4 only clears the stored IPv6, no retry", {"junk"}, {"192.0.2.1"}, true, true, "2001:db8::5", {"got-ip"},
         2446, "192.0.2.1", std::nullopt, 1, 1, 1},
        {"nothing three times", {"junk", "junk", "junk"}, {"junk", "junk", "junk"}, true, true, std::nullopt,
         {"fail-both:1", "fail-both:2", "fail-both:3", "fail"}, 2446, std::nullopt, std::nullopt, 0, 0, 3},
        {"nothing, then both on try 2", {"junk", "2001:db8::5"}, {"junk", "192.0.2.1"}, true, true, std::nullopt,
         {"fail-both:1", "got-ip"}, 0, "192.0.2.1", "2001:db8::5", 1, 1, 2},
        {"nothing without retry", {"junk"}, {"junk"}, false, true, std::nullopt, {}, 2446, std::nullopt, std::nullopt,
         0, 0, 1},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<EchoServer> e0 = EchoServer::start(EchoServer::Family::IPv4);
        std::unique_ptr<EchoServer> e1 = EchoServer::start(EchoServer::Family::IPv4);
        ASSERT_TRUE(e0 && e1);
        // Each reply is queued as one step, so the servers must be scripted before the check
        // starts and must hold as many steps as the case has tries.
        for (const char* reply : c.ipv6Primary) e0->script(kEchoTargetPlainIP, EchoStep::reply(reply));
        for (const char* reply : c.ipv4Primary) e1->script(kEchoTargetPlainIP, EchoStep::reply(reply));
        setEndpoints({e0->baseURL(), e1->baseURL(), refusedBase(), refusedBase(), refusedBase()});

        std::shared_ptr<::KEZReachability> reachability = makeReachability();
        // Seeding comes before the observers are attached; the other way round its notice would be
        // added to the count of the check.
        if (c.seededIPv6) reachability->updateFromKezdWithIPv4(std::nullopt, ip(*c.seededIPv6));
        EXPECT_EQ(reachability->ipv6Address(), c.seededIPv6 ? std::optional(ip(*c.seededIPv6)) : std::nullopt);
        Notices notices(*reachability);
        CheckLog log;
        twk::test::EventCapture capture;
        reachability->checkIPsWithRetry(c.retry, c.withProgress ? log.progress() : nullptr, log.result());
        ASSERT_TRUE(log.pumpUntilResult());
        // Runs what is still queued on the main queue, so that a surplus result or notice has its
        // chance to appear before the exact counts below are compared.
        platform::dispatch::drainMain();

        std::vector<std::string> expected = c.progress;
        expected.push_back("result");
        EXPECT_EQ(log.entries(), expected);
        EXPECT_EQ(log.results(), 1u);
        EXPECT_EQ(log.error(), c.error);
        const std::optional<QVIPAddress> v4 = c.v4 ? std::optional(ip(*c.v4)) : std::nullopt;
        const std::optional<QVIPAddress> v6 = c.v6 ? std::optional(ip(*c.v6)) : std::nullopt;
        EXPECT_EQ(log.v4(), v4);
        EXPECT_EQ(log.v6(), v6);
        // The properties must agree with the reported result even where an address is absent. In
        // the seeded case this proves that the old IPv6 address was removed and not kept.
        EXPECT_EQ(reachability->ipv4Address(), v4);
        EXPECT_EQ(reachability->ipv6Address(), v6);
        EXPECT_EQ(notices.v4(), c.v4Notices);
        EXPECT_EQ(notices.v6(), c.v6Notices);
        EXPECT_EQ(e0->requests().size(), c.tries) << "one request to each primary per try";
        EXPECT_EQ(e1->requests().size(), c.tries);

        std::vector<std::string> warnings;
        // Other events may be captured during the check, so only warnings with the retry text are
        // collected.
        for (const QVEventPtr& event : capture.newEvents()) {
            if (event->level() == kWarning && event->string().starts_with("IP check failed")) {
                warnings.push_back(event->string());
            }
        }
        std::vector<std::string> expectedWarnings;
        // Built with the same code and text the check is expected to use and formatted the same
        // way, because each warning ends with the formatted error.
        const std::string error = fmt::format("{}", platform::makeError("com.dovrekzo.Quarvel", 2446, std::string(
                                                                        "Unable to determine IP address")));
        // The expected warnings follow from the progress texts: every fail-both:N has one, while
        // got-ip and the closing fail have none. Three failed tries therefore give two "Trying
        // again" lines and one "Giving up" line.
        for (const std::string& text : c.progress) {
            if (text == "fail-both:1") expectedWarnings.push_back("IP check failed try #1. Trying again. " + error);
            if (text == "fail-both:2") expectedWarnings.push_back("IP check failed try #2. Trying again. " + error);
            if (text == "fail-both:3") expectedWarnings.push_back("IP check failed try #3. Giving up. " + error);
        }
        EXPECT_EQ(warnings, expectedWarnings);

        // The pauses between tries are lower bounds.
        if (c.tries == 3) {
            // Request 0 belongs to the first try, so requests 1 and 2 are the ones that had to
            // wait. Only a minimum is checked, since a busy machine may add any delay on top.
            std::vector<twk::test::EchoRequest> requests = e0->requests();
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_GE(requests[1].arrival - log.failBoth(1),
                      std::chrono::duration<double>(platform::seconds(platform::dur::KEZReachabilityRetryPause1)));
            EXPECT_GE(requests[2].arrival - log.failBoth(2),
                      std::chrono::duration<double>(platform::seconds(platform::dur::KEZReachabilityRetryPause2)));
        }
    }
}

// The first check turns two empty properties into addresses and sends one notice for each. The
// second finds the same addresses, so both counts must still be 1 after it, which is why the loop
// expects the same numbers in both rounds.
TEST_F(KEZReachability, SameAddressesAgainSendNoNotice) {
    std::unique_ptr<EchoServer> e0 = EchoServer::start(EchoServer::Family::IPv4);
    std::unique_ptr<EchoServer> e1 = EchoServer::start(EchoServer::Family::IPv4);
    ASSERT_TRUE(e0 && e1);
    // One step for each of the two checks; both succeed on their first try.
    for (int i = 0; i < 2; ++i) {
        e0->script(kEchoTargetPlainIP, EchoStep::reply("2001:db8::5"));
        e1->script(kEchoTargetPlainIP, EchoStep::reply("192.0.2.1"));
    }
    setEndpoints({e0->baseURL(), e1->baseURL(), refusedBase(), refusedBase(), refusedBase()});
    std::shared_ptr<::KEZReachability> reachability = makeReachability();
    Notices notices(*reachability);
    for (int check = 1; check <= 2; ++check) {
        SCOPED_TRACE(check);
        CheckLog log;
        reachability->checkIPsWithRetry(true, log.progress(), log.result());
        ASSERT_TRUE(log.pumpUntilResult());
        EXPECT_EQ(log.error(), 0);
        EXPECT_EQ(notices.v4(), 1);
        EXPECT_EQ(notices.v6(), 1);
    }
    EXPECT_EQ(reachability->ipv4Address(), ip("192.0.2.1"));
    EXPECT_EQ(reachability->ipv6Address(), ip("2001:db8::5"));

    // updateFromKezd: an absent argument leaves its property alone, an equal one sends nothing.
    notices.reset();
    // Equal IPv4 address, absent IPv6 address: neither property changes, so the count stays at 0.
    reachability->updateFromKezdWithIPv4(ip("192.0.2.1"), std::nullopt);
    EXPECT_EQ(notices.v4(), 0);
    // A different IPv4 address sends exactly one notice, and the absent IPv6 argument must not
    // clear the address found by the checks.
    reachability->updateFromKezdWithIPv4(ip("192.0.2.2"), std::nullopt);
    EXPECT_EQ(notices.v4(), 1);
    EXPECT_EQ(notices.v6(), 0);
    EXPECT_EQ(reachability->ipv6Address(), ip("2001:db8::5"));
    // Running checks by hand does not switch monitoring on, and with no check running the status
    // is back at 0.
    EXPECT_FALSE(reachability->monitoring());
    EXPECT_EQ(reachability->ipCheckStatus(), 0);
}

// A try's checker and progress callback are let go when the try ends, whether it found anything or not.
TEST_F(KEZReachability, TriesLeaveNothingBehind) {
    struct Variant {
        const char* name;
        const char* ipv6Reply;
        const char* ipv4Reply;
        const char* last;
        size_t completions;
    };
    // The completion counts follow from the five endpoints. Three failing tries ask all of them, 3
    // x 5 = 15. A try that gets both addresses from the primaries needs no backup, so it ends
    // after 2.
    for (const Variant& v : {Variant{"ends in fail", "junk", "junk", "fail", 15},
                             Variant{"ends in got-ip", "2001:db8::5", "192.0.2.1", "got-ip", 2}}) {
        SCOPED_TRACE(v.name);
        std::unique_ptr<EchoServer> e0 = EchoServer::start(EchoServer::Family::IPv4);
        std::unique_ptr<EchoServer> e1 = EchoServer::start(EchoServer::Family::IPv4);
        ASSERT_TRUE(e0 && e1);
        // Enough steps for three tries. The succeeding variant uses just the first of them.
        for (int i = 0; i < 3; ++i) {
            e0->script(kEchoTargetPlainIP, EchoStep::reply(v.ipv6Reply));
            e1->script(kEchoTargetPlainIP, EchoStep::reply(v.ipv4Reply));
        }
        setEndpoints({e0->baseURL(), e1->baseURL(), refusedBase(), refusedBase(), refusedBase()});
        // A new counter and an empty list keep the first variant's fetches and checkers out of the
        // second's numbers. This has to happen before makeReachability, whose factory hands the
        // counter on.
        completions_ = std::make_shared<CompletionCounter>();
        checkers_.clear();

        std::shared_ptr<::KEZReachability> reachability = makeReachability();
        // A marker for the lifetime of the progress callback: the callback owns it strongly and
        // the test watches it weakly, so the marker expires once the last copy of the callback is
        // gone.
        auto captured = std::make_shared<int>(0);
        std::weak_ptr<int> progressCapture = captured;
        CheckLog log;
        reachability->checkIPsWithRetry(true, [captured, p = log.progress()](const std::string& t) { p(t); },
                                        log.result());
        // The test gives up its own reference; otherwise the marker could never expire, whatever
        // the object under test does.
        captured.reset();
        ASSERT_TRUE(log.pumpUntilResult());
        // The result alone is not enough to judge by. Waiting for the expected number of fetches
        // and then draining the main queue lets work that may still hold a checker or the callback
        // finish first.
        ASSERT_TRUE(completions_->waitFor(v.completions, kWait));
        platform::dispatch::drainMain();
        // "result" is the last entry, so the last progress text is the one before it. entries()
        // returns a temporary copy, which lives until the end of this expression.
        EXPECT_EQ(log.entries().end()[-2], v.last);
        // Without this, an empty list would let the loop below pass with nothing checked.
        ASSERT_FALSE(checkers().empty());
        // The reachability object is still alive here, so an expired checker shows that the object
        // itself does not hold on to it.
        for (const auto& checker : checkers()) EXPECT_TRUE(checker.expired());
        EXPECT_TRUE(progressCapture.expired()) << "the progress callback is still held";
    }
}

TEST_F(KEZReachability, ConcurrentChecks) {
    std::unique_ptr<EchoServer> echo = EchoServer::start(EchoServer::Family::IPv4);
    ASSERT_TRUE(echo);
    setEndpoints({echo->baseURL(), echo->baseURL(), echo->baseURL(), echo->baseURL(), echo->baseURL()});
    std::shared_ptr<::KEZReachability> reachability = makeReachability();
    // Held by pointer because a CheckLog contains a mutex and cannot be moved, and because its
    // callbacks remember its address.
    std::vector<std::unique_ptr<CheckLog>> logs;
    for (int i = 0; i < 4; ++i) logs.push_back(std::make_unique<CheckLog>());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // A simple start gate: each thread reports in and spins until all four have done so,
            // which makes the calls overlap as closely as possible.
            ready.fetch_add(1);
            while (ready.load() < 4) std::this_thread::yield();
            reachability->checkIPsWithRetry(true, logs[i]->progress(), logs[i]->result());
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The logs are read only after all the threads have been joined, but results may still be
    // outstanding then, so the main queue is pumped until every log has one.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil(
        [&] {
            for (const auto& log : logs) {
                if (log->results() == 0) return false;
            }
            return true;
        },
        kWait));
    // The order in which the checks finish is not fixed, so no particular winner is expected. The
    // two properties must, however, match the pair of a single check and not a mix of two.
    bool matchesOne = false;
    for (const auto& log : logs) {
        EXPECT_EQ(log->results(), 1u);
        EXPECT_EQ(log->entries(), (std::vector<std::string>{"got-ip", "result"}));
        if (log->v4() == reachability->ipv4Address() && log->v6() == reachability->ipv6Address()) matchesOne = true;
    }
    EXPECT_TRUE(matchesOne);
    EXPECT_EQ(reachability->ipv4Address(), ip("127.0.0.1"));
}

// ---- interface addresses ----

// A hand-made getifaddrs list.
class IfaddrsList {
public:
    // The entry points into its own node, at the name's characters and at the stored address, so a
    // node must never move once filled. Adding at the end of a deque leaves existing elements in
    // place. Without an address the pointer is null, as getifaddrs may also report it.
    void add(const char* name, unsigned flags, std::optional<sockaddr_storage> address) {
        nodes_.emplace_back();
        Node& node = nodes_.back();
        node.name = name;
        node.storage = address.value_or(sockaddr_storage{});
        node.entry.ifa_name = node.name.data();
        node.entry.ifa_flags = flags;
        node.entry.ifa_addr = address ? reinterpret_cast<sockaddr*>(&node.storage) : nullptr;
    }
    // Links are set here and not in add, so call head() again after adding more entries. Three
    // nodes become 0 -> 1 -> 2 -> null; an empty list gives null.
    const ifaddrs* head() {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            nodes_[i].entry.ifa_next = i + 1 < nodes_.size() ? &nodes_[i + 1].entry : nullptr;
        }
        return nodes_.empty() ? nullptr : &nodes_.front().entry;
    }

private:
    struct Node {
        std::string name;
        sockaddr_storage storage{};
        ifaddrs entry{};
    };
    std::deque<Node> nodes_;  // stable addresses
};

// Everything but family and address stays zero. The storage type is large enough for both
// families, so the list can hold either kind in one field.
sockaddr_storage inet(const char* text) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1);
    return storage;
}

// The scope is for link-local addresses. InterfaceFilter passes 3 for fe80::5 and expects the text
// without any scope suffix.
sockaddr_storage inet6(const char* text, uint32_t scope = 0) {
    sockaddr_storage storage{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
    return storage;
}

// An entry whose family is neither IPv4 nor IPv6. Only the family is set, since the filter must
// pass it over on that alone.
sockaddr_storage packet() {
    sockaddr_storage storage{};
    storage.ss_family = AF_PACKET;
    return storage;
}

std::vector<std::string> texts(const std::vector<QVIPAddress>& addresses) {
    std::vector<std::string> result;
    for (const QVIPAddress& address : addresses) result.push_back(address.stringValue());
    return result;
}

// Of the 13 entries 7 must be kept, in list order. Dropped are the packet entry, v2 (not up), both
// lo addresses, t0 (point-to-point) and n0 (no address at all).
TEST_F(KEZReachability, InterfaceFilter) {
    constexpr unsigned kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    IfaddrsList list;
    list.add("v0", kUp, inet("203.0.113.5"));
    list.add("v0", kUp, inet6("2001:db8::5"));
    list.add("v0", kUp, packet());
    list.add("v2", IFF_BROADCAST | IFF_MULTICAST, inet("198.51.100.9"));
    list.add("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, inet("127.0.0.1"));
    list.add("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, inet6("::1"));
    list.add("t0", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING | IFF_NOARP, inet("192.0.2.77"));
    // Up but without IFF_RUNNING, that is, no carrier. The entry is kept, so being up is what
    // counts.
    list.add("v4", IFF_UP | IFF_BROADCAST | IFF_MULTICAST, inet("100.64.0.9"));
    list.add("n0", kUp, std::nullopt);
    list.add("v0", kUp, inet6("fe80::5", 3));
    list.add("v0", kUp, inet("10.1.2.3"));
    list.add("v0", kUp, inet6("fd00::5"));
    list.add("v6", kUp, inet("169.254.1.1"));

    // Capturing has to start before the call, because the filter prints the address and its flags
    // for each entry it keeps, and nothing for the dropped ones.
    twk::test::ConsoleCapture console;
    std::vector<QVIPAddress> kept = KEZReachabilityDetail::interfaceAddressesIn(list.head());
    EXPECT_EQ(texts(kept), (std::vector<std::string>{"203.0.113.5", "2001:db8::5", "100.64.0.9", "fe80::5", "10.1.2.3",
                                                     "fd00::5", "169.254.1.1"}));
    EXPECT_TRUE(kept[3].isIPv6());
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  fmt::format("203.0.113.5 {}", kUp), fmt::format("2001:db8::5 {}", kUp),
                  fmt::format("100.64.0.9 {}", IFF_UP | IFF_BROADCAST | IFF_MULTICAST), fmt::format("fe80::5 {}", kUp),
                  fmt::format("10.1.2.3 {}", kUp), fmt::format("fd00::5 {}", kUp), fmt::format("169.254.1.1 {}", kUp)}));
    EXPECT_TRUE(KEZReachabilityDetail::interfaceAddressesIn(nullptr).empty());

    EXPECT_EQ(texts(KEZReachabilityDetail::publicAddressesIn(kept)),
              (std::vector<std::string>{"203.0.113.5", "2001:db8::5", "100.64.0.9", "169.254.1.1"}));

    // The five networks' edges.
    std::vector<QVIPAddress> edges;
    for (const char* text : {"9.255.255.255", "10.0.0.0", "10.255.255.255", "11.0.0.0", "172.15.255.255",
                             "172.16.0.0", "172.31.255.255", "172.32.0.0", "192.167.255.255", "192.168.0.1",
                             "192.169.0.0", "fbff::1", "fc00::", "fdff:ffff::1", "fe00::", "fe80::1", "febf:ffff::1",
                             "fec0::", "::ffff:10.0.0.1"}) {
        edges.push_back(ip(text));
    }
    EXPECT_EQ(texts(KEZReachabilityDetail::publicAddressesIn(edges)),
              (std::vector<std::string>{"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0",
                                        "192.167.255.255", "192.169.0.0", "fbff::1", "fe00::", "fec0::",
                                        "::ffff:10.0.0.1"}));
}

// ---- the watcher ----

// A target the test drives: reports come when the test fires them, on the test's thread.
class FakeTarget : public platform::reachability::Target {
public:
    void setCallback(std::function<void(uint32_t)> callback) override {
        std::lock_guard guard(mutex_);
        callback_ = std::move(callback);
    }
    // The queue is recorded and not used for delivery; fire() calls the callback directly. That
    // way a test can look at the effects of a report right after firing it.
    bool setQueue(platform::dispatch::QueuePtr queue) override {
        std::lock_guard guard(mutex_);
        queues_.push_back(queue);
        return true;
    }
    std::optional<uint32_t> flags() override {
        std::lock_guard guard(mutex_);
        return flags_;
    }

    // The callback is copied under the lock and called after the lock is released. The mutex is
    // not recursive, so a callback that asks the target for its flags or detaches it would
    // otherwise deadlock. After a detach the callback is empty and nothing happens.
    void fire(uint32_t flags) {
        std::function<void(uint32_t)> callback;
        {
            std::lock_guard guard(mutex_);
            callback = callback_;
        }
        if (callback) callback(flags);
    }
    // An empty value makes flags() act like a read that failed. That is also the state before the
    // first call.
    void setFlags(std::optional<uint32_t> flags) {
        std::lock_guard guard(mutex_);
        flags_ = flags;
    }
    bool hasCallback() const {
        std::lock_guard guard(mutex_);
        return static_cast<bool>(callback_);
    }
    // Every setQueue argument, null for a detach.
    std::vector<platform::dispatch::QueuePtr> queues() const {
        std::lock_guard guard(mutex_);
        return queues_;
    }

private:
    mutable std::mutex mutex_;
    std::function<void(uint32_t)> callback_;
    std::vector<platform::dispatch::QueuePtr> queues_;
    std::optional<uint32_t> flags_;
};

// Records the re-checks asked for instead of waiting for them; each gets a real, far-off timer whose
// handle shows whether the watcher cancelled it.
class RecordingScheduler {
public:
    struct Request {
        double seconds;
        std::function<void()> action;
        platform::dispatch::TimerPtr timer;
    };
    ::KEZReachability::Scheduler scheduler() {
        // The timer's own action is empty and an hour away, so it has no effect during a test. The
        // real action is stored next to it, and the test decides when to call it. Watcher and
        // record share one timer handle, so a cancellation by the watcher is visible in the
        // record.
        return [this](double seconds, std::function<void()> action) {
            platform::dispatch::TimerPtr timer = platform::dispatch::Timer::once(platform::dispatch::mainQueue(), 3600, [] {});
            std::lock_guard guard(mutex_);
            requests_.push_back({seconds, std::move(action), timer});
            return timer;
        };
    }
    // Returns a copy, so an action can be called without holding the lock. This is needed because
    // a re-check asks this same scheduler for the next one.
    std::vector<Request> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    size_t count() const { return requests().size(); }
    // Cancels what the watcher left behind, so that no far-off timer stays scheduled after the
    // test.
    ~RecordingScheduler() {
        for (const Request& request : requests_) request.timer->cancel();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

class KEZReachabilityWatcher : public KEZReachability {
protected:
    // Removes the one setting this fixture's tests add, then leaves the rest to the base fixture.
    void TearDown() override {
        platform::Defaults::standard().removeObjectForKey(kKEZReachabilityHost);
        KEZReachability::TearDown();
    }
    std::shared_ptr<::KEZReachability> makeWatcher() {
        ::KEZReachability::WatcherHooks hooks;
        // Every call returns the same fake, so the test can fire reports at the target the watcher
        // really uses.
        hooks.targetFactory = [target = target_] { return target; };
        hooks.scheduler = scheduler_.scheduler();
        // A random value of 0.5 is the middle of the spread, where recheckDelay returns its input
        // unchanged. The tests can therefore compare the recorded delays with the plain durations.
        hooks.random = [] { return 0.5; };
        return ::KEZReachability::make(
            [this] {
                return QVExternalIPChecker::make(
                    twk::test::countingFetcherFactory(twk::test::defaultTestFetcherFactory(), completions_));
            },
            std::move(hooks));
    }
    std::shared_ptr<FakeTarget> target_ = std::make_shared<FakeTarget>();
    RecordingScheduler scheduler_;
};

// Counts kKEZReachabilityChangedNotification for one object.
class ChangedCount {
public:
    // Filtered by object, so notifications from other instances are not counted. The handler
    // captures this, so the counter must stay where it was built.
    explicit ChangedCount(const ::KEZReachability* object)
        : token_(platform::NotificationCenter::defaultCenter().addObserver(
              std::string(kKEZReachabilityChangedNotification), object, nullptr,
              [this](const platform::Notification& note) {
                  EXPECT_TRUE(note.userInfo.empty());
                  ++count_;
              })) {}
    int count() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
    platform::Token token_;
};

// A watcher cannot exist without a target: when the factory returns null, make returns null too.
// The second expectation shows that the same call works once a target is there.
TEST_F(KEZReachabilityWatcher, NoTargetNoObject) {
    ::KEZReachability::WatcherHooks hooks;
    hooks.targetFactory = [] { return std::shared_ptr<platform::reachability::Target>(); };
    EXPECT_FALSE(::KEZReachability::make([] { return QVExternalIPChecker::make(); }, hooks));
    EXPECT_TRUE(makeWatcher());
}

// In these cases the delay spreads evenly around s, by a quarter of s but by no more than 60. For
// s = 2 the spread is 0.5, giving 1.5 to 2.5; for s = 600 a quarter would be 150, so 60 applies,
// giving 540 to 660.
TEST_F(KEZReachabilityWatcher, RecheckDelay) {
    struct Case {
        double s;
        double atZero;
        double atHalf;
        double top;  // the open upper end
    };
    for (const Case& c : {Case{600, 540, 600, 660}, Case{2, 1.5, 2, 2.5}, Case{0.5, 0.375, 0.5, 0.625},
                          Case{1000, 940, 1000, 1060}}) {
        SCOPED_TRACE(c.s);
        EXPECT_DOUBLE_EQ(::KEZReachability::recheckDelay(c.s, 0), c.atZero);
        EXPECT_DOUBLE_EQ(::KEZReachability::recheckDelay(c.s, 0.5), c.atHalf);
        // The random value stays below 1, so the upper end is approached and not reached. For s =
        // 600 the result is about 0.00001 below 660, well within the tolerance.
        const double nearTop = ::KEZReachability::recheckDelay(c.s, 0.9999999);
        EXPECT_LT(nearTop, c.top);
        EXPECT_NEAR(nearTop, c.top, 1e-4);
    }
}

// The host setting: a valid host is used as it is; anything else falls back to the IPv4 echo host.
TEST_F(KEZReachabilityWatcher, WatchedHost) {
    // The first base has an IPv6 host and the second a name, so a fallback to the wrong position
    // would be noticed at once.
    setEndpoints({"http://[2001:db8::9]:8080", "http://echo4.example.net:81", "http://b1.example",
                  "http://b2.example", "http://b3.example"});
    struct Case {
        platform::Value setting;  // null: absent
        std::string host;
    };
    // The rejected settings are an empty text, a space, a slash, a name of 254 characters (one
    // more than a DNS name may have), a number and an array. IPv6 literals are given without
    // brackets.
    const std::vector<Case> cases = {
        {nullptr, "echo4.example.net"},
        {"198.51.100.7", "198.51.100.7"},
        {"2001:db8::7", "2001:db8::7"},
        {"watch.example.org", "watch.example.org"},
        {"", "echo4.example.net"},
        {"bad host!", "echo4.example.net"},
        {"a.b/../c", "echo4.example.net"},
        {std::string(254, 'a'), "echo4.example.net"},
        {12345678, "echo4.example.net"},
        {platform::Value::array({"watch.example.org"}), "echo4.example.net"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        platform::Defaults::standard().setObject(kKEZReachabilityHost, c.setting);
        EXPECT_EQ(KEZReachabilityDetail::watchedHost(), c.host);
    }
    // Brackets and port are not part of the host, and a bracket that is never closed gives an
    // empty text.
    EXPECT_EQ(KEZReachabilityDetail::hostOfBase("http://[2001:db8::9]:8080"), "2001:db8::9");
    EXPECT_EQ(KEZReachabilityDetail::hostOfBase("http://192.0.2.9"), "192.0.2.9");
    EXPECT_EQ(KEZReachabilityDetail::hostOfBase("http://[::1"), "");
}

// Starting, reports, re-checks and stopping, with reports fired by hand and re-checks recorded.
TEST_F(KEZReachabilityWatcher, ReportsAndRechecks) {
    std::unique_ptr<EchoServer> e0 = EchoServer::start(EchoServer::Family::IPv4);
    std::unique_ptr<EchoServer> e1 = EchoServer::start(EchoServer::Family::IPv4);
    ASSERT_TRUE(e0 && e1);
    setEndpoints({e0->baseURL(), e1->baseURL(), refusedBase(), refusedBase(), refusedBase()});
    namespace reach = platform::reachability;
    // The expected delays can be compared exactly because the hooks fix the random value at 0.5.
    const double first = platform::seconds(platform::dur::KEZReachabilityFirstRecheck);
    const double afterChange = platform::seconds(platform::dur::KEZReachabilityRecheckAfterChange);
    const double interval = platform::seconds(platform::dur::KEZReachabilityRecheckInterval);

    std::shared_ptr<::KEZReachability> watcher = makeWatcher();
    ASSERT_TRUE(watcher);
    // Observers are attached before monitoring starts, so the counts cover everything from the
    // first report on. The requests are numbered in the order asked, and the indexes used below
    // depend on each earlier step.
    ChangedCount changed(watcher.get());
    Notices notices(*watcher);
    EXPECT_FALSE(watcher->monitoring());

    // Attaching: to the concurrent watcher queue, and a re-check about 0.5 s later.
    EXPECT_TRUE(watcher->startMonitoring());
    EXPECT_TRUE(watcher->monitoring());
    // A second start is refused and leaves the target alone, which the single recorded queue
    // confirms.
    EXPECT_FALSE(watcher->startMonitoring());
    ASSERT_EQ(target_->queues().size(), 1u);
    ASSERT_TRUE(target_->queues()[0]);
    EXPECT_EQ(target_->queues()[0]->label(), "KEZReachability_q");
    EXPECT_FALSE(target_->queues()[0]->isSerial());
    ASSERT_EQ(scheduler_.count(), 1u);
    EXPECT_DOUBLE_EQ(scheduler_.requests()[0].seconds, first);

    // The first report is reachable: a re-check about 2 s later replaces the pending one; being the
    // first, it clears nothing.
    watcher->updateFromKezdWithIPv4(ip("192.0.2.50"), ip("2001:db8::50"));
    // Storing the two addresses sent notices of its own; they are cleared so that the following
    // zeros speak for the report alone.
    notices.reset();
    target_->fire(reach::kReachable | reach::kIsDirect);
    ASSERT_EQ(scheduler_.count(), 2u);
    EXPECT_DOUBLE_EQ(scheduler_.requests()[1].seconds, afterChange);
    EXPECT_FALSE(scheduler_.requests()[0].timer->isValid()) << "the pending re-check is cancelled";
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(notices.v4(), 0);
    EXPECT_TRUE(watcher->ipv4Address());

    // Another reachable report: no flip, only the re-check is asked for again.
    target_->fire(reach::kReachable);
    ASSERT_EQ(scheduler_.count(), 3u);
    EXPECT_EQ(changed.count(), 0);

    // Unreachable: both addresses cleared with one notice each, the notification, no re-check.
    target_->fire(0);
    EXPECT_EQ(scheduler_.count(), 3u);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(notices.v4(), 1);
    EXPECT_EQ(notices.v6(), 1);
    EXPECT_FALSE(watcher->ipv4Address());
    EXPECT_FALSE(watcher->ipv6Address());

    // Unreachable again: nothing; cleared properties send no notices.
    target_->fire(reach::kConnectionRequired);
    // This flag without the reachable bit still counts as unreachable, so the state is the same as
    // before and nothing is announced.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(notices.v4(), 1);

    // Reachable: notification and a re-check.
    target_->fire(reach::kReachable);
    EXPECT_EQ(changed.count(), 2);
    ASSERT_EQ(scheduler_.count(), 4u);
    EXPECT_DOUBLE_EQ(scheduler_.requests()[3].seconds, afterChange);

    // The stored re-check fires: a check with retries, and its result asks for the next in about 600 s.
    e0->script(kEchoTargetPlainIP, EchoStep::reply("2001:db8::5"));
    e1->script(kEchoTargetPlainIP, EchoStep::reply("192.0.2.1"));
    {
        twk::test::EventCapture capture;
        // Request 3 is the one currently stored by the watcher: 0 came from the start, and 1 to 3
        // from the three reachable reports. Running its action by hand must therefore not log an
        // unexpected timer.
        scheduler_.requests()[3].action();
        // The wait is for the next request and not for the addresses. The checks after it expect
        // the addresses to be in place by the time the next re-check is asked for.
        ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return scheduler_.count() == 5; }, kWait));
        for (const QVEventPtr& event : capture.newEvents()) {
            EXPECT_FALSE(event->string().starts_with("Unexpected timer")) << event->string();
        }
    }
    EXPECT_DOUBLE_EQ(scheduler_.requests()[4].seconds, interval);
    EXPECT_EQ(watcher->ipv4Address(), ip("192.0.2.1"));
    EXPECT_EQ(watcher->ipv6Address(), ip("2001:db8::5"));
    EXPECT_EQ(e0->requests().size(), 1u);

    // A timer that is not the stored one is logged and handled all the same.
    e0->script(kEchoTargetPlainIP, EchoStep::reply("2001:db8::5"));
    e1->script(kEchoTargetPlainIP, EchoStep::reply("192.0.2.1"));
    {
        twk::test::EventCapture capture;
        const std::vector<RecordingScheduler::Request> requests = scheduler_.requests();
        // Request 0 was replaced and cancelled long ago, so its timer is no longer the stored one.
        // The copy above keeps the handle, whose address must appear in the logged error.
        requests[0].action();
        ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return scheduler_.count() == 6; }, kWait));
        std::vector<std::string> errors;
        for (const QVEventPtr& event : capture.newEvents()) {
            if (event->string().starts_with("Unexpected timer")) {
                errors.push_back(event->string());
                EXPECT_EQ(event->level(), 8);
            }
        }
        EXPECT_EQ(errors, std::vector<std::string>{fmt::format("Unexpected timer: {}", fmt::ptr(requests[0].timer.get()))});
        EXPECT_EQ(e0->requests().size(), 2u);
        EXPECT_DOUBLE_EQ(scheduler_.requests()[5].seconds, interval);
    }

    // Stopping while a check runs and a re-check is pending: the addresses are cleared, the target
    // detached, the pending timer cancelled, and the check's late result asks for nothing.
    EchoGatePtr gate0 = e0->script(kEchoTargetPlainIP, EchoStep::hold("2001:db8::6"));
    EchoGatePtr gate1 = e1->script(kEchoTargetPlainIP, EchoStep::hold("192.0.2.6"));
    // Taken before the check starts, so that adding 2 later means precisely the two held fetches.
    const size_t completionsBefore = completions_->count();
    scheduler_.requests()[5].action();
    // Both requests have reached their servers, so the check is truly under way before the next
    // step.
    ASSERT_TRUE(gate0->waitArrived(kWait) && gate1->waitArrived(kWait));
    // The state was already reachable, so this is no flip. It serves to have a pending re-check,
    // number 6, for the stop to cancel.
    target_->fire(reach::kReachable);
    ASSERT_EQ(scheduler_.count(), 7u);
    const platform::dispatch::TimerPtr pending = scheduler_.requests()[6].timer;
    EXPECT_TRUE(pending->isValid());
    // The addresses from the last check are still stored, so stopping must send exactly one notice
    // for each as it clears them.
    notices.reset();
    EXPECT_TRUE(watcher->stopMonitoring());
    EXPECT_FALSE(watcher->monitoring());
    EXPECT_FALSE(pending->isValid()) << "the pending re-check is cancelled";
    EXPECT_EQ(notices.v4(), 1);
    EXPECT_EQ(notices.v6(), 1);
    EXPECT_FALSE(watcher->ipv4Address());
    ASSERT_EQ(target_->queues().size(), 2u);
    EXPECT_FALSE(target_->queues()[1]) << "detached";
    EXPECT_FALSE(target_->hasCallback());
    gate0->release();
    gate1->release();
    // The absence of a new request means something only after the late result has been handled, so
    // both fetches must end and the main queue must be empty first.
    ASSERT_TRUE(completions_->waitFor(completionsBefore + 2, kWait));
    platform::dispatch::drainMain();
    EXPECT_EQ(scheduler_.count(), 7u) << "no re-check after stopping";
    // Still the two flips from before: stopping clears the addresses but posts no change
    // notification.
    EXPECT_EQ(changed.count(), 2);

    EXPECT_FALSE(watcher->stopMonitoring());
    // Stopping is final. The object let go of its target, so monitoring again needs a new object.
    EXPECT_FALSE(watcher->startMonitoring()) << "the target is gone";
}

// networkReachable asks the target now and keeps the flags it read as the last ones.
TEST_F(KEZReachabilityWatcher, NetworkReachable) {
    namespace reach = platform::reachability;
    std::shared_ptr<::KEZReachability> watcher = makeWatcher();
    ASSERT_TRUE(watcher);
    struct Case {
        std::optional<uint32_t> flags;
        bool reachable;
    };
    // Only the reachable bit decides, whatever other bits are set with it. A read that fails
    // counts as unreachable and is the one case that logs an error.
    for (const Case& c : {Case{reach::kReachable, true}, Case{reach::kReachable | reach::kIsDirect, true},
                          Case{reach::kReachable | reach::kConnectionRequired, true}, Case{0, false},
                          Case{reach::kIsLocalAddress, false}, Case{std::nullopt, false}}) {
        // A failed read has no flags to show, so the trace prints 0xdead in their place.
        SCOPED_TRACE(c.flags.value_or(0xdead));
        target_->setFlags(c.flags);
        twk::test::EventCapture capture;
        EXPECT_EQ(watcher->networkReachable(), c.reachable);
        std::vector<std::string> errors;
        for (const QVEventPtr& event : capture.newEvents()) {
            if (event->level() == 8) errors.push_back(event->string());
        }
        EXPECT_EQ(errors, c.flags ? std::vector<std::string>{}
                                  : std::vector<std::string>{"Couldn't get SCNetworkReachabilityGetFlags()"});
    }

    // The flags read count as the last ones: a later report with the same reachable bit is no flip.
    ChangedCount changed(watcher.get());
    ASSERT_TRUE(watcher->startMonitoring());
    // Flips are judged against the last known flags. This report leaves them unreachable, the
    // direct read below then makes them reachable without a notification, the next report agrees
    // with that and the count stays 0, and the final report of 0 is the first real flip.
    target_->fire(0);
    target_->setFlags(reach::kReachable);
    EXPECT_TRUE(watcher->networkReachable());
    target_->fire(reach::kReachable);
    EXPECT_EQ(changed.count(), 0);
    target_->fire(0);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(watcher->stopMonitoring());
    // The fake would answer that the network is reachable, so a false result shows that it is no
    // longer asked.
    target_->setFlags(reach::kReachable);
    EXPECT_FALSE(watcher->networkReachable()) << "no target after stopping";
}

TEST(InterfaceAddresses, PrivateNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // The work is done by a separate program so that the changed network namespace never affects
    // this test process.
    std::optional<twk::test::ProgramRun> run = twk::test::runProgram(TWK_KEZ_NETNS_PROBE, {}, 60);
    ASSERT_TRUE(run);
    // The probe exits with 77 when the machine does not allow or support the setup. Any other
    // status than 0 is a real failure.
    if (run->exitStatus == 77) GTEST_SKIP() << "kez_netns_probe cannot make a network namespace here";
    ASSERT_EQ(run->exitStatus, 0);
    platform::ErrorPtr error;
    std::optional<platform::Value> result = platform::json::parse(run->output, &error);
    ASSERT_TRUE(result) << run->output;

    std::vector<std::string> all;
    for (const auto& text : (*result)["interfaceAddresses"]) all.push_back(text.get<std::string>());
    std::vector<std::string> publicOnes;
    for (const auto& text : (*result)["publicInterfaceAddresses"]) publicOnes.push_back(text.get<std::string>());
    // Printed for information only. The point-to-point address must be missing from the list
    // whether or not the device was made, so the expectations are the same.
    if (!(*result)["pointToPoint"].get<bool>()) {
        std::printf("no /dev/net/tun: the point-to-point device was not made\n");
    }

    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
              (std::set<std::string>{"10.1.2.3", "203.0.113.5", "2001:db8::5", "fd00::5", "fe80::5", "100.64.0.9"}));
    // A set hides duplicates, so the number of entries is checked as well.
    EXPECT_EQ(all.size(), 6u);
    // Built by walking the full list, so the public list must contain the right addresses and keep
    // their relative order, whatever that order is on this machine.
    std::vector<std::string> expectedPublic;
    for (const std::string& text : all) {
        if (text == "203.0.113.5" || text == "2001:db8::5" || text == "100.64.0.9") expectedPublic.push_back(text);
    }
    EXPECT_EQ(publicOnes, expectedPublic);
}

}  // namespace
