// The process's HTTP engine against real servers on loopback: the service double (HTTPS), a plain
// HTTP server, and the recording proxy.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RecordingProxy.hpp"
#include "ServiceDouble.hpp"
#include "platform/dispatch.hpp"
#include "platform/http.hpp"

namespace {

namespace http = platform::http;

// Collects completions; waits for a count.
struct Results {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<http::Response> responses;
    std::vector<std::string> labels;

    // Captures this, so the Results must outlive the transfers given to it. The response and its
    // label are stored under one lock and therefore share an index. Notifying under the lock
    // matters too: a waiter needs the mutex before it can return and let the object, cv included,
    // go out of scope.
    http::Completion completion(std::string label = {}) {
        return [this, label](http::Response r) {
            std::lock_guard g(mutex);
            responses.push_back(std::move(r));
            labels.push_back(label);
            cv.notify_all();
        };
    }
    // Returns as soon as at least n completions are in, or false after the time limit; the
    // predicate also covers completions that came before the wait. Since surplus ones do not fail
    // it, tests that require an exact number check the size afterwards.
    bool waitFor(size_t n, double seconds = 60) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return responses.size() >= n; });
    }
    size_t count() {
        std::lock_guard g(mutex);
        return responses.size();
    }
};

// A plain HTTP server on loopback answering each path with its own text; counts requests.
class PlainServer {
public:
    PlainServer() {
        // A thread per concurrent transfer, and no idle connection holding one.
        server_.new_task_queue = [] { return new httplib::ThreadPool(80); };
        server_.set_keep_alive_max_count(1);
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            res.set_content("body of " + req.path, "text/plain");
        });
        // The system picks a free port. Binding here, before the thread starts, means url() is
        // usable once the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PlainServer() {
        // Makes listen_after_bind return, without which the join would wait for ever; a thread
        // destroyed while still joinable would end the process.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int hits() const { return hits_.load(); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Atomic because handlers on several pool threads count while the test's thread reads.
    std::atomic<int> hits_{0};
};

// One service double serves the whole suite, so it starts once and is reset before each test. The
// proxy source is set for the process and is cleared after each test, so that one test's proxy
// does not carry the next one's traffic.
class HttpEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new twk::service::ServiceDouble();
        std::string error;
        ASSERT_TRUE(service_->start({}, &error)) << error;
    }
    static void TearDownTestSuite() {
        service_->stop();
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { service_->reset(); }
    void TearDown() override { http::setSystemProxySource(nullptr); }

    // Adds the service double's authority; a transport without it refuses the double, as the
    // "unknown authority" row below shows.
    http::TransportPtr trusting(http::ProxyMode mode = http::ProxyMode::None) {
        auto t = http::Transport::make(mode, platform::dispatch::concurrentQueue("http-test"));
        t->setCAFile(service_->caFile());
        return t;
    }
    static http::Request get(std::string url) {
        http::Request r;
        r.url = std::move(url);
        r.connectTimeout = 30;
        r.idleTimeout = 30;
        return r;
    }

    static twk::service::ServiceDouble* service_;
};

twk::service::ServiceDouble* HttpEngine::service_ = nullptr;

}  // namespace

