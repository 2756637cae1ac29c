// The service's REST client against the service double.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "ServiceDoubleEnvironment.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKReg.hpp"
#include "core/TWKSettings.hpp"
#include "event_capture.hpp"
#include "platform/date.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVNetworkInterfaceLister.hpp"

namespace {

using platform::Value;
using twk::test::serviceDouble;

// Calls TWKClient's endpoints and compares what the double recorded with what the callback
// received. Outcome carries a result across threads: the client calls back on its own queue,
// done() stores the values under a mutex, and wait() blocks the test until they are there. No main
// queue pumping is needed, unlike in the store's tests. Tests usually clear or reset the double,
// make one call, wait, then read the request log. The double, the clients and the TWKReg record
// are shared, so a leftover request or account can change what a later test sees.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    platform::ErrorPtr error;
    std::optional<Value> dict;
    std::string queueLabel;

    QVPQClient::Callback callback() {
        return [this](platform::ErrorPtr e, std::optional<Value> d) { done(std::move(e), std::move(d)); };
    }
    // A resync reports just an error, so dict stays empty for these calls.
    TWKClient::ResyncCallback resyncCallback() {
        return [this](platform::ErrorPtr e) { done(std::move(e), std::nullopt); };
    }
    // Runs on the client's queue. notify_all is called with the mutex still held, so wait() cannot
    // return, and the test cannot destroy this object, until the notification is done.
    void done(platform::ErrorPtr e, std::optional<Value> d) {
        std::lock_guard g(mutex);
        ++calls;
        error = std::move(e);
        dict = std::move(d);
        // The label has to be read inside the callback, since it depends on the queue running at
        // that moment.
        queueLabel = platform::dispatch::currentQueueLabel();
        cv.notify_all();
    }
    // The predicate covers a callback that came before the wait began as well as spurious wakeups.
    // False means 60 seconds passed without a call.
    bool wait() {
        std::unique_lock l(mutex);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return calls > 0; });
    }
};

// A value that is not an object gives an empty set, so a missing body shows up as a mismatch
// against the expected keys.
std::set<std::string> keysOf(const Value& v) {
    std::set<std::string> keys;
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) keys.insert(it.key());
    return keys;
}

// Seconds since the reference date as a fractional number, the same scale as the date the client
// puts in its bodies.
double now2001() { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); }

}  // namespace

// Sends one request per endpoint and compares the exact set of body keys, so an added or dropped
// key fails. The client supplies some itself: platform, short and date are not arguments of these
// calls. Unlinking goes to the same path as linking, told apart by the absent username and
// password.
TEST(TWKClient, EndpointsSendTheirBodies) {
    serviceDouble().reset();
    const std::string code = serviceDouble().createAccount("t@example.org")["regcode"];
    TWKClient& regular = TWKClient::sharedClient();
    TWKClient& direct = TWKClient::sharedDisableProxiesClient();
    EXPECT_FALSE(regular.disableProxies());
    EXPECT_TRUE(direct.disableProxies());
    EXPECT_EQ(TWKClient::apiBaseURL(), serviceDouble().url() + "/pq/tarnwick");

    struct Case {
        const char* name;
        std::function<QVPQClientReqPtr(QVPQClient::Callback)> call;
        const char* path;
        const char* method;
        std::set<std::string> keys;  // empty: no body
    } cases[] = {
        {"ping", [&](auto cb) { return regular.pingWithCB(cb); }, "ping", "GET", {}},
        {"create-account",
         [&](auto cb) { return regular.createAccountWithEmail("n@example.org", "N", "M", "fr", "U", true, cb); },
         "create-account", "POST", {"email", "first", "last", "icc", "udid", "resend", "platform", "date"}},
        {"lookup-email", [&](auto cb) { return regular.lookupAccountWithEmail("n@example.org", cb); }, "lookup-email",
         "POST", {"email", "date"}},
        {"sync", [&](auto cb) { return direct.syncWithCode(code, {"2001:db8::1"}, cb); }, "sync", "POST",
         {"regcode", "ips", "date"}},
        {"csr with san", [&](auto cb) { return direct.submitCSR("PEM", code, "UU", "email:x@y", cb); }, "csr", "POST",
         {"regcode", "csr", "csr_uuid", "short", "san", "date"}},
        {"csr without san", [&](auto cb) { return direct.submitCSR("PEM", code, "UU", std::nullopt, cb); }, "csr",
         "POST", {"regcode", "csr", "csr_uuid", "short", "date"}},
        {"link", [&](auto cb) { return regular.linkKezAccountUsername("u", "p", code, cb); }, "link-kez-account", "POST",
         {"regcode", "kez_username", "kez_pw", "date"}},
        {"unlink", [&](auto cb) { return regular.unlinkKezAccountForCode(code, cb); }, "link-kez-account", "POST",
         {"regcode", "date"}},
        {"csr-kez", [&](auto cb) { return regular.submitKezCSR("PEM", code, "inst-1", cb); }, "csr-kez", "POST",
         {"regcode", "iuid", "csr", "date"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing at the start of a case, not the end, leaves the last case's request in the log
        // for the csr-kez check after the loop.
        serviceDouble().clearRequests();
        Outcome outcome;
        // Taken before the call so that the body's date can be bracketed: from one second before
        // this moment to one second after the check.
        const double before = now2001();
        ASSERT_NE(c.call(outcome.callback()), nullptr);
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.error, nullptr);
        EXPECT_EQ(outcome.queueLabel, "QVPQClient_c_q");
        auto recorded = serviceDouble().requests();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].path, std::string("/pq/tarnwick/") + c.path);
        EXPECT_EQ(recorded[0].method, c.method);
        // The ping has no body and so no date; the checks below would have nothing to read.
        if (c.keys.empty()) {
            EXPECT_TRUE(recorded[0].body.empty());
            continue;
        }
        EXPECT_EQ(keysOf(recorded[0].json), c.keys);
        // The date has to be a JSON number with a fraction part, not an integer or a string.
        ASSERT_TRUE(recorded[0].json["date"].is_number_float());
        const double date = recorded[0].json["date"];
        EXPECT_GE(date, before - 1);
        EXPECT_LE(date, now2001() + 1);
    }
    // Values as given.
    auto csr = serviceDouble().requestsTo("csr-kez");
    ASSERT_EQ(csr.size(), 1u);
    EXPECT_EQ(csr[0].json["iuid"], "inst-1");
    EXPECT_EQ(csr[0].json["regcode"], code);
}

