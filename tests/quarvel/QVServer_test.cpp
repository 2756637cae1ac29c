// The older REST server base against the service double, and its timed stack.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "RecordingProxy.hpp"
#include "ServiceDouble.hpp"
#include "platform/dispatch.hpp"
#include "platform/http.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVServer.hpp"
#include "quarvel/QVTimedStack.hpp"

namespace {

using platform::Value;
using twk::service::Fault;

// Supplies only the base URL; all request, retry and completion behaviour under test comes from
// QVServer.
class TestServer : public QVServer {
public:
    explicit TestServer(std::string url) : url_(std::move(url)) {}
    std::string serverURL() const override { return url_; }

private:
    std::string url_;
};

struct Completion {
    int calls = 0;
    platform::ErrorPtr error;
    std::optional<Value> dict;
    // The block captures this object by address, so a Completion must stay in scope until its
    // request has finished. The call counter reveals a block that runs twice.
    QVServer::CompletionBlock block() {
        return [this](platform::ErrorPtr e, std::optional<Value> d) {
            ++calls;
            error = std::move(e);
            dict = std::move(d);
        };
    }
};

// One double for the program's QVServer tests, started at first use and kept.
twk::service::ServiceDouble& service() {
    // Allocated once and never deleted, so no static destructor can tear it down while something
    // still uses it. A failed start is recorded as a test failure, but the reference is still
    // returned.
    static twk::service::ServiceDouble* service = [] {
        auto* d = new twk::service::ServiceDouble();
        std::string error;
        if (!d->start({}, &error)) ADD_FAILURE() << error;
        return d;
    }();
    return *service;
}

std::unique_ptr<TestServer> makeServer() {
    auto server = std::make_unique<TestServer>(service().url() + "/pq/tarnwick/");
    server->setCAFile(service().caFile());
    return server;
}

// Restores the default system proxy when a test ends.
struct ProxySourceReset {
    // Being a destructor, it also runs when an ASSERT leaves the test early, so a proxy source
    // cannot leak into later tests.
    ~ProxySourceReset() { platform::http::setSystemProxySource(nullptr); }
};

}  // namespace

TEST(QVServer, URLBuilding) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"https://h.example/pq/", "ping", "https://h.example/pq/ping?compressed=1"},
        {"https://h.example/pq/", "/ping", "https://h.example/pq/ping?compressed=1"},
        {"https://h.example/pq/", "list?x=1", "https://h.example/pq/list?x=1&compressed=1"},
        {"https://h.example/pq", "a//b", "https://h.example/pq/a/b?compressed=1"},
    };
    // Joining leaves one slash between parts and collapses doubled ones: base "/pq" without a
    // slash and "a//b" give "/pq/a/b". The compressed parameter is added with "?" or, when the
    // path already has a query, with "&".
    for (const Case& c : cases) EXPECT_EQ(QVServer::URLForPath(c.base, c.path, true), c.url);
}

TEST(QVServer, CurrentQueue) {
    // The test's own thread is not running a queue's block here, so there is no current queue.
    EXPECT_EQ(platform::dispatch::currentQueue(), nullptr);
    auto queue = platform::dispatch::serialQueue("qvserver-test");
    platform::dispatch::QueuePtr seen;
    // sync returns only after the block has run, so seen can be read on the next line without a
    // lock.
    queue->sync([&] { seen = platform::dispatch::currentQueue(); });
    EXPECT_EQ(seen, queue);
}

TEST(TimedStack, PushPopAndClear) {
    QVTimedStack stack(3);
    // The fourth push exceeds the capacity of 3 and discards the oldest entry, "a".
    for (const char* s : {"a", "b", "c", "d"}) stack.push(std::string(s));
    EXPECT_EQ(stack.count(), 3u);
    std::any objects[5];
    double times[5] = {};
    // Room for 5 is offered but 3 are stored, and the return value tells how many slots were
    // filled. Entries come newest first, so times[0] is the latest.
    ASSERT_EQ(stack.getObjects(objects, times, 5), 3u);
    EXPECT_EQ(std::any_cast<std::string>(objects[0]), "d");
    EXPECT_EQ(std::any_cast<std::string>(objects[1]), "c");
    EXPECT_EQ(std::any_cast<std::string>(objects[2]), "b");
    EXPECT_GE(times[0], times[2]);
    EXPECT_EQ(stack.contentsAsDicts()[0]["object"], "d");
    EXPECT_EQ(std::any_cast<std::string>(stack.popNonDestructive()), "d");
    EXPECT_EQ(stack.count(), 3u);
    EXPECT_EQ(std::any_cast<std::string>(stack.pop()), "d");
    EXPECT_EQ(stack.count(), 2u);

    QVTimedStack timed(10);
    // Explicit times keep the results independent of the clock: 20 and 30 are newer than 15, so
    // the count is 2.
    timed.pushWithTime(std::string("old"), 10);
    timed.pushWithTime(std::string("mid"), 20);
    timed.pushWithTime(std::string("new"), 30);
    EXPECT_EQ(timed.countMembersNewerThan(15), 2u);
    // An entry exactly at the limit stays: with a limit of 20 only the one at 10 is removed.
    timed.clearMembersOlderThan(20);
    ASSERT_EQ(timed.count(), 2u);
    double t = 0;
    EXPECT_EQ(std::any_cast<std::string>(timed.pop(&t)), "new");
    EXPECT_EQ(t, 30);
    EXPECT_EQ(std::any_cast<std::string>(timed.pop(&t)), "mid");
    // Popping an empty stack gives an empty any and resets the time to 0, overwriting the 20 left
    // by the previous pop.
    EXPECT_FALSE(timed.pop(&t).has_value());
    EXPECT_EQ(t, 0);
    EXPECT_NE(timed.description().find(" 0 objects"), std::string::npos);
}