TEST_F(HttpEngine, ManyConcurrentTransfersEachCompleteOnceWithTheirBody) {
    PlainServer plain;
    auto transport = http::Transport::make(http::ProxyMode::None);
    Results results;
    constexpr int kCount = 64;
    // The number serves as path and as label, so each body can be matched to its own request in
    // whatever order the replies come.
    for (int i = 0; i < kCount; ++i) {
        http::start(transport, get(plain.url("/item/" + std::to_string(i))), results.completion(std::to_string(i)));
    }
    ASSERT_TRUE(results.waitFor(kCount));
    // One more transfer through the same engine: a late duplicate would have arrived before it.
    Results last;
    http::start(transport, get(plain.url("/last")), last.completion());
    ASSERT_TRUE(last.waitFor(1));
    std::lock_guard g(results.mutex);
    ASSERT_EQ(results.responses.size(), static_cast<size_t>(kCount));
    std::map<std::string, int> seen;
    for (size_t i = 0; i < results.responses.size(); ++i) {
        const http::Response& r = results.responses[i];
        EXPECT_EQ(r.error, nullptr) << (r.error ? r.error->localizedDescription() : "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "body of /item/" + results.labels[i]);
        ++seen[results.labels[i]];
    }
    // 64 responses with 64 different labels mean one each; a lost reply made up for by a double
    // one would leave 63.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
}

// The engine's thread with nothing to transfer sleeps until the next start: over 1.5 s it is not
// switched in once (a loop that turns every second would be), and a start afterwards still completes.
TEST_F(HttpEngine, IdleEngineThreadSleepsUntilTheNextStart) {
    PlainServer plain;
    auto transport = http::Transport::make(http::ProxyMode::None);
    Results first;
    // A first transfer, so that the engine's thread exists before the test looks for it.
    http::start(transport, get(plain.url("/first")), first.completion());
    ASSERT_TRUE(first.waitFor(1));
    // Looks the thread up by name under /proc/self/task and adds up both kinds of context switch,
    // so being woken and being preempted both count. nullopt means there is no such thread.
    auto engineThreadSwitches = []() -> std::optional<long> {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != "platform.http") continue;
            std::ifstream status(entry.path() / "status");
            long total = 0;
            for (std::string line; std::getline(status, line);) {
                for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                    // starts_with keeps the keys apart: the shorter one occurs inside the
                    // "nonvoluntary" line, but not at its start, so nothing is counted twice.
                    if (line.starts_with(key)) total += std::stol(line.substr(std::strlen(key)));
                }
            }
            return total;
        }
        return std::nullopt;
    };
    // The completion is delivered on another queue: let the engine's loop reach its wait first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::optional<long> before = engineThreadSwitches();
    ASSERT_TRUE(before.has_value()) << "no thread named platform.http";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Compares optionals, so a thread that has gone fails here as well.
    EXPECT_EQ(engineThreadSwitches(), before);

    Results second;
    http::start(transport, get(plain.url("/second")), second.completion());
    ASSERT_TRUE(second.waitFor(1, 10));
    std::lock_guard g(second.mutex);
    EXPECT_EQ(second.responses[0].body, "body of /second");
}

TEST_F(HttpEngine, CancelRacingCompletionGivesExactlyOneCompletion) {
    PlainServer plain;
    auto transport = http::Transport::make(http::ProxyMode::None);
    Results results;
    constexpr int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) {
        http::TransferPtr transfer = http::start(transport, get(plain.url("/race")), results.completion());
        // Cancels from another thread while the reply may be under way. Either outcome is allowed,
        // the cancelled error or the full body, but there must be one and only one.
        std::thread canceller([transfer] { transfer->cancel(); });
        canceller.join();
        ASSERT_TRUE(results.waitFor(static_cast<size_t>(i) + 1));
        transfer->cancel();  // after the completion: nothing
    }
    Results last;
    // As in the test of many transfers, a late duplicate would come in before this one, so the
    // exact count can be checked after it.
    http::start(transport, get(plain.url("/last")), last.completion());
    ASSERT_TRUE(last.waitFor(1));
    std::lock_guard g(results.mutex);
    EXPECT_EQ(results.responses.size(), static_cast<size_t>(kRounds));
    for (const http::Response& r : results.responses) {
        if (r.error) {
            EXPECT_EQ(r.error->code, platform::kURLErrorCancelled);
        } else {
            EXPECT_EQ(r.body, "body of /race");
        }
    }
}