// The caller's date of 5 must not reach the service; the client writes the current time over it.
// The reply passes through to the callback as it came, including its empty errors list.
TEST(TWKClient, DateReplacesAGivenDate) {
    serviceDouble().reset();
    Outcome outcome;
    TWKClient::sharedClient().fetchRESTPathBaseJSONDict("lookup-email", Value{{"email", "d@example.org"}, {"date", 5}},
                                                        outcome.callback());
    ASSERT_TRUE(outcome.wait());
    auto recorded = serviceDouble().requestsTo("lookup-email");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_NEAR(recorded[0].json["date"].get<double>(), now2001(), 5.0);
    EXPECT_EQ(outcome.dict, Value({{"errors", Value::array()}, {"disposition", 2}}));
}

// An empty code is refused before sending. The null return says there is no request to hold, but
// the callback still comes, on the client's queue like that of a real reply, so callers need one
// path for both.
TEST(TWKClient, EmptyCredentialSendsNothing) {
    serviceDouble().reset();
    TWKClient& client = TWKClient::sharedDisableProxiesClient();
    std::vector<std::function<QVPQClientReqPtr(QVPQClient::Callback)>> calls = {
        [&](auto cb) { return client.syncWithCode("", {}, cb); },
        [&](auto cb) { return client.submitCSR("PEM", "", "U", std::nullopt, cb); },
        [&](auto cb) { return client.linkKezAccountUsername("u", "p", "", cb); },
        [&](auto cb) { return client.unlinkKezAccountForCode("", cb); },
        [&](auto cb) { return client.submitKezCSR("PEM", "", "i", cb); },
    };
    for (auto& call : calls) {
        Outcome outcome;
        EXPECT_EQ(call(outcome.callback()), nullptr);
        ASSERT_TRUE(outcome.wait());
        ASSERT_NE(outcome.error, nullptr);
        EXPECT_EQ(outcome.error->code, 20021);
        EXPECT_EQ(outcome.queueLabel, "QVPQClient_c_q");
    }
    EXPECT_TRUE(serviceDouble().requests().empty());
}

