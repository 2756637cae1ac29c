// The sibling service's client against the service double: its endpoints, its base URL, its refusals
// and its log lines; and account-probe's "kez" command against the double as a program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ServiceDoubleEnvironment.hpp"
#include "core/KEZServer.hpp"
#include "event_capture.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/http.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVEventLog.hpp"
#include "test_files.hpp"

// POSIX leaves this declaration to the program. It must stand outside the unnamed namespace, or it
// would name a different variable than the C library's.
extern char** environ;

namespace {

using platform::Value;
using twk::service::Fault;
using twk::test::serviceDouble;

// The severity as linesAt takes it. Tests count the lines at this level to tell refusals that warn
// from those that are silent.
constexpr int32_t kWarning = 4;

// Holds one operation's result. There is no lock, so it relies on callbacks being delivered on the
// main queue, which the test thread itself pumps in wait(). The callback keeps a bare this, so the
// object has to outlive the operation.
struct Completion {
    int calls = 0;
    platform::ErrorPtr error;
    std::optional<Value> dict;
    KEZServer::Callback block() {
        return [this](platform::ErrorPtr e, std::optional<Value> d) {
            ++calls;
            error = std::move(e);
            dict = std::move(d);
        };
    }
    // Returns false if no callback came within the bound. Callers assert on it before they look at
    // the other fields.
    bool wait() { return platform::dispatch::pumpMainUntil([this] { return calls > 0; }, 60); }
};

// The client's environment and setting for one test; both cleared at its end.
class KEZServerTest : public ::testing::Test {
protected:
    // The double and the server object are shared by all tests in the process, so requests, faults
    // and retry records of an earlier test are dropped before the client is pointed at the double.
    void SetUp() override {
        serviceDouble().reset();
        KEZServer::sharedServer().retries().clear();
        useDouble();
    }
    void TearDown() override {
        ::unsetenv(kKEZServiceURLEnvironment);
        platform::Defaults::standard().removeObjectForKey(kKEZServerAPIHost);
        // Also runs after a failed assertion, so a test that redirected the proxy cannot affect
        // the ones that follow.
        platform::http::setSystemProxySource(nullptr);
    }
    // The variable replaces the whole base URL, so the path has to be included here and not just
    // the host and port.
    static void useDouble() {
        ::setenv(kKEZServiceURLEnvironment, (serviceDouble().url() + "/pq/kez/").c_str(), 1);
    }
};

using Operation = std::function<KEZServer::Handle(KEZServer&, const Value&, KEZServer::Callback)>;

// The member function is a template argument, so the lambda captures nothing and one adapter
// serves every operation that takes a body.
template <KEZServer::Handle (KEZServer::*F)(const Value&, KEZServer::Callback)>
Operation post() {
    return [](KEZServer& s, const Value& body, KEZServer::Callback cb) { return (s.*F)(body, std::move(cb)); };
}

struct Endpoint {
    const char* path;
    Operation call;  // ping: the body is not sent
};

// Built on first use and never changed afterwards, so references into it, such as those endpoint()
// returns, stay valid for the whole run.
const std::vector<Endpoint>& endpoints() {
    static const std::vector<Endpoint> all = {
        {"ping", [](KEZServer& s, const Value&, KEZServer::Callback cb) { return s.ping(std::move(cb)); }},
        {"check-username", post<&KEZServer::checkUsername>()},
        {"create-account", post<&KEZServer::createAccount>()},
        {"forgotpw", post<&KEZServer::forgotPassword>()},
        {"resend-email", post<&KEZServer::resendEmail>()},
        {"register", post<&KEZServer::registerInstance>()},
        {"csr", post<&KEZServer::submitCSR>()},
        {"kezcode", post<&KEZServer::kezCode>()},
        {"share-kezcode", post<&KEZServer::shareKezCode>()},
        {"delete-instances", post<&KEZServer::deleteInstances>()},
        {"remote-openvpn-test", post<&KEZServer::remoteOpenVPNTest>()},
        {"send-logs", post<&KEZServer::sendLogs>()},
    };
    return all;
}

const Endpoint& endpoint(std::string_view path) {
    for (const Endpoint& e : endpoints())
        if (e.path == path) return e;
    // A mistyped path in a test table surfaces as a failed test instead of as a call through an
    // invalid reference.
    throw std::logic_error("no endpoint");
}

bool anyEventContains(const twk::test::EventCapture& capture, std::string_view text) {
    for (const QVEventPtr& e : capture.newEvents())
        if (e->string().find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(KEZServerTest, EveryEndpointSendsItsBodyUnchangedAndHandsOverTheReply) {
    KEZServer& server = KEZServer::sharedServer();
    EXPECT_EQ(&server, &KEZServer::sharedServer());
    // Guards the table itself: if an entry were lost, the loop below would still pass while
    // testing less.
    ASSERT_EQ(endpoints().size(), 12u);
    for (const Endpoint& e : endpoints()) {
        SCOPED_TRACE(e.path);
        // Each round expects exactly one recorded request, so those of the previous endpoint must
        // be gone.
        serviceDouble().clearRequests();
        const bool ping = std::string_view(e.path) == "ping";
        // Every JSON kind, nesting and a text beyond ASCII, and a key named like the base's additions.
        const Value body = {{"path", e.path},  {"n", 7},        {"x", 1.5},     {"yes", true}, {"none", nullptr},
                            {"list", {1, "two", {{"k", "v"}}}}, {"text", "Zoë ✓"}, {"date", "kept"}};
        Completion done;
        KEZServer::Handle handle = e.call(server, body, done.block());
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(done.calls, 0) << "never called before the operation returns";
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.error, nullptr);
        EXPECT_EQ(done.dict, Value({{"errors", Value::array()}}));
        // The handle is valid only while the operation is under way. Once the callback has run,
        // the server no longer knows it.
        EXPECT_FALSE(server.specsForUUID(*handle).has_value());

        auto recorded = serviceDouble().requests();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].path, std::string("/pq/kez/") + e.path);
        EXPECT_EQ(recorded[0].method, ping ? "GET" : "POST");
        // The base adds this to the query for GET and POST alike, which is why it does not show up
        // in the body comparison below.
        EXPECT_EQ(recorded[0].query, "compressed=1");
        if (ping) {
            EXPECT_TRUE(recorded[0].body.empty());
        } else {
            // Compares parsed values, so formatting and key order do not matter, but a changed
            // type or an added or missing key does.
            EXPECT_EQ(recorded[0].json, body);
        }
    }
}

