// The REST client base against the service double on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RecordingProxy.hpp"
#include "ServiceDouble.hpp"
#include "console_capture.hpp"
#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/http.hpp"
#include "quarvel/QVPQClient.hpp"

namespace {

using platform::Value;
using twk::service::Fault;

// A client whose base URL the tests can change or take away. The mutex lets a test replace the URL
// while the client reads it on another thread, and baseURL() returns a copy, so no reader holds on
// to the guarded string.
class TestClient : public QVPQClient {
public:
    std::optional<std::string> baseURL() const override {
        std::lock_guard g(mutex_);
        return base_;
    }
    void setBase(std::optional<std::string> base) {
        std::lock_guard g(mutex_);
        base_ = std::move(base);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> base_;
};

// One callback's outcome.
struct Outcome {
    // Held while the callback fills in the fields and while wait() looks at calls, so once wait()
    // has returned true the test sees all that the first call wrote.
    std::mutex mutex;
    std::condition_variable cv;
    // A count and not a flag, so that a test can also notice a second call.
    int calls = 0;
    platform::ErrorPtr error;
    std::optional<Value> dict;
    std::string queueLabel;
    std::thread::id thread;
    // Starts as true, so a test that expects false passes only if the callback really looked the
    // request up.
    bool wasActive = true;

    // The callback keeps a pointer to this Outcome, which must therefore outlive the request. The
    // UUID comes through a function because the request that has it exists only once the fetch has
    // been started; without a client and a function the lookup is left out.
    QVPQClient::Callback callback(QVPQClient* client = nullptr, std::function<platform::UUID()> uuid = nullptr) {
        return [this, client, uuid](platform::ErrorPtr e, std::optional<Value> d) {
            std::lock_guard g(mutex);
            ++calls;
            error = std::move(e);
            dict = std::move(d);
            queueLabel = platform::dispatch::currentQueueLabel();
            thread = std::this_thread::get_id();
            // Asks from inside the callback whether the client still lists the request; null means
            // it has already been taken off.
            if (client && uuid) wasActive = client->clientReqForUUID(uuid()) != nullptr;
            // Notified with the mutex still held, so a waiting test can't wake, return and destroy
            // the Outcome before this call is done.
            cv.notify_all();
        };
    }
    // Returns at once if the callback has already run, since the predicate is tested before any
    // waiting; false means that the time ran out.
    bool wait(double seconds = 60) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return calls > 0; });
    }
};

// Finds a port on loopback where nothing listens. The address is zeroed, so bind is asked for port
// 0 and the system picks a free one; getsockname then writes that port back into the same
// structure, and closing the socket leaves it without a listener.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One service double and one client serve all the tests of the suite, so what a test changes on
// them carries over unless SetUp puts it back.
class PQClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The pair is never deleted, so a second run of the suite in the same process finds it
        // here and uses it again.
        if (service_ == nullptr) {
            service_ = new twk::service::ServiceDouble();
            std::string error;
            ASSERT_TRUE(service_->start({}, &error)) << error;
            client_ = new TestClient();
            client_->setCAFile(service_->caFile());
        }
    }
    static void TearDownTestSuite() {
        // Both kept: late retries and callbacks may still reach them.
    }
    void SetUp() override {
        // Drops the faults and recorded requests of the test before. The base URL and the proxy
        // switch are put back for the same reason, as some tests change them.
        service_->reset();
        client_->setBase(service_->url() + "/pq/tarnwick");
        client_->setDisableProxies(false);
        // Reports no proxy, so that settings of the machine can't send the requests elsewhere.
        platform::http::setSystemProxySource([](std::string_view) { return std::optional<std::string>(); });
    }
    // Takes out the source that SetUp or the test put in, so it doesn't carry over to other
    // suites.
    void TearDown() override { platform::http::setSystemProxySource(nullptr); }

    static twk::service::ServiceDouble* service_;
    static TestClient* client_;
};

twk::service::ServiceDouble* PQClient::service_ = nullptr;
TestClient* PQClient::client_ = nullptr;

}  // namespace