TEST(TimedStack, AccessLockMakesOtherThreadsWait) {
    QVTimedStack stack(10);
    std::latch started(1);
    std::atomic<bool> pushed{false};
    // Taken before the other thread is created, so its push cannot get in first however the
    // threads are scheduled.
    stack.accessLock();
    std::thread other([&] {
        started.count_down();
        stack.push(std::string("other"));
        pushed = true;
    });
    // The latch shows only that the thread is running, not that it has reached the lock. The
    // checks hold in both cases, because its push cannot complete before accessUnlock.
    started.wait();
    // The holder's own operations re-enter; the other thread's push has not happened.
    stack.push(std::string("holder"));
    EXPECT_EQ(stack.count(), 1u);
    EXPECT_FALSE(pushed.load());
    stack.accessUnlock();
    other.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(stack.count(), 2u);
}

TEST(QVServer, EmptyArrayIsAnEmptyDictionary) {
    service().reset();
    Fault empty;
    empty.endpoint = "list";
    // The double answers "list" with [], which the client must deliver as an empty dictionary
    // rather than as an error or an array.
    empty.jsonBody = Value::array();
    service().addFault(empty);
    auto owned = makeServer();
    TestServer& server = *owned;
    Completion done;
    auto uuid = server.startRESTPath("list", Value{{"a", 1}}, done.block());
    ASSERT_TRUE(uuid.has_value());
    // The completion arrives through the main queue, which nothing else drains here, so the test
    // must pump it while waiting.
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return done.calls > 0; }, 60));
    EXPECT_EQ(done.error, nullptr);
    EXPECT_EQ(done.dict, Value::object());
    // The request's specs are kept only while it is in progress; its UUID finds nothing after
    // completion.
    EXPECT_FALSE(server.specsForUUID(*uuid).has_value());
    auto recorded = service().requestsTo("list");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].query, "compressed=1");
    EXPECT_EQ(recorded[0].body, R"({"a":1})");
}

TEST(QVServer, ThreeQuickFailuresGiveUpWithANotification) {
    service().reset();
    Fault drop;
    drop.endpoint = "ping";
    drop.drop = true;
    // Zero sets no limit here: all three attempts below are dropped. The proxy test uses 2, and
    // there the third attempt gets through.
    drop.count = 0;
    service().addFault(drop);
    auto owned = makeServer();
    TestServer& server = *owned;
    int posted = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kQVServerConnFailedNotification), &server, nullptr, [&](const platform::Notification&) { ++posted; });
    Completion done;
    server.startRESTPath("ping", std::nullopt, done.block());
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return done.calls > 0; }, 60));
    // Three attempts still end in one completion call and one notification.
    EXPECT_EQ(done.calls, 1);
    ASSERT_NE(done.error, nullptr);
    EXPECT_EQ(done.error->domain, "com.dovrekzo.Quarvel");
    EXPECT_EQ(done.error->code, 2);
    EXPECT_FALSE(done.dict.has_value());
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(service().requestsTo("ping").size(), 3u);
    // The first attempt is not a retry, so three requests leave two entries.
    EXPECT_EQ(server.retries().count(), 2u);
    EXPECT_TRUE(server.connections().empty());
}

TEST(QVServer, TurnProxyOffHoldsForRetriesToo) {
    ProxySourceReset reset;
    service().reset();
    twk::proxy::RecordingProxy proxy;
    ASSERT_TRUE(proxy.start());
    const std::string proxyURL = proxy.url();
    platform::http::setSystemProxySource([proxyURL](std::string_view) { return std::optional<std::string>(proxyURL); });
    Fault drop;
    drop.endpoint = "ping";
    drop.drop = true;
    // Two drops and then an answer make three requests. With the proxy's records still empty
    // afterwards, the retries are shown to bypass it as well as the first attempt.
    drop.count = 2;
    service().addFault(drop);
    auto owned = makeServer();
    TestServer& server = *owned;
    server.setTurnProxyOff(true);
    Completion done;
    server.startRESTPath("ping", std::nullopt, done.block());
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return done.calls > 0; }, 60));
    EXPECT_EQ(done.error, nullptr);
    EXPECT_EQ(done.dict, Value({{"pong", true}}));
    EXPECT_EQ(service().requestsTo("ping").size(), 3u);
    EXPECT_TRUE(proxy.records().empty());

    // Without turnProxyOff the same server goes through the proxy.
    server.setTurnProxyOff(false);
    Completion viaProxy;
    server.startRESTPath("ping", std::nullopt, viaProxy.block());
    ASSERT_TRUE(platform::dispatch::pumpMainUntil([&] { return viaProxy.calls > 0; }, 60));
    EXPECT_EQ(viaProxy.error, nullptr);
    // A request to an https URL reaches an HTTP proxy as CONNECT, so one such record proves the
    // setting is read anew for each request.
    EXPECT_EQ(proxy.count("CONNECT"), 1u);
}