TEST_F(KEZServerTest, FailuresAreTheBasesAfterItsRetries) {
    KEZServer& server = KEZServer::sharedServer();
    // The retry record's windows at their real length, so that attempts a fraction of a second apart
    // count as failures in quick succession whatever scale the run uses.
    platform::ScopedTimeScale realTime(1.0);

    struct Case {
        const char* name;
        const char* path;
        Fault fault;
        double requestTimeScale;  // applied while the request is made: its time-out
        int64_t code;             // 0: the base's code for an undecodable reply, whatever it is
    };
    Fault status500;
    status500.endpoint = "kez/check-username";
    status500.status = 500;
    status500.rawBody = "Internal Server Error";
    // Zero keeps the fault in force for every request. With a limited count, a retry could get
    // through and the operation would succeed.
    status500.count = 0;
    Fault slow;
    slow.endpoint = "kez/send-logs";
    slow.delaySeconds = 2;  // beyond the time-out of 20 s scaled to 0.4 s
    slow.count = 0;
    const Case cases[] = {
        {"status 500", "check-username", status500, 1.0, 0},
        {"delay beyond the time-out", "send-logs", slow, 0.02, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serviceDouble().reset();
        // Failures recorded in the previous case would otherwise count towards this one and could
        // change how many attempts are made.
        server.retries().clear();
        serviceDouble().addFault(c.fault);
        Completion done;
        {
            // Limited to this block, so that only the making of the request sees the short scale.
            // The retry windows go back to real length once it ends.
            platform::ScopedTimeScale requestTime(c.requestTimeScale);
            ASSERT_TRUE(endpoint(c.path).call(server, Value{{"a", 1}}, done.block()).has_value());
        }
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(done.calls, 1);
        ASSERT_NE(done.error, nullptr);
        EXPECT_EQ(done.error->domain, kQVEventLogErrorDomain);
        if (c.code != 0) {
            EXPECT_EQ(done.error->code, c.code);
        }
        // For the undecodable reply the exact code is left open in the table, but it must still
        // not be zero, since zero there stands for "not checked".
        EXPECT_NE(done.error->code, 0);
        EXPECT_FALSE(done.dict.has_value());
        // The first attempt and the base's two retries.
        EXPECT_EQ(serviceDouble().requestsTo(std::string("kez/") + c.path).size(), 3u);
        // A finished operation must leave no connection behind, even after all its attempts
        // failed.
        EXPECT_TRUE(server.connections().empty());
    }
    serviceDouble().clearFaults();
}

TEST_F(KEZServerTest, BaseURLFromEnvironmentSettingOrPlaceholder) {
    const std::string placeholder = std::string("https://") + kKEZServerDefaultAPIHost + "/pq/kez/";
    // The .invalid top-level domain is reserved and never resolves, so an unconfigured client
    // cannot reach a real host by accident.
    EXPECT_TRUE(placeholder.ends_with(".invalid/pq/kez/"));
    // The host is a JSON value rather than a string, so that settings of the wrong type, such as 5
    // or an array, can be tried as well. Accepted input is normalised: 2001:db8::7 gains brackets,
    // and an environment URL ending in /pq/kez gains its final slash.
    struct Case {
        std::optional<std::string> environment;
        Value host;
        std::string url;  // empty: refused with one Warning
    } cases[] = {
        {std::nullopt, nullptr, placeholder},
        {std::nullopt, "", placeholder},
        {std::nullopt, "kez.example", "https://kez.example/pq/kez/"},
        {std::nullopt, "192.0.2.7", "https://192.0.2.7/pq/kez/"},
        {std::nullopt, "2001:db8::7", "https://[2001:db8::7]/pq/kez/"},
        {std::nullopt, "kez.example:8443", ""},
        {std::nullopt, "kez.example/x", ""},
        {std::nullopt, "user@kez.example", ""},
        {std::nullopt, "bad host", ""},
        {std::nullopt, "-kez.example", ""},
        {std::nullopt, 5, ""},
        {std::nullopt, Value::array({"kez.example"}), ""},
        // The environment replaces the whole base, setting or not.
        {"https://127.0.0.1:8443/pq/kez/", "kez.example", "https://127.0.0.1:8443/pq/kez/"},
        {"https://127.0.0.1:8443/pq/kez", nullptr, "https://127.0.0.1:8443/pq/kez/"},
        {"https://[::1]:1/dev/", nullptr, "https://[::1]:1/dev/"},
        {"https://kez.example", nullptr, "https://kez.example/"},
        {"https://kez.example/pq/kez/", "bad host", "https://kez.example/pq/kez/"},
        {"http://kez.example/pq/kez/", "kez.example", ""},
        {"https://kez.example/pq/kez/?x=1", nullptr, ""},
        {"https://kez.example/pq/kez/#f", nullptr, ""},
        {"https://kez.example/p q/", nullptr, ""},
        {"https://kez.example/%2e%2e/", nullptr, ""},
        {"https://user@kez.example/", nullptr, ""},
        {"https://kez.example:99999/", nullptr, ""},
        {"https:///pq/kez/", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.value_or("(no environment)") + " " + platform::json::dump(c.host));
        // A new capture for each case, so the count below covers only the warnings this one call
        // produced.
        twk::test::EventCapture events;
        EXPECT_EQ(KEZServer::baseURLFor(c.environment, c.host), c.url);
        const std::vector<std::string> warnings = twk::test::linesAt(events, kWarning);
        EXPECT_EQ(warnings.size(), c.url.empty() ? 1u : 0u);
    }

    // The instance reads both on every call.
    KEZServer& server = KEZServer::sharedServer();
    // The steps go through the order of precedence on one live object: environment, then
    // placeholder when nothing is set, then the setting, and finally the environment again while
    // the setting is still present.
    EXPECT_EQ(server.serverURL(), serviceDouble().url() + "/pq/kez/");
    ::unsetenv(kKEZServiceURLEnvironment);
    EXPECT_EQ(server.serverURL(), placeholder);
    platform::Defaults::standard().setString(kKEZServerAPIHost, "kez.example");
    EXPECT_EQ(server.serverURL(), "https://kez.example/pq/kez/");
    useDouble();
    EXPECT_EQ(server.serverURL(), serviceDouble().url() + "/pq/kez/");
}

TEST_F(KEZServerTest, PlaceholderFailsInTheTransportAndReachesNobody) {
    ::unsetenv(kKEZServiceURLEnvironment);
    KEZServer& server = KEZServer::sharedServer();
    ASSERT_TRUE(server.serverURL().ends_with(".invalid/pq/kez/"));
    // The system proxy is a loopback port bound but not listening, so the attempt is refused there
    // and no name is looked up on the machine's resolver.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname then reports. A fixed
    // number could already be in use on the machine.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // The source stays installed after this statement, so the address is captured by value. It
    // answers with the same proxy for every URL.
    platform::http::setSystemProxySource([proxy](std::string_view) { return std::optional<std::string>(proxy); });
    // Confirms that the redirection is in force before anything is sent. Otherwise the ping would
    // go to the machine's own resolver.
    EXPECT_EQ(platform::http::systemProxyFor(server.serverURL()), proxy);

    Completion done;
    ASSERT_TRUE(server.ping(done.block()).has_value());
    // The socket stays open until the answer is in. Closed earlier, its port could be taken by a
    // process that does listen.
    ASSERT_TRUE(done.wait());
    ::close(fd);
    ASSERT_NE(done.error, nullptr);
    EXPECT_EQ(done.error->domain, kQVEventLogErrorDomain);
    EXPECT_EQ(done.error->code, 2);
    EXPECT_FALSE(done.dict.has_value());
    EXPECT_TRUE(serviceDouble().requests().empty());
}

// A refusal returns no handle, yet the callback still comes, and only after the call has returned.
// Callers can therefore treat it like any other failure and need no second path for it.
TEST_F(KEZServerTest, RefusalsSendNothingAndAnswerLater) {
    KEZServer& server = KEZServer::sharedServer();
    struct Case {
        const char* name;
        std::function<void()> configure;
        const char* path;
        Value body;
        std::string domain;
        int64_t code;
        bool warns;
    } cases[] = {
        {"invalid host", [] { ::unsetenv(kKEZServiceURLEnvironment);
                              platform::Defaults::standard().setString(kKEZServerAPIHost, "kez example"); },
         "ping", nullptr, std::string(kQVEventLogErrorDomain), 2, true},
        {"invalid environment", [] { ::setenv(kKEZServiceURLEnvironment, "https://kez.example/a?b", 1); }, "register",
         Value::object(), std::string(kQVEventLogErrorDomain), 2, true},
        {"array body", [] {}, "send-logs", Value::array({1}), "com.dovrekzo.Tarnwick", 20034, false},
        {"text body", [] {}, "csr", "PEM", "com.dovrekzo.Tarnwick", 20034, false},
        {"null body", [] {}, "kezcode", nullptr, "com.dovrekzo.Tarnwick", 20034, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the working configuration and then spoils one thing. The order
        // matters: configure() run first would be undone by these lines.
        useDouble();
        platform::Defaults::standard().removeObjectForKey(kKEZServerAPIHost);
        c.configure();
        twk::test::EventCapture events;
        Completion done;
        EXPECT_FALSE(endpoint(c.path).call(server, c.body, done.block()).has_value());
        EXPECT_EQ(done.calls, 0) << "never called before the operation returns";
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(done.calls, 1);
        ASSERT_NE(done.error, nullptr);
        EXPECT_EQ(done.error->domain, c.domain);
        EXPECT_EQ(done.error->code, c.code);
        EXPECT_FALSE(done.dict.has_value());
        // A bad address is a configuration problem and is logged once. A body that is not an
        // object is reported only through the error.
        EXPECT_EQ(twk::test::linesAt(events, kWarning).size(), c.warns ? 1u : 0u);
        EXPECT_TRUE(server.connections().empty());
    }
    // Nothing reached the double, and the failures were not counted as connection failures.
    EXPECT_TRUE(serviceDouble().requests().empty());
    // Refusals must not feed the retry record, or a misconfigured client would look like one with
    // a failing connection.
    EXPECT_EQ(server.retries().count(), 0u);
}

TEST_F(KEZServerTest, UserDataNeverReachesTheLog) {
    KEZServer& server = KEZServer::sharedServer();
    // Random text cannot occur in a log line by chance, so finding it would prove that it came
    // from the request or the reply.
    const std::string marker = "marker-" + platform::UUID::random().string();
    const std::string replyMarker = "reply-" + platform::UUID::random().string();
    Fault echo;
    echo.endpoint = "*";
    echo.jsonBody = Value{{"errors", Value::array()}, {"echo", replyMarker}};
    echo.count = 0;
    serviceDouble().addFault(echo);

    for (const char* path : {"send-logs", "csr"}) {
        SCOPED_TRACE(path);
        twk::test::EventCapture events;
        Completion done;
        ASSERT_TRUE(
            endpoint(path).call(server, Value{{"log", marker + "\nsecond line"}, {"csr", marker}}, done.block()).has_value());
        ASSERT_TRUE(done.wait());
        ASSERT_EQ(done.error, nullptr);
        EXPECT_EQ((*done.dict)["echo"], replyMarker);
        // The positive half of the check: the operation was logged and captured. Without it, an
        // empty capture would satisfy the two expectations below.
        EXPECT_TRUE(anyEventContains(events, path));
        EXPECT_FALSE(anyEventContains(events, marker));
        EXPECT_FALSE(anyEventContains(events, replyMarker));
        ASSERT_EQ(serviceDouble().requestsTo(std::string("kez/") + path).size(), 1u);
    }
    serviceDouble().clearFaults();
}

namespace {

// A child program with its standard output collected.
class Child {
public:
    Child(const char* executable, std::vector<std::string> arguments, std::vector<std::string> environment) {
        platform::TaskSpec spec;
        spec.executable = executable;
        spec.arguments = std::move(arguments);
        spec.environment = std::move(environment);
        spec.standardOutput = platform::Stdio::Pipe;
        platform::ErrorPtr error;
        task_ = platform::Task::launch(spec, &error);
        // After a failed launch task_ stays null. The test is marked as failed, and the
        // destructor, output() and exitStatus() each handle the null.
        if (!task_) {
            ADD_FAILURE() << "cannot start " << executable;
            return;
        }
        // The handler gets its own share of the state, because it may still run on its queue while
        // the Child is being destroyed.
        auto state = state_;
        task_->setOutputHandler(platform::Task::Stream::StandardOutput, platform::dispatch::serialQueue("kez-child-out"),
                                [state](std::span<const uint8_t> chunk) {
                                    std::lock_guard g(state->mutex);
                                    // An empty chunk marks the end of the stream. Both readers
                                    // wait on this flag, so that they do not sit out their full
                                    // time-out once the program has closed its output.
                                    if (chunk.empty()) state->eof = true;
                                    state->out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                                    state->cv.notify_all();
                                });
    }
    // Waits after terminating, so that the program is normally gone before objects declared
    // earlier, such as its temporary directory, are removed.
    ~Child() {
        if (task_ && task_->isRunning()) {
            task_->terminate();
            task_->waitUntilExit(30);
        }
    }
    // The first line, once written.
    std::string firstLine() {
        std::unique_lock l(state_->mutex);
        state_->cv.wait_for(l, std::chrono::seconds(60),
                            [&] { return state_->eof || state_->out.find('\n') != std::string::npos; });
        // When no newline arrived, find gives npos and substr returns whatever there is, possibly
        // nothing. The caller has to check the text.
        return state_->out.substr(0, state_->out.find('\n'));
    }
    // Everything, once the program ended; none when it did not end in time.
    std::optional<std::string> output() {
        // The exit alone is not enough: the last output may still be in the pipe, so the end of
        // the stream is awaited afterwards.
        if (!task_ || !task_->waitUntilExit(120)) return std::nullopt;
        std::unique_lock l(state_->mutex);
        state_->cv.wait_for(l, std::chrono::seconds(30), [&] { return state_->eof; });
        return state_->out;
    }
    std::optional<int> exitStatus() const { return task_ ? task_->exitStatus() : std::nullopt; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::string out;
        bool eof = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::TaskPtr task_;
};

// This process's environment without the service variables, then `extra`.
std::vector<std::string> environmentWith(std::vector<std::string> extra) {
    // Filtering comes before appending, so the variables in extra survive and cannot clash with
    // inherited ones. The first prefix includes the equals sign and matches one name exactly,
    // while the second drops a whole family.
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("TARNWICK_KEZ_SERVICE_URL=") || entry.starts_with("TARNWICK_SERVICE_")) continue;
        out.emplace_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace

TEST(KEZServerProbe, PingsTheDoubleProgram) {
    twk::test::TempDir dir("kez-probe");
    // Declared after the directory and before the probe, so the service is stopped after the probe
    // and before its state directory is deleted.
    Child service(TWK_SERVICE_DOUBLE, {"--state-dir", (dir.path() / "state").string()}, environmentWith({}));
    platform::ErrorPtr error;
    // The service prints its ready line as JSON once it is up, so reading it also serves as the
    // wait for startup. Text that cannot be parsed becomes a null value and fails the next
    // assertion.
    const Value ready = platform::json::parse(service.firstLine(), &error).value_or(Value());
    ASSERT_TRUE(ready.is_object()) << "no ready line";
    const std::string url = ready["url"], caFile = ready["ca_file"], token = ready["control_token"];

    Child probe(TWK_ACCOUNT_PROBE, {"kez", "ping"},
                environmentWith({"TARNWICK_KEZ_SERVICE_URL=" + url + "/pq/kez/", "TARNWICK_SERVICE_CA_FILE=" + caFile}));
    // output() waits for the program to end, so it has to come before the exit status is read.
    const std::optional<std::string> printed = probe.output();
    ASSERT_TRUE(printed.has_value()) << "account-probe did not end";
    EXPECT_EQ(probe.exitStatus(), 0);
    EXPECT_EQ(*printed, "{\"errors\":[]}\n");

    // The port is whatever follows the last colon: a URL ending in ":8443" gives 8443.
    httplib::SSLClient control("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    control.set_ca_cert_path(caFile.c_str());
    // Verification stays on and is checked against the double's own CA file, the same one the
    // probe was given.
    control.enable_server_certificate_verification(true);
    auto res = control.Get("/__control/requests", {{"X-Control-Token", token}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const Value records = platform::json::parse(res->body, &error).value_or(Value());
    ASSERT_TRUE(records.is_array());
    // Exactly one record: the probe pinged once, without retries, and the control request that
    // fetches the list is not part of it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["method"], "GET");
    EXPECT_EQ(records[0]["path"], "/pq/kez/ping");
}