TEST_F(PQClient, RepliesAndFaults) {
    const double retryDelay = platform::seconds(platform::dur::QVPQClientRetryDelay);
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        bool post;
        // All attempts, the first one included: a failure that is retried to the end gives 1 + 3 =
        // 4.
        size_t attempts;
        std::string domain;  // empty: no error
        int64_t code;
        std::string description;
        // Whether the callback gets a value. The array case has neither value nor error: the reply
        // is valid JSON but not an object.
        bool dict;
        std::vector<std::string> console;
    };
    // Builds a fault for the endpoint "thing". The cases that fail on all four attempts set count
    // to 0, which keeps the fault in force for the retries as well.
    auto fault = [](auto&& fill) {
        Fault f;
        f.endpoint = "thing";
        fill(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"object", std::nullopt, false, 1, "", 0, "", true, {}},
        {"array", fault([](Fault& f) { f.jsonBody = Value::array({1, 2}); }), true, 1, "", 0, "", false, {}},
        {"404 with JSON", fault([](Fault& f) {
             f.status = 404;
             f.jsonBody = Value{{"errors", {"x"}}};
         }),
         true, 1, "com.dovrekzo.Quarvel", 51144, "HTTP request failed with status 404", false, {}},
        {"not JSON", fault([](Fault& f) { f.rawBody = "not json"; }), false, 1, "NSCocoaErrorDomain", 3840, "", false,
         {}},
        {"dropped every time", fault([](Fault& f) {
             f.drop = true;
             f.count = 0;
         }),
         true, 4, "NSURLErrorDomain", platform::kURLErrorNetworkConnectionLost, "", false,
         {"Retrying: 1 of 3", "Retrying: 2 of 3", "Retrying: 3 of 3"}},
        {"slower than the idle time-out", fault([](Fault& f) {
             // Has to outlast the idle limit, which shrinks with the time scale. At a scale of
             // 0.02 that limit is 0.24 s and the delay 0.02 * 20 + 1 = 1.4 s; at 1.0 they are 12 s
             // and 21 s.
             f.delaySeconds = 20 * platform::timeScale() + 1;
             f.count = 0;
         }),
         true, 4, "NSURLErrorDomain", platform::kURLErrorTimedOut, "", false,
         {"Retrying: 1 of 3", "Retrying: 2 of 3", "Retrying: 3 of 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each case: a fault with count 0 would otherwise still answer the next one,
        // and the requests counted below would include earlier cases.
        service_->reset();
        if (c.fault) service_->addFault(*c.fault);
        // In place before the fetch starts, so that the first retry line can't be missed.
        twk::test::ConsoleCapture console;
        Outcome outcome;
        // Unknown endpoints get 404 from the double; "thing" is answered by the fault, or is a POST of
        // "get-account" shape for the plain object case.
        const std::string path = c.fault ? "thing" : "ping";
        auto req = c.fault ? client_->fetchRESTPath(path, c.post ? std::optional<Value>(Value{{"a", 1}}) : std::nullopt,
                                                    outcome.callback())
                           : client_->fetchRESTPath(path, std::nullopt, outcome.callback());
        ASSERT_NE(req, nullptr);
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.calls, 1);
        if (c.domain.empty()) {
            // The text after << is evaluated only when the check fails, so a null error is not
            // dereferenced here.
            EXPECT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        } else {
            ASSERT_NE(outcome.error, nullptr);
            EXPECT_EQ(outcome.error->domain, c.domain);
            EXPECT_EQ(outcome.error->code, c.code) << outcome.error->localizedDescription();
            // An empty description in the table means that the text is not checked.
            if (!c.description.empty()) {
                EXPECT_EQ(outcome.error->localizedDescription(), c.description);
            }
        }
        EXPECT_EQ(outcome.dict.has_value(), c.dict);
        if (c.dict) {
            EXPECT_EQ(*outcome.dict, Value({{"pong", true}}));
        }
        auto recorded = service_->requestsTo(path);
        // Fatal, because the checks below rely on the number of records.
        ASSERT_EQ(recorded.size(), c.attempts);
        for (size_t i = 1; i < recorded.size(); ++i) {
            // Only a lower bound, so a slow machine can't fail it. The delay starts when an
            // attempt has failed, and the gap between arrivals also contains the attempt itself.
            EXPECT_GE(std::chrono::duration<double>(recorded[i].arrival - recorded[i - 1].arrival).count(), retryDelay)
                << "attempt " << i;
        }
        if (!recorded.empty() && c.post) {
            EXPECT_EQ(recorded[0].method, "POST");
            EXPECT_EQ(recorded[0].body, R"({"a":1})");
        }
        EXPECT_EQ(console.lines(), c.console);
        // Despite its name, thisRetry() counts attempts from 1: it is 1 after a first attempt that
        // settles the request and 4 after three retries.
        EXPECT_EQ(req->thisRetry(), c.attempts);
    }
}