TEST(TWKClient, ResyncSendsTheMachinesAddressesAndReadsErrors) {
    serviceDouble().reset();
    // Without a record: nothing sent.
    if (!TWKReg::sharedReg().regcode()) {
        Outcome none;
        EXPECT_EQ(TWKClient::sharedDisableProxiesClient().resyncWithCB(none.resyncCallback()), nullptr);
        ASSERT_TRUE(none.wait());
        ASSERT_NE(none.error, nullptr);
        EXPECT_EQ(none.error->code, 20021);
        EXPECT_TRUE(serviceDouble().requests().empty());
    }
    const std::string code = serviceDouble().createAccount("r@example.org")["regcode"];
    Outcome loaded;
    // TWKReg's callback takes the error alone, so it is passed on to done() by hand.
    TWKReg::sharedReg().loadFromServerWithRegcode(code, [&](platform::ErrorPtr e) { loaded.done(e, std::nullopt); });
    ASSERT_TRUE(loaded.wait());
    ASSERT_EQ(loaded.error, nullptr);

    Outcome ok;
    ASSERT_NE(TWKClient::sharedDisableProxiesClient().resyncWithCB(ok.resyncCallback()), nullptr);
    ASSERT_TRUE(ok.wait());
    EXPECT_EQ(ok.error, nullptr);
    auto recorded = serviceDouble().requestsTo("sync");
    ASSERT_EQ(recorded.size(), 1u);
    // Starts as an empty array and not null, so a machine without global IPv6 addresses is
    // expected to send [].
    Value expected = Value::array();
    for (const std::string& a : QVGlobalIPv6Addresses()) expected.push_back(a);
    EXPECT_EQ(recorded[0].json["ips"], expected);
    EXPECT_EQ(recorded[0].json["regcode"], code);

    twk::service::Fault errors;
    errors.endpoint = "sync";
    errors.jsonBody = Value{{"errors", {"x"}}};
    serviceDouble().addFault(errors);
    Outcome failed;
    TWKClient::sharedDisableProxiesClient().resyncWithCB(failed.resyncCallback());
    ASSERT_TRUE(failed.wait());
    ASSERT_NE(failed.error, nullptr);
    EXPECT_EQ(failed.error->code, 20082);
    // Here even a single error keeps its JSON list form, whereas the store's download shows the
    // same reply as "pq_error: x".
    EXPECT_EQ(failed.error->localizedDescription(), R"(pq_error: ["x"])");
}

TEST(TWKClient, ServiceURLSetting) {
    struct Case {
        const char* text;
        std::optional<std::string> url;
    } cases[] = {
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"https://[::1]:1/", "https://[::1]:1"},
        {"https://svc.example", "https://svc.example"},
        {"https://svc.example/", "https://svc.example"},
        {"http://svc.example", std::nullopt},
        {"https://svc.example/pq", std::nullopt},
        {"https://svc.example?x=1", std::nullopt},
        {"https://user@svc.example", std::nullopt},
        {"https://svc.example:0", std::nullopt},
        {"https://svc.example:65536", std::nullopt},
        {"https://svc.example:", std::nullopt},
        {"https://::1", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://[127.0.0.1]", std::nullopt},
        {"https://", std::nullopt},
        {"https:///", std::nullopt},
        {"https://svc example", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        twk::test::EventCapture events;
        EXPECT_EQ(TWKSettings::validServiceURL(c.text), c.url);
        // A valid setting logs nothing, while a refused one logs a single event at level 8 quoting
        // the text, so a user can find out why it has no effect.
        auto fresh = events.newEvents();
        if (c.url) {
            EXPECT_TRUE(fresh.empty());
        } else {
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_EQ(fresh[0]->level(), 8);
            EXPECT_EQ(fresh[0]->string(), std::string("Ignoring invalid service URL setting: ") + c.text);
        }
    }
}

// A redirect to another host is never followed: the body (e-mail, device identifier, credential)
// stays with the service it was meant for.
TEST(TWKClient, RedirectsAreNotFollowed) {
    serviceDouble().reset();
    const std::string code = serviceDouble().createAccount("r@example.org")["regcode"];
    // The target is the double itself under the name localhost, so a followed redirect would be
    // recorded as a request to "elsewhere" and not vanish.
    const std::string elsewhere =
        "https://localhost:" + std::to_string(serviceDouble().port()) + "/pq/tarnwick/elsewhere";
    TWKClient& client = TWKClient::sharedDisableProxiesClient();
    struct Case {
        const char* endpoint;
        std::function<QVPQClientReqPtr(QVPQClient::Callback)> call;
    } cases[] = {
        {"create-account",
         [&](auto cb) { return client.createAccountWithEmail("n@example.org", "N", "M", "fr", "UDID-1", false, cb); }},
        {"sync", [&](auto cb) { return client.fetchRESTPathBaseJSONDict("sync", Value{{"regcode", code}}, cb); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        serviceDouble().clearRequests();
        twk::service::Fault f;
        f.endpoint = c.endpoint;
        // Status 307 tells a client to repeat the same method and body at the new address, which
        // makes it the case where the posted data would travel on.
        f.status = 307;
        f.headers = {{"Location", elsewhere}};
        f.rawBody = "";
        serviceDouble().addFault(f);
        Outcome outcome;
        ASSERT_NE(c.call(outcome.callback()), nullptr);
        ASSERT_TRUE(outcome.wait());
        ASSERT_NE(outcome.error, nullptr);
        // The redirect ends as an ordinary HTTP failure that names the status, and the single
        // recorded request shows there was no retry either.
        EXPECT_EQ(outcome.error->code, 51144);
        EXPECT_EQ(outcome.error->localizedDescription(), "HTTP request failed with status 307");
        EXPECT_EQ(serviceDouble().requestsTo(c.endpoint).size(), 1u);
        EXPECT_TRUE(serviceDouble().requestsTo("elsewhere").empty());
    }
}