TEST_F(HttpEngine, FailuresMapToThePlatformCodes) {
    PlainServer plain;
    // A reply held back beyond the idle time-out.
    twk::service::Fault slow;
    slow.endpoint = "ping";
    slow.delaySeconds = 5;
    service_->addFault(slow);
    // A body over the cap.
    twk::service::Fault big;
    big.endpoint = "big";
    big.rawBody = std::string(100000, 'x');
    service_->addFault(big);
    // A redirect from https to http.
    twk::service::Fault redirect;
    redirect.endpoint = "redirect";
    redirect.status = 302;
    redirect.headers = {{"Location", plain.url("/downgraded")}};
    redirect.rawBody = "moved";
    service_->addFault(redirect);

    // trust decides whether the transport knows the double's authority, idle and cap go into the
    // request, and code is the error expected. The "unknown authority" row asks for the same
    // address as the first and fails on the certificate instead, before the held-back reply
    // matters.
    struct Case {
        const char* name;
        std::string url;
        bool trust;
        double idle;
        std::optional<size_t> cap;
        int64_t code;
    } cases[] = {
        {"idle time-out", service_->url() + "/pq/tarnwick/ping", true, 0.3, std::nullopt, platform::kURLErrorTimedOut},
        {"over the cap", service_->url() + "/pq/tarnwick/big", true, 30, 1000, platform::kURLErrorDataLengthExceedsMaximum},
        {"https to http", service_->url() + "/pq/tarnwick/redirect", true, 30, std::nullopt,
         platform::kURLErrorUnsupportedURL},
        {"unknown authority", service_->url() + "/pq/tarnwick/ping", false, 30, std::nullopt,
         platform::kURLErrorServerCertificateUntrusted},
        {"nobody listening", "https://127.0.0.1:1/", true, 30, std::nullopt, platform::kURLErrorCannotConnectToHost},
        {"not a URL scheme it speaks", "ftp://127.0.0.1/", true, 30, std::nullopt, platform::kURLErrorUnsupportedURL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = c.trust ? trusting() : http::Transport::make(http::ProxyMode::None);
        http::Request r = get(c.url);
        r.idleTimeout = c.idle;
        r.maxBodyBytes = c.cap;
        r.followRedirects = true;  // the downgrade is refused even then
        Results results;
        http::start(transport, r, results.completion());
        ASSERT_TRUE(results.waitFor(1));
        const http::Response& response = results.responses[0];
        ASSERT_NE(response.error, nullptr);
        EXPECT_EQ(response.error->domain, platform::kURLErrorDomain);
        EXPECT_EQ(response.error->code, c.code) << response.error->localizedDescription();
        // Also when part of the body had arrived before the cap was passed: a failed transfer
        // hands over no partial data.
        EXPECT_TRUE(response.body.empty());
    }
    // The plain server is the target of the downgrade, so 0 hits show that the redirect was
    // refused before a request went out in the clear.
    EXPECT_EQ(plain.hits(), 0);
}

TEST_F(HttpEngine, RedirectsFollowedOnlyWhenAsked) {
    twk::service::Fault redirect;
    redirect.endpoint = "moved";
    // 307 keeps method and body, unlike 302, for which clients commonly turn a POST into a GET.
    redirect.status = 307;
    redirect.headers = {{"Location", "https://localhost:" + std::to_string(service_->port()) + "/pq/tarnwick/ping"}};
    redirect.rawBody = "moved";
    // With 0 the fault answers in both rounds, not just the first.
    redirect.count = 0;
    service_->addFault(redirect);
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "followed" : "not followed");
        service_->clearRequests();
        http::Request r = get(service_->url() + "/pq/tarnwick/moved");
        r.method = "POST";
        r.body = R"({"email":"a@b.example"})";
        r.followRedirects = follow;
        Results results;
        http::start(trusting(), r, results.completion());
        ASSERT_TRUE(results.waitFor(1));
        const http::Response& response = results.responses[0];
        EXPECT_EQ(response.error, nullptr);
        // ping answers 405 to a POST, so this status shows that the redirect was followed with the
        // method unchanged.
        EXPECT_EQ(response.status, follow ? 405 : 307);
        // The other host gets the replayed body only when redirects are followed.
        EXPECT_EQ(service_->requestsTo("ping").size(), follow ? 1u : 0u);
    }
    service_->clearFaults();
}