TEST_F(PQClient, ClosedPortFailsAfterFourAttempts) {
    // Nothing listens on this port, so the connection is refused and the error is the one for a
    // failed connect, not for a time-out.
    client_->setBase("https://127.0.0.1:" + std::to_string(closedPort()) + "/pq/tarnwick");
    twk::test::ConsoleCapture console;
    Outcome outcome;
    auto req = client_->fetchRESTPath("ping", std::nullopt, outcome.callback());
    ASSERT_TRUE(outcome.wait());
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
    EXPECT_EQ(outcome.error->code, platform::kURLErrorCannotConnectToHost);
    EXPECT_EQ(req->thisRetry(), 4u);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Retrying: 1 of 3", "Retrying: 2 of 3", "Retrying: 3 of 3"}));
}

TEST_F(PQClient, CancelDuringAnAttempt) {
    Fault slow;
    slow.endpoint = "ping";
    // Keeps the attempt open long enough for the cancel to meet it.
    slow.delaySeconds = 30;
    service_->addFault(slow);
    Outcome outcome;
    auto req = client_->fetchRESTPath("ping", std::nullopt, outcome.callback());
    // Cancels only after the double has seen the request; an earlier cancel could come before the
    // attempt had begun.
    ASSERT_TRUE(service_->waitForRequests(1, "ping", 60));
    req->cancel();
    ASSERT_TRUE(outcome.wait());
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->code, platform::kURLErrorCancelled);
    // A cancelled attempt ends with an error but, unlike a dropped one, is not tried again.
    EXPECT_EQ(service_->requestsTo("ping").size(), 1u);
    EXPECT_EQ(req->thisRetry(), 1u);
}

TEST_F(PQClient, CancelBetweenAttemptsIsNotLost) {
    Fault drop;
    drop.endpoint = "ping";
    drop.drop = true;
    // Stays in force, so a retry that was sent in spite of the cancel would fail as well and lead
    // to still more requests.
    drop.count = 0;
    service_->addFault(drop);
    Outcome outcome;
    // Guards req, which the sink reads on another thread. The fetch is started with the mutex
    // held, so if the first failure is reported before req is assigned, the sink waits for it and
    // doesn't skip the cancel.
    std::mutex reqMutex;
    QVPQClientReqPtr req;
    // Cancels the moment the first failure is reported, before its retry is due.
    platform::console::setSinkForTesting([&](std::string_view text) {
        // The sink sees each console line; only the first retry message is to trigger the cancel.
        if (text != "Retrying: 1 of 3") return;
        std::lock_guard g(reqMutex);
        if (req) req->cancel();
    });
    {
        std::lock_guard g(reqMutex);
        req = client_->fetchRESTPath("ping", std::nullopt, outcome.callback());
    }
    ASSERT_TRUE(outcome.wait());
    // The sink refers to locals of this test, so it is taken out before the checks below, which
    // can return early.
    platform::console::setSinkForTesting(nullptr);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->code, platform::kURLErrorCancelled);
    // Well past the retry's due time, nothing more has been sent.
    auto passed = std::make_shared<platform::dispatch::Semaphore>();
    // The retry would be due after one delay; waiting four leaves three more in which a late
    // request would show. The block holds a share of the semaphore, so it may still run after the
    // wait has given up.
    client_->clientQueue_concurrent()->after(4 * platform::seconds(platform::dur::QVPQClientRetryDelay),
                                             [passed] { passed->signal(); });
    ASSERT_TRUE(passed->waitFor(60));
    EXPECT_EQ(service_->requestsTo("ping").size(), 1u);
    EXPECT_EQ(req->thisRetry(), 1u);
    EXPECT_EQ(outcome.calls, 1);
    // A cancelled request must also leave the client's list of active fetches.
    EXPECT_TRUE(client_->reqUUIDs().empty());
}

TEST_F(PQClient, NoBaseURL) {
    client_->setBase(std::nullopt);
    Outcome outcome;
    // The fetch returns no request, yet the error still reaches the callback, and on the client's
    // queue like other outcomes. A caller that gets null must not report the failure a second
    // time.
    EXPECT_EQ(client_->fetchRESTPath("ping", std::nullopt, outcome.callback()), nullptr);
    ASSERT_TRUE(outcome.wait());
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain, "com.dovrekzo.Quarvel");
    EXPECT_EQ(outcome.error->code, 20001);
    EXPECT_EQ(outcome.error->localizedDescription(), "Need to implement +baseURL in a subclass of QVPQClient");
    EXPECT_EQ(outcome.queueLabel, "QVPQClient_c_q");
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(PQClient, CallbackOnTheClientQueueAfterLeavingActiveFetches) {
    std::mutex m;
    std::vector<size_t> sizes;
    // Notes the number of active fetches at each change: 1 when the request is added and 0 when it
    // is removed. The vector has its own mutex because the removal happens off the test's thread.
    auto token = client_->addObserver("activeFetches", 0, "", [&](const platform::KeyValueChange&) {
        std::lock_guard g(m);
        sizes.push_back(client_->reqUUIDs().size());
    });
    Outcome outcome;
    QVPQClientReqPtr req;
    std::mutex reqMutex;
    {
        std::lock_guard g(reqMutex);
        // The fetch runs with reqMutex held, and the callback takes the same mutex to read the
        // UUID, so it waits until req is assigned. This works only because the callback runs on
        // another thread; one called from within fetchRESTPath would lock up here.
        req = client_->fetchRESTPath("ping", std::nullopt, outcome.callback(client_, [&] {
                                         std::lock_guard g2(reqMutex);
                                         return req->UUID();
                                     }));
    }
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.queueLabel, "QVPQClient_c_q");
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    // The request has left the active list before its callback runs, so a callback that looks at
    // the list doesn't find its own request there.
    EXPECT_FALSE(outcome.wasActive);
    std::lock_guard g(m);
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 0}));
    EXPECT_NE(req->description().find(req->UUID().string() + " GET " + service_->url() + "/pq/tarnwick/ping"),
              std::string::npos);
    EXPECT_TRUE(req->description().starts_with("<QVPQClientReq: 0x"));
}

TEST_F(PQClient, RegularSessionFollowsTheSystemProxyTheOtherNever) {
    twk::proxy::RecordingProxy proxy;
    ASSERT_TRUE(proxy.start());
    const std::string proxyURL = proxy.url();
    platform::http::setSystemProxySource([proxyURL](std::string_view) { return std::optional<std::string>(proxyURL); });

    Outcome regular;
    client_->fetchRESTPath("ping", std::nullopt, regular.callback());
    ASSERT_TRUE(regular.wait());
    EXPECT_EQ(regular.error, nullptr);
    // One CONNECT means that the request went through the proxy as a tunnel to the double.
    EXPECT_EQ(proxy.count("CONNECT"), 1u);

    // Forgets the CONNECT above, so the check for no records covers the second fetch only. The
    // proxy source stays as it was; just the client's switch changes.
    proxy.clear();
    client_->setDisableProxies(true);
    EXPECT_EQ(client_->session(), client_->sessionDisableProxies());
    Outcome direct;
    client_->fetchRESTPath("ping", std::nullopt, direct.callback());
    ASSERT_TRUE(direct.wait());
    EXPECT_EQ(direct.error, nullptr);
    EXPECT_TRUE(proxy.records().empty());
    // Both fetches reached the double, one through the tunnel and one directly.
    EXPECT_EQ(service_->requestsTo("ping").size(), 2u);
}

TEST_F(PQClient, PathAppendedAsOnePathComponent) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"https://h/pq/tarnwick", "sync", "https://h/pq/tarnwick/sync"},
        {"https://h/pq/tarnwick/", "sync", "https://h/pq/tarnwick/sync"},
        {"https://h/pq", "a/b", "https://h/pq/a/b"},
        {"https://h/pq", "a b?c#d%", "https://h/pq/a%20b%3Fc%23d%25"},
        {"https://h/pq", "x:@!$&'()*+,;=-._~", "https://h/pq/x:@!$&'()*+,;=-._~"},
    };
    // Exactly one slash joins the two, whether or not the base ends in one, and a slash inside the
    // path is kept. Characters that would end the path are escaped: an open "?" would start a
    // query and "#" a fragment, so "a b?c#d%" becomes "a%20b%3Fc%23d%25".
    for (const Case& c : cases) EXPECT_EQ(QVPQClient::URLByAppendingPathComponent(c.base, c.path), c.url);
}