TEST_F(HttpEngine, SystemModeFollowsTheProxySourceNoneModeNever) {
    twk::proxy::RecordingProxy proxy;
    ASSERT_TRUE(proxy.start());
    const std::string proxyURL = proxy.url();
    // Offers the recording proxy for every address, so only the transport's mode decides whether
    // it is used.
    http::setSystemProxySource([proxyURL](std::string_view) { return std::optional<std::string>(proxyURL); });

    Results system;
    http::start(trusting(http::ProxyMode::System), get(service_->url() + "/pq/tarnwick/ping"), system.completion());
    ASSERT_TRUE(system.waitFor(1));
    EXPECT_EQ(system.responses[0].error, nullptr);
    EXPECT_EQ(system.responses[0].body, R"({"pong":true})");
    EXPECT_EQ(proxy.count("CONNECT"), 1u);

    proxy.clear();
    Results none;
    http::start(trusting(http::ProxyMode::None), get(service_->url() + "/pq/tarnwick/ping"), none.completion());
    ASSERT_TRUE(none.waitFor(1));
    EXPECT_EQ(none.responses[0].error, nullptr);
    EXPECT_TRUE(proxy.records().empty());
    // One through the proxy and one direct: the second request did reach the service, so the empty
    // proxy record is not due to a transfer that never happened.
    EXPECT_EQ(service_->requestsTo("ping").size(), 2u);
}

TEST_F(HttpEngine, EnvironmentProxySource) {
    using Vars = std::map<std::string, std::string>;
    // The variables are passed in as a map, so the real environment plays no part. Expected order:
    // the variable for the URL's scheme, then all_proxy, lower case before upper where both are
    // set, and no_proxy overrides them all. An entry matches a whole host or a suffix at a dot:
    // example.org covers svc.example.org but not badexample.org. Ports, blanks around entries and
    // the brackets of an IPv6 address do not count.
    struct Case {
        const char* name;
        Vars vars;
        const char* url;
        std::optional<std::string> proxy;
    } cases[] = {
        {"nothing set", {}, "https://a.example/", std::nullopt},
        {"https by scheme", {{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:2"}}, "https://a.example/",
         "http://s:1"},
        {"http by scheme", {{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:2"}}, "http://a.example/",
         "http://p:2"},
        {"lower case first", {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}}, "https://a/",
         "http://low:1"},
        {"upper case alone", {{"HTTPS_PROXY", "http://up:1"}}, "https://a/", "http://up:1"},
        {"all_proxy fallback", {{"all_proxy", "socks5h://s:9"}}, "https://a.example/", "socks5h://s:9"},
        {"ALL_PROXY fallback", {{"ALL_PROXY", "socks5h://s:9"}}, "http://a.example/", "socks5h://s:9"},
        {"scheme before all_proxy", {{"all_proxy", "socks5h://s:9"}, {"http_proxy", "http://p:2"}}, "http://a/",
         "http://p:2"},
        {"no_proxy suffix", {{"https_proxy", "http://s:1"}, {"no_proxy", "example.org,.local"}},
         "https://svc.example.org/x", std::nullopt},
        {"no_proxy exact", {{"https_proxy", "http://s:1"}, {"no_proxy", "svc.example.org"}}, "https://svc.example.org/",
         std::nullopt},
        {"no_proxy leading dot", {{"https_proxy", "http://s:1"}, {"no_proxy", ".local"}}, "https://box.local:8443/",
         std::nullopt},
        {"no_proxy not a suffix", {{"https_proxy", "http://s:1"}, {"no_proxy", "example.org"}},
         "https://badexample.org/", "http://s:1"},
        {"no_proxy star", {{"all_proxy", "socks5h://s:9"}, {"NO_PROXY", "*"}}, "https://a/", std::nullopt},
        {"no_proxy IPv6", {{"https_proxy", "http://s:1"}, {"no_proxy", "::1"}}, "https://[::1]:8443/", std::nullopt},
        {"no_proxy with blanks", {{"https_proxy", "http://s:1"}, {"no_proxy", " a.test , b.test "}},
         "https://b.test/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::environmentProxyFor(c.vars, c.url), c.proxy);
        // The source built from the same map must give the same answer as the direct call.
        EXPECT_EQ(http::environmentProxySource(c.vars)(c.url), c.proxy);
    }
}