// A hostile service: a reply without end, a deflate bomb, a reply that never stops trickling, and
// a redirect to another host. Each attempt ends within its limits; nothing reaches the other host.
TEST_F(PQClient, HostileRepliesEndWithinTheLimits) {
    // The redirects lead back to this same double under the name localhost instead of the address
    // the client uses. To the client that is another host, but if it followed, the request would
    // be recorded here as "elsewhere".
    const int port = service_->port();
    struct Case {
        const char* name;
        Fault fault;
        bool post;
        int64_t code;
        std::string domain;
        std::string description;
    };
    auto fault = [](auto&& fill) {
        Fault f;
        f.endpoint = "thing";
        fill(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"endless body", fault([](Fault& f) { f.endless = true; }), false,
         platform::kURLErrorDataLengthExceedsMaximum, "NSURLErrorDomain", "response too large"},
        {"deflate bomb", fault([](Fault& f) { f.deflateBombBytes = size_t{64} << 20; }), false,
         platform::kURLErrorDataLengthExceedsMaximum, "NSURLErrorDomain", "response too large"},
        {"a byte at a time", fault([](Fault& f) { f.trickleSeconds = 0.06; }), false,
         platform::kURLErrorTimedOut, "NSURLErrorDomain", ""},
        {"307 to another host", fault([port](Fault& f) {
             // A 307 asks for the same method and body again, so a client that followed it would
             // hand the posted value to the other host.
             f.status = 307;
             f.headers = {{"Location", "https://localhost:" + std::to_string(port) + "/pq/tarnwick/elsewhere"}};
             f.rawBody = "";
         }),
         true, 51144, "com.dovrekzo.Quarvel", "HTTP request failed with status 307"},
        {"301 to another host", fault([port](Fault& f) {
             f.status = 301;
             f.headers = {{"Location", "https://localhost:" + std::to_string(port) + "/pq/tarnwick/elsewhere"}};
             // A body that would pass as a good reply if the status were ignored; the check on
             // dict below makes sure it isn't handed over.
             f.jsonBody = Value{{"pong", true}};
         }),
         false, 51144, "com.dovrekzo.Quarvel", "HTTP request failed with status 301"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trickle: total limit 2.4 s, idle 0.24 s, so a byte every 0.06 s keeps it from idling. The
        // caps: the real limits, so only the cap can end them however slow the machine.
        platform::ScopedTimeScale scale(c.fault.trickleSeconds > 0 ? 0.02 : 1.0);
        service_->reset();
        service_->addFault(c.fault);
        Outcome outcome;
        auto req = client_->fetchRESTPath("thing", c.post ? std::optional<Value>(Value{{"secret", "s3"}}) : std::nullopt,
                                          outcome.callback());
        ASSERT_NE(req, nullptr);
        // A time-out would be retried; one attempt shows the limit.
        req->setMaxRetries(0);
        // At scale 1.0 the total limit is 2.4 / 0.02 = 120 s, so a body without end that only the
        // clock stopped would miss this wait; the size cap has to end it.
        ASSERT_TRUE(outcome.wait(30));
        ASSERT_NE(outcome.error, nullptr);
        EXPECT_EQ(outcome.error->domain, c.domain);
        EXPECT_EQ(outcome.error->code, c.code) << outcome.error->localizedDescription();
        if (!c.description.empty()) {
            EXPECT_EQ(outcome.error->localizedDescription(), c.description);
        }
        // What had arrived before the limit was reached is not passed on.
        EXPECT_FALSE(outcome.dict.has_value());
        EXPECT_EQ(service_->requestsTo("thing").size(), 1u);
        EXPECT_TRUE(service_->requestsTo("elsewhere").empty());
    }
}

// The cap is not retried; other failures still are.
TEST_F(PQClient, ReplyOverTheCapIsNotRetried) {
    platform::ScopedTimeScale scale(1.0);  // only the cap ends it
    Fault f;
    f.endpoint = "thing";
    f.endless = true;
    // The fault would answer retries too, so each of them would reach the double and be counted.
    f.count = 0;
    service_->addFault(f);
    Outcome outcome;
    auto req = client_->fetchRESTPath("thing", std::nullopt, outcome.callback());
    ASSERT_TRUE(outcome.wait());
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->code, platform::kURLErrorDataLengthExceedsMaximum);
    // The number of retries is left alone here, unlike in the test above, so a single attempt
    // shows that the client itself treats this error as final.
    EXPECT_EQ(req->thisRetry(), 1u);
    EXPECT_EQ(service_->requestsTo("thing").size(), 1u);
}
