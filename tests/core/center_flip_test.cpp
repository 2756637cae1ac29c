// The connection sequence against the scripted helper and the service double: its command lists,
// notifications, end states and counters, the OpenVPN plan waits and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "ServiceDoubleEnvironment.hpp"
#include "center_support.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKReg.hpp"
#include "event_capture.hpp"
#include "pki/AccountIdentity.h"
#include "platform/desktop_proxy.hpp"
#include "platform/format.hpp"
#include "platform/paths.hpp"

namespace {

using namespace twk::test;
using platform::ErrorPtr;
using platform::Value;
namespace dispatch = platform::dispatch;
namespace dur = platform::dur;
using Script = FakeHelperScript;

bool logged(const EventCapture& capture, std::string_view text) {
    for (const QVEventPtr& e : capture.newEvents()) {
        if (e->string().find(text) != std::string::npos) return true;
    }
    return false;
}

// Seconds from the arrival of a to that of b, negative if b came first. The tests use it for lower
// bounds, since a loaded machine can stretch a pause but not shorten it.
double between(const FakeHelperRequest& a, const FakeHelperRequest& b) {
    return std::chrono::duration<double>(b.arrival - a.arrival).count();
}

// Tests take the value before a run and expect a difference of one, so they don't depend on where
// the count starts.
int64_t counter(const char* key) { return platform::Defaults::standard().integerForKey(key); }

// The shared account record holds an account of the double.
void ensureAccount() {
    // The account is created once and then reused for as long as the shared record keeps its code.
    // A failed ASSERT in here returns from this function alone, so the calling test is marked as
    // failed but runs on.
    if (TWKReg::sharedReg().regcode()) return;
    const std::string code = serviceDouble().createAccount("flip@example.org")["regcode"];
    CallbackRecord loaded;
    TWKReg::sharedReg().loadFromServerWithRegcode(code, loaded.callback());
    ASSERT_TRUE(loaded.pumpUntilCalled());
    ASSERT_EQ(loaded.error, nullptr);
}

// Each test starts with the server de1 in the collection, a loaded centre and a recorder of its
// progress texts. Most tests script the helper, run switchTo and then compare the commands that
// reached the helper with the progress texts, the state and the counters.
class TWKCenterFlipTest : public CenterTest {
protected:
    void SetUp() override {
        CenterTest::SetUp();
        platform::paths::Roots roots = platform::paths::currentRoots();
        // Only the resources root is replaced; the other roots keep the values that were current
        // before. The override lasts until TearDown releases roots_.
        roots.resources = dir_.path() / "resources";
        roots_ = std::make_unique<platform::paths::ScopedRoots>(roots);
        platform::Defaults& d = platform::Defaults::standard();
        d.setInteger(kTWKPrefsIPv6Management, 1);
        // With mode 0 a run to OpenVPN has two plans, hence the "0/2" and "1/2" in the progress
        // texts; a test that sets mode 1 gets three.
        d.setInteger(kTWKPrefsStunnelMode, 0);
        d.setBool(kTWKPrefsKillSwitch, false);
        // serviceTypes 7 gives the server an HTTP proxy, SOCKS and OpenVPN service, so a test can
        // pick a service by setting the mode alone. The servers made with 4 or 5 further down lack
        // some of them.
        own_ = TWKProxyServer::initWithJSONDict(Value{{"proxyType", 1},
                                                      {"shortName", "de1"},
                                                      {"hostname", "de1.tarnwick.test"},
                                                      {"IP", "192.0.2.11"},
                                                      {"serviceTypes", 7}});
        TWKProxyCollection::sharedProxyCollection().addProxy(own_, false);
        makeCenter();
        progress_ = std::make_unique<ProgressRecorder>(*center_);
        loadReady();
    }

    void TearDown() override {
        for (std::thread& t : threads_) t.join();
        CenterTest::TearDown();
        progress_.reset();
        roots_.reset();
    }

    // Runs `job` on a thread the fixture joins before the helper goes away.
    void later(std::function<void()> job) {
        // Jobs are added from the helper's request handler, which need not run on the test's
        // thread, hence the lock. Handing the work to a thread lets the handler return, so a job
        // that sleeps does not hold up the reply.
        std::lock_guard g(threadsMutex_);
        threads_.emplace_back(std::move(job));
    }

    // Installs an identity made under the test's temporary directory. A run to OpenVPN can build
    // no plan without one.
    void stageIdentity() {
        std::string why;
        ASSERT_TRUE(twk::testpki::installAccountIdentity(twk::testpki::make(dir_.path() / "pki"), &why)) << why;
    }

    void setMode(int64_t mode) { platform::Defaults::standard().setInteger(kTWKPrefsConnMode, mode); }

    // Counts within the current recorder, so the number falls back to zero when a test replaces
    // progress_. Compare counts from the same recorder only.
    size_t finishCount() const {
        size_t n = 0;
        for (const auto& t : progress_->texts()) n += t == "finish" ? 1 : 0;
        return n;
    }

    // Runs switchToProxy and waits for its callback and, when a run started, its "finish".
    ErrorPtr switchTo(const TWKProxyServerPtr& server, CallbackRecord* record = nullptr) {
        CallbackRecord local;
        CallbackRecord& r = record != nullptr ? *record : local;
        // Both marks are taken before the switch, because progress may be recorded before its
        // callback has been seen.
        const size_t finishes = finishCount();
        const size_t started = progress_->texts().size();
        center_->switchToProxy(server, r.callback());
        // EXPECT and not ASSERT, because a function that returns a value can't use the ASSERT
        // macros.
        EXPECT_TRUE(r.pumpUntilCalled());
        // A switch to the state already in force runs nothing and records no progress, so a wait
        // for "finish" would then just time out. New progress is the sign that a run began, and
        // waiting for its end keeps it out of the next step of the test.
        if (progress_->texts().size() > started) {
            EXPECT_TRUE(dispatch::pumpMainUntil([&] { return finishCount() > finishes; }, kCenterWait));
        }
        return r.error;
    }

    // An HTTP proxy of the own server is in force.
    void httpInForce() {
        setMode(TWKConnModeHTTPProxy);
        center_->populateStateFromCtlDictionary(FakeHelper::statusFixture(
            Value{{"http", {{"enable", 1}, {"server", "192.0.2.11"}, {"port", 5002}}}}, {"10.0.0.53"}, Value::object()));
        ASSERT_NE(center_->activeSpec(), nullptr);
        ASSERT_NE(center_->activeSpec()->proxy(), nullptr);
    }

    // Returns copies in the order of the helper's list, so index 0 is the first such command since
    // the last clearRequests().
    std::vector<FakeHelperRequest> requestsOf(const std::string& command) const {
        std::vector<FakeHelperRequest> out;
        for (const auto& r : helper_->requests()) {
            if (r.command == command) out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<platform::paths::ScopedRoots> roots_;
    std::unique_ptr<ProgressRecorder> progress_;
    TWKProxyServerPtr own_;
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
};

TEST_F(TWKCenterFlipTest, SwitchingToTheStateInForceSendsNothing) {
    // Puts the direct state in force; the second switch below asks for the same state and has to
    // end before any command is sent.
    ASSERT_EQ(switchTo(nullptr), nullptr);
    helper_->clearRequests();
    const auto before = progress_->texts();
    CenterObserver observer(*center_);
    CallbackRecord record;
    center_->switchToProxy(nullptr, record.callback());
    ASSERT_TRUE(record.pumpUntilCalled());
    EXPECT_EQ(record.error, nullptr);
    // Nothing ran, so the answer comes on the main queue. After a real run the callback comes on
    // the centre's own queue.
    EXPECT_EQ(record.queue, "main");
    EXPECT_TRUE(helper_->commands().empty());
    EXPECT_EQ(progress_->texts(), before);
    EXPECT_EQ(center_->standbySpec(), nullptr);
    EXPECT_EQ(observer.count("state"), 0u);
}

TEST_F(TWKCenterFlipTest, BusyGives20001AndNeverLoadedGives20053OnMain) {
    // The reply is held back by 0.5, so the first run is still busy when flipWithCB asks for
    // another.
    helper_->enqueueScript("disconnect-all", Script::replyWith(Value::object(), 0.5));
    CallbackRecord running;
    center_->switchToProxy(nullptr, running.callback());
    ASSERT_EQ(center_->state(), TWKCenterStateBusy);
    CallbackRecord busy;
    center_->flipWithCB(busy.callback());
    ASSERT_TRUE(busy.pumpUntilCalled());
    EXPECT_EQ(busy.code(), TWKErrorCode::invalid_state);
    EXPECT_EQ(busy.queue, "main");
    ASSERT_TRUE(running.pumpUntilCalled());
    EXPECT_EQ(running.error, nullptr);

    // A centre that only adopted the helper's status was never loaded: it has no queue.
    TWKCenterEnvironment env;
    env.socketPath = helper_->socketPath();
    TWKCenter other(std::move(env));
    other.populateStateFromCtlDictionary(FakeHelper::statusFixture(Value::object(), {}, Value::object()));
    // Gives the centre something to flip to, so the refusal comes from the missing queue and not
    // from an empty standby state.
    other.setStandbySpec(TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(
        own_->serviceForType(TWKServiceTypeHTTPProxy)));
    CallbackRecord unloaded;
    other.flipWithCB(unloaded.callback());
    ASSERT_TRUE(unloaded.pumpUntilCalled());
    EXPECT_EQ(unloaded.code(), TWKErrorCode::no_dispatch_queue);
    EXPECT_EQ(unloaded.queue, "main");
    EXPECT_EQ(other.state(), TWKCenterStateReady) << "nothing ran, so nothing is busy";
}

TEST_F(TWKCenterFlipTest, DirectFromAnHTTPProxyUnscaled) {
    // The bounds of 0.6 and 1.5 seconds below are real time, so the waits must not be shortened
    // here.
    platform::ScopedTimeScale unscaled(1.0);
    httpInForce();
    helper_->clearRequests();
    const size_t syncsBefore = serviceDouble().requestsTo("sync").size();
    std::atomic<int> reviews{0};
    std::chrono::steady_clock::time_point reviewAt;
    std::string reviewQueue;
    platform::Token token = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kTWKShouldConsiderAskingForReviewNotification), center_.get(), nullptr,
        [&](const platform::Notification&) {
            // The time and the queue are stored before the atomic counter is raised, so they can
            // be read once the pump has seen the counter above zero.
            reviewAt = std::chrono::steady_clock::now();
            reviewQueue = dispatch::currentQueueLabel();
            ++reviews;
            wakeMain();
        });
    CallbackRecord record;
    ASSERT_EQ(switchTo(nullptr, &record), nullptr);
    // A flip to direct sends disconnect-all twice and restores the DNS settings; a flip to a proxy
    // sends it once and sets them.
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "disconnect-all", "restore-dns", "set-ipv6"}));
    const auto requests = helper_->requests();
    EXPECT_GE(between(requests[1], requests[2]), 0.6) << "the settle after the second disconnect-all";
    ASSERT_TRUE(requests[3].data.has_value());
    EXPECT_EQ(platform::json::asInt(*requests[3].data, "mode"), 1);
    EXPECT_EQ(serviceDouble().requestsTo("sync").size(), syncsBefore) << "no resynchronisation";
    EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "finish"}));
    for (const auto& q : progress_->queues()) EXPECT_EQ(q, "TWKCenter_q");
    EXPECT_EQ(record.queue, "TWKCenter_q");
    EXPECT_TRUE(center_->isDirect());
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return reviews.load() > 0; }, kCenterWait));
    EXPECT_EQ(reviewQueue, "main");
    // Both times come from the steady clock. The notification must trail the last command,
    // set-ipv6, by at least 1.5 seconds.
    EXPECT_GE(std::chrono::duration<double>(reviewAt - requests[3].arrival).count(), 1.5);
}

TEST_F(TWKCenterFlipTest, OwnHTTPProxyResynchronisesThenSetsProxyDNSAndIPv6) {
    ensureAccount();
    setMode(TWKConnModeHTTPProxy);
    // Changed after SetUp has built own_ and the centre, so a port remembered from that time would
    // not be 5123.
    platform::Defaults::standard().setInteger(kTWKPrefsHTTPProxyPort, 5123);
    const size_t syncsBefore = serviceDouble().requestsTo("sync").size();
    const int64_t successes = counter(kTWKStateNumSuccessfulConnections);
    CenterObserver observer(*center_);
    CallbackRecord record;
    ASSERT_EQ(switchTo(own_, &record), nullptr);
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "set-proxyconfig", "set-dns", "set-ipv6"}));
    const auto syncs = serviceDouble().requestsTo("sync");
    ASSERT_EQ(syncs.size(), syncsBefore + 1);
    const auto& sync = syncs.back();
    EXPECT_EQ(sync.json.value("regcode", ""), *TWKReg::sharedReg().regcode());
    EXPECT_TRUE(sync.json.contains("ips"));
    EXPECT_TRUE(sync.json.contains("date"));
    // The delay counts from the arrival of disconnect-all at the helper, so the synchronisation
    // must not start while the old connection is just being taken down.
    EXPECT_GE(std::chrono::duration<double>(sync.arrival - requestsOf("disconnect-all")[0].arrival).count(),
              platform::seconds(dur::TWKCenterResyncDelay));

    const auto config = requestsOf("set-proxyconfig")[0].data;
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(platform::json::find(*config, "ifaceids"), nullptr);
    const Value* conf = platform::json::find(*config, "config");
    ASSERT_NE(conf, nullptr);
    const Value* http = platform::json::find(*conf, "http");
    ASSERT_NE(http, nullptr) << platform::json::dump(*conf);
    EXPECT_EQ(platform::json::asInt(*http, "port"), 5123) << "ports re-read from the defaults";
    // The configuration names the server by its hostname, although its IP is known too.
    EXPECT_EQ(platform::json::asString(*http, "server"), "de1.tarnwick.test");
    const auto dns = requestsOf("set-dns")[0].data;
    ASSERT_TRUE(dns.has_value());
    EXPECT_NE(platform::json::find(*dns, "settings"), nullptr);

    EXPECT_EQ(center_->state(), TWKCenterStateReady);
    ASSERT_NE(center_->activeSpec(), nullptr);
    EXPECT_EQ(center_->activeSpec()->proxy(), own_->serviceForType(TWKServiceTypeHTTPProxy));
    EXPECT_EQ(center_->standbySpec(), nullptr);
    EXPECT_EQ(counter(kTWKStateNumSuccessfulConnections), successes + 1);
    EXPECT_EQ(observer.distinctStates(), (std::vector<int32_t>{1, 3}));
    // After the caller's state 1 (and the standby state it set), every change happens on the centre's queue.
    const auto entries = observer.entries();
    size_t first = 0;
    while (first < entries.size() && entries[first].queue != "TWKCenter_q") ++first;
    // Without an entry on the centre's queue the loop below would check nothing and pass.
    ASSERT_LT(first, entries.size());
    for (size_t i = first; i < entries.size(); ++i) EXPECT_EQ(entries[i].queue, "TWKCenter_q") << entries[i].key;
}

TEST_F(TWKCenterFlipTest, ARefusedProxyConfigFailsTheRunAfterDNSAndIPv6) {
    ensureAccount();
    setMode(TWKConnModeHTTPProxy);
    helper_->setScript("set-proxyconfig", Script::error(std::string(kTWKErrorDomain), 20000, "no service to set"));
    const int64_t failures = counter(kTWKStateNumFailedConnections);
    const int64_t failuresSinceAsk = counter(kTWKStateNumFailedConnectionsSinceLastAsk);
    CallbackRecord record;
    ErrorPtr error = switchTo(own_, &record);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 20000);
    // The refusal does not cut the run short: the DNS and IPv6 commands still go out, and the
    // error is reported at the end.
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "set-proxyconfig", "set-dns", "set-ipv6"}));
    EXPECT_EQ(center_->state(), TWKCenterStateError);
    // Two codes are in play. The callback receives the helper's own 20000, while the centre keeps
    // openvpn_connection_failed, although this was an HTTP proxy run.
    EXPECT_EQ(center_->errorCode(), TWKErrorCode::openvpn_connection_failed);
    // After a failed run no state is in force and none is standing by. That is not the direct
    // state, which has a description of its own.
    EXPECT_EQ(center_->activeSpec(), nullptr);
    EXPECT_EQ(center_->standbySpec(), nullptr);
    EXPECT_EQ(counter(kTWKStateNumFailedConnections), failures + 1);
    EXPECT_EQ(counter(kTWKStateNumFailedConnectionsSinceLastAsk), failuresSinceAsk + 1);
}

TEST_F(TWKCenterFlipTest, AServerWithoutTheModesServiceAsksAboutTheHTTPProxy) {
    setMode(TWKConnModeSOCKS);
    // 5 leaves out SOCKS but includes the HTTP proxy, so the offer in the alert can be taken up.
    // The 4 of the next server includes neither, so even a yes leads to no_selected_proxy.
    auto httpOnly = TWKProxyServer::initWithJSONDict(Value{
        {"proxyType", 1}, {"shortName", "nl1"}, {"hostname", "nl1.tarnwick.test"}, {"IP", "192.0.2.12"}, {"serviceTypes", 5}});
    auto vpnOnly = TWKProxyServer::initWithJSONDict(Value{
        {"proxyType", 1}, {"shortName", "us1"}, {"hostname", "us1.tarnwick.test"}, {"IP", "192.0.2.13"}, {"serviceTypes", 4}});
    TWKProxyCollection::sharedProxyCollection().addProxy(httpOnly, false);
    TWKProxyCollection::sharedProxyCollection().addProxy(vpnOnly, false);

    struct Row {
        const char* name;
        TWKProxyServerPtr server;
        int64_t answer;
        int64_t code;
    };
    const Row rows[] = {{"Cancel", httpOnly, 0, TWKErrorCode::clicked_cancel},
                        {"no HTTP proxy service", vpnOnly, 1, TWKErrorCode::no_selected_proxy}};
    for (const Row& row : rows) {
        // The answer is the index of the button in the order the alert lists them: 0 is "Cancel",
        // 1 is "Use HTTP proxy".
        alertAnswer_ = row.answer;
        const auto active = center_->activeSpec();
        const int32_t state = center_->state();
        CenterObserver observer(*center_);
        CallbackRecord record;
        center_->switchToProxy(row.server, record.callback());
        ASSERT_TRUE(record.pumpUntilCalled()) << row.name;
        EXPECT_EQ(record.code(), row.code) << row.name;
        // State and active state are announced around the refusal although both end up as they
        // were; the checks below compare them with the values taken before the call.
        EXPECT_EQ(observer.notices(), names({"will:state", "will:activeSpec", "did:activeSpec", "did:state"})) << row.name;
        EXPECT_EQ(center_->state(), state) << row.name;
        EXPECT_EQ(center_->activeSpec(), active) << row.name;
    }
    EXPECT_TRUE(helper_->commands().empty());
    ASSERT_FALSE(alerts_.empty());
    EXPECT_EQ(alerts_.front(),
              "SOCKS unavailable|This server doesn't support the SOCKS protocol yet. Use HTTP proxy instead?|Cancel|Use "
              "HTTP proxy");

    // "Use HTTP proxy" runs the HTTP service.
    ensureAccount();
    // The server and the mode are those of the "Cancel" row and only the answer differs; this time
    // the run goes through with the server's HTTP proxy service.
    alertAnswer_ = 1;
    ASSERT_EQ(switchTo(httpOnly), nullptr);
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "set-proxyconfig", "set-dns", "set-ipv6"}));
    EXPECT_EQ(center_->activeSpec()->proxy(), httpOnly->serviceForType(TWKServiceTypeHTTPProxy));
}

// OpenVPN.
class TWKCenterPlansTest : public TWKCenterFlipTest {
protected:
    void SetUp() override {
        TWKCenterFlipTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so it has to be
        // checked here before the rest builds on a half-made fixture.
        if (HasFatalFailure()) return;
        stageIdentity();
        setMode(TWKConnModeVPN);
    }
    // A reply that leaves the plan open: on state 3 the centre waits for a status push with the
    // same uuid. States 2 and 5 count as running and end the plan at once.
    static Value starting(const std::string& uuid) { return Value{{"state", 3}, {"uuid", uuid}}; }
    // A push calls the number "status" where a connect reply calls it "state", so the two builders
    // can't stand in for each other.
    static Value status(const std::string& uuid, int status) { return Value{{"uuid", uuid}, {"status", status}}; }
};

TEST_F(TWKCenterPlansTest, ThreePlansTheSecondSucceedsAfterItsStatus) {
    // Gives the run three plans instead of the two that the fixture's mode 0 leads to.
    platform::Defaults::standard().setInteger(kTWKPrefsStunnelMode, 1);
    // enqueueScript answers one request, and queued scripts are used in turn: the first plan is
    // refused, the second is left starting. setScript, used in other tests, answers each request
    // of that command.
    helper_->enqueueScript("connect-openvpn", Script::twkError(TWKErrorCode::ctl_openvpn_dropped));
    helper_->enqueueScript("connect-openvpn", Script::replyWith(starting("U1")));
    helper_->setOnRequest([this](const FakeHelperRequest& r) {
        // Counts on the request being in the helper's list already when the handler runs, so two
        // entries mean that the second plan has just asked.
        if (r.command == "connect-openvpn" && requestsOf("connect-openvpn").size() == 2) {
            later([this] {
                dispatch::sleepFor(0.05);  // after the reply
                helper_->push("openvpn-status-update", status("U1", 2));
            });
        }
    });
    const int64_t successes = counter(kTWKStateNumSuccessfulConnections);
    ASSERT_EQ(switchTo(own_), nullptr);
    EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/3", "plan-fail 0", "start-connect 1/3",
                                         "plan-succeed 1", "finish"}));
    // Nothing is sent between the two connects: the first plan was refused outright and left no
    // instance to stop.
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "connect-openvpn", "connect-openvpn", "set-dns", "set-ipv6"}));
    const auto connects = requestsOf("connect-openvpn");
    EXPECT_GE(between(connects[0], connects[1]), platform::seconds(dur::TWKCenterPlanPause));
    ASSERT_TRUE(connects[1].data.has_value());
    const Value& data = *connects[1].data;
    // This plan has no stunnel host, so stunnelhost is missing and the port is -1, which leaves
    // four keys.
    EXPECT_EQ(data.size(), 4u) << platform::json::dump(data);
    EXPECT_TRUE(data.value("confstr", Value()).is_string());
    EXPECT_EQ(data.value("timeout", Value()), Value(15.0));
    EXPECT_EQ(data.value("stunnelport", Value()), Value(-1));
    EXPECT_EQ(data.value("killswitchtrigger", Value()), Value(false));
    EXPECT_EQ(center_->activeSpec()->proxy(), own_->serviceForType(TWKServiceTypeOpenVPN));
    EXPECT_EQ(counter(kTWKStateNumSuccessfulConnections), successes + 1);
    // The handler captures the fixture and starts threads through it, so it is taken out before
    // the fixture is torn down.
    helper_->setOnRequest(nullptr);
}

TEST_F(TWKCenterPlansTest, RunningRepliesNeedNoWait) {
    for (int running : {2, 5}) {
        helper_->enqueueScript("connect-openvpn", Script::replyWith(Value{{"state", running}, {"uuid", "U"}}));
        ASSERT_EQ(switchTo(own_), nullptr) << running;
        EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/2", "plan-succeed 0", "finish"}));
        // Without going back to direct, the second round would find its state in force already and
        // send nothing.
        ASSERT_EQ(switchTo(nullptr), nullptr);
        progress_ = std::make_unique<ProgressRecorder>(*center_);
    }
}

TEST_F(TWKCenterPlansTest, ASilentPlanIsStoppedAfterItsWaitAndTheNextPlanRuns) {
    EventCapture capture;
    // The plan gets a reply but no status push afterwards, so its wait runs out and the next
    // queued script answers the second plan.
    helper_->enqueueScript("connect-openvpn", Script::replyWith(starting("U1")));
    helper_->enqueueScript("connect-openvpn", Script::replyWith(Value{{"state", 2}, {"uuid", "U2"}}));
    ASSERT_EQ(switchTo(own_), nullptr);
    // openvpn-stop stands between the two connects: the first plan did start an instance, which is
    // stopped before the next one is tried.
    EXPECT_EQ(helper_->commands(),
              names({"disconnect-all", "connect-openvpn", "openvpn-stop", "connect-openvpn", "set-dns", "set-ipv6"}));
    EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/2", "plan-fail 0", "start-connect 1/2",
                                         "plan-succeed 1", "finish"}));
    const auto stop = requestsOf("openvpn-stop")[0];
    ASSERT_TRUE(stop.data.has_value());
    EXPECT_EQ(*stop.data, (Value{{"flags", 1}}));
    EXPECT_GE(between(requestsOf("connect-openvpn")[0], stop), platform::seconds(dur::TWKCenterPlanStatusWait));
    EXPECT_TRUE(logged(capture, "Unexpected timeout while waiting for response from ctl."));
}

TEST_F(TWKCenterPlansTest, AnUnansweredConnectGives20060AndDisconnectsAll) {
    EventCapture capture;
    // Here the connect gets no reply at all, whereas the test above gets one and then silence. The
    // clean-up is disconnect-all in this case and openvpn-stop in that one.
    helper_->enqueueScript("connect-openvpn", Script::never());
    helper_->enqueueScript("connect-openvpn", Script::replyWith(Value{{"state", 2}, {"uuid", "U2"}}));
    ASSERT_EQ(switchTo(own_), nullptr);
    EXPECT_EQ(helper_->commands(),
              names({"disconnect-all", "connect-openvpn", "disconnect-all", "connect-openvpn", "set-dns", "set-ipv6"}));
    EXPECT_TRUE(logged(capture, "Unexpectedly, we needed to apply a timeout override."));
    EXPECT_TRUE(logged(capture, "20060"));
}

TEST_F(TWKCenterPlansTest, EveryPlanFailingEndsInError20091WithoutDNSOrIPv6) {
    helper_->setScript("connect-openvpn", Script::twkError(TWKErrorCode::ctl_openvpn_dropped));
    const int64_t failures = counter(kTWKStateNumFailedConnections);
    const int64_t failuresSinceAsk = counter(kTWKStateNumFailedConnectionsSinceLastAsk);
    CenterObserver observer(*center_);
    ErrorPtr error = switchTo(own_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, TWKErrorCode::openvpn_connection_failed);
    // A run whose plans all fail ends before the DNS and IPv6 steps, unlike a refused proxy
    // configuration, after which both are still sent.
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "connect-openvpn", "connect-openvpn"}));
    EXPECT_EQ(center_->state(), TWKCenterStateError);
    EXPECT_EQ(center_->errorCode(), TWKErrorCode::openvpn_connection_failed);
    EXPECT_EQ(center_->activeSpec(), nullptr);
    EXPECT_EQ(center_->standbySpec(), nullptr);
    EXPECT_EQ(counter(kTWKStateNumFailedConnections), failures + 1);
    EXPECT_EQ(counter(kTWKStateNumFailedConnectionsSinceLastAsk), failuresSinceAsk + 1);
    EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/2", "plan-fail 0", "start-connect 1/2",
                                         "plan-fail 1", "finish"}));

    // Without the account's identity no plan can even be built.
    std::filesystem::remove_all(*TWKPKI::pkiDirectory());
    helper_->clearRequests();
    ASSERT_EQ(switchTo(own_)->code, TWKErrorCode::openvpn_connection_failed);
    // The first disconnect-all still goes out, so the old connection is taken down even though no
    // plan follows.
    EXPECT_EQ(helper_->commands(), names({"disconnect-all"}));
}

TEST_F(TWKCenterPlansTest, AStatusThatComesBeforeTheReplyIsNotLost) {
    // The helper pushes the instance's status before its reply; other instances' statuses are ignored.
    helper_->setScript("connect-openvpn", Script::replyWith(starting("U1"), 0.05));
    helper_->setOnRequest([this](const FakeHelperRequest& r) {
        if (r.command != "connect-openvpn") return;
        // The pushes leave from within the handler, while the reply is held back by 0.05. The
        // centre learns from the reply that U1 is its instance, so it has to keep the earlier
        // statuses and match them then. Of U1's two, 4 does not end the plan and 2 does.
        helper_->push("openvpn-status-update", status("OTHER", 7));
        helper_->push("openvpn-status-update", status("U1", 4));
        helper_->push("openvpn-status-update", status("U1", 2));
    });
    EventCapture capture;
    ASSERT_EQ(switchTo(own_), nullptr);
    EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/2", "plan-succeed 0", "finish"}));
    EXPECT_TRUE(requestsOf("openvpn-stop").empty());
    helper_->setOnRequest(nullptr);
}

TEST_F(TWKCenterPlansTest, AnotherInstancesStatusDuringTheWaitChangesNothing) {
    helper_->setScript("connect-openvpn", Script::replyWith(starting("U1")));
    helper_->setOnRequest([this](const FakeHelperRequest& r) {
        if (r.command != "connect-openvpn") return;
        later([this] {
            dispatch::sleepFor(0.05);  // after the reply
            // Another instance's 7 and 0 must not end the wait, and U1's 3 merely repeats that it
            // is starting. Only the last push, U1 with 2, makes the plan succeed.
            helper_->push("openvpn-status-update", status("OLD", 7));
            helper_->push("openvpn-status-update", status("OLD", 0));
            helper_->push("openvpn-status-update", status("U1", 3));
            helper_->push("openvpn-status-update", status("U1", 2));
        });
    });
    ASSERT_EQ(switchTo(own_), nullptr);
    EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/2", "plan-succeed 0", "finish"}));
    helper_->setOnRequest(nullptr);
}

TEST_F(TWKCenterPlansTest, StartingWithoutAUUIDFailsThePlanWith20050) {
    EventCapture capture;
    // With state 3 and no uuid, no status push could be matched to the plan. It is failed with
    // 20050, and the second plan takes over.
    helper_->enqueueScript("connect-openvpn", Script::replyWith(Value{{"state", 3}}));
    helper_->enqueueScript("connect-openvpn", Script::replyWith(Value{{"state", 2}, {"uuid", "U2"}}));
    ASSERT_EQ(switchTo(own_), nullptr);
    EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/2", "plan-fail 0", "start-connect 1/2",
                                         "plan-succeed 1", "finish"}));
    EXPECT_TRUE(logged(capture, "In plan, callback returned error"));
    EXPECT_TRUE(logged(capture, "20050"));
}

TEST_F(TWKCenterPlansTest, PlanWaitRacesAlwaysEndTheSameWay) {
    // Runs the waits at a fiftieth of their length, which keeps 200 rounds short.
    platform::ScopedTimeScale fast(0.02);
    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    // The seed is printed with a failure, so that the same delays can be drawn again; the
    // scheduling of the threads can still differ.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    helper_->setRandomReplyDelays(seed, 0.003);
    // Two servers in turn, so every run is a change.
    auto other = TWKProxyServer::initWithJSONDict(Value{
        {"proxyType", 1}, {"shortName", "nl1"}, {"hostname", "nl1.tarnwick.test"}, {"IP", "192.0.2.12"}, {"serviceTypes", 4}});
    TWKProxyCollection::sharedProxyCollection().addProxy(other, false);
    std::atomic<int> iteration{0};
    helper_->setOnRequest([this, &random, &iteration](const FakeHelperRequest& r) {
        if (r.command != "connect-openvpn") return;
        const std::string uuid = "U" + std::to_string(iteration.load());
        // The status before or after the reply, with another instance's status in between.
        const double delay = std::uniform_real_distribution<double>(0, 0.005)(random);
        later([this, uuid, delay] {
            dispatch::sleepFor(delay);
            helper_->push("openvpn-status-update", status("OLD", 7));
            helper_->push("openvpn-status-update", status(uuid, 2));
        });
    });
    for (int i = 0; i < 200; ++i) {
        // Set before the script and the switch, so the pushed uuid and the uuid in the reply
        // agree: both are "U7" in round 7. It is atomic because the handler reads it while the
        // test thread writes it.
        iteration = i;
        helper_->setScript("connect-openvpn", Script::replyWith(starting("U" + std::to_string(i))));
        progress_ = std::make_unique<ProgressRecorder>(*center_);
        ASSERT_EQ(switchTo(i % 2 == 0 ? own_ : other), nullptr) << "iteration " << i;
        ASSERT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/2", "plan-succeed 0", "finish"}))
            << "iteration " << i;
    }
    // An openvpn-stop would mean that some round lost its status and ran into the timeout, even if
    // a later plan then saved it.
    EXPECT_TRUE(requestsOf("openvpn-stop").empty());
    helper_->setOnRequest(nullptr);
}

TEST_F(TWKCenterFlipTest, AnUnansweredFirstDisconnectSkipsToDNSAndIPv6) {
    setMode(TWKConnModeHTTPProxy);
    const size_t syncsBefore = serviceDouble().requestsTo("sync").size();
    helper_->enqueueScript("disconnect-all", Script::never());
    ErrorPtr error = switchTo(own_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, TWKErrorCode::timeout);
    // With its first command unanswered the run leaves out the synchronisation and
    // set-proxyconfig, but it still sends the DNS and IPv6 commands before it reports the timeout.
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "set-dns", "set-ipv6"}));
    EXPECT_EQ(serviceDouble().requestsTo("sync").size(), syncsBefore);

    helper_->clearRequests();
    helper_->enqueueScript("disconnect-all", Script::never());
    helper_->enqueueScript("set-dns", Script::never());
    error = switchTo(own_);
    ASSERT_NE(error, nullptr);
    // With both steps unanswered the later failure is the one reported: the DNS step's code
    // replaces the plain timeout that the first half of the test ended with.
    EXPECT_EQ(error->code, TWKErrorCode::ctl_proxy_timed_out);
    EXPECT_NE(error->localizedDescription().find("timed out waiting for DNS"), std::string::npos);
}

TEST_F(TWKCenterFlipTest, NothingToRestoreIsNotLogged) {
    httpInForce();
    // This code says that there was nothing to restore, which is a normal outcome and stays out of
    // the log. The other code scripted below is logged, yet it does not fail the flip either.
    helper_->setScript("restore-dns",
                       Script::twkError(TWKErrorCode::tried_to_restore_dns_when_no_saved_state_existed));
    EventCapture capture;
    ASSERT_EQ(switchTo(nullptr), nullptr);
    EXPECT_FALSE(logged(capture, "Unable to restore DNS"));
    helper_->setScript("restore-dns", Script::twkError(TWKErrorCode::unspecified));
    // The first flip left direct in force, so a proxy state has to be put back; otherwise the
    // second flip would send nothing and log nothing.
    httpInForce();
    ASSERT_EQ(switchTo(nullptr), nullptr);
    EXPECT_TRUE(logged(capture, "Unable to restore DNS"));
}

TEST_F(TWKCenterFlipTest, AVanishedServersStateIsNotDirect) {
    httpInForce();
    TWKProxyCollection::sharedProxyCollection().removeProxy(own_);
    ASSERT_EQ(center_->activeSpec()->proxy(), nullptr) << "the state in force resolves to nothing now";
    helper_->clearRequests();
    ASSERT_EQ(switchTo(nullptr), nullptr);
    // A direct state has no proxy, and after the removal this one has none either. If the two were
    // compared by proxy alone, nothing would be sent; the full list of commands shows that they
    // are told apart.
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "disconnect-all", "restore-dns", "set-ipv6"}));
}

// Cancel.
class TWKCenterCancelTest : public TWKCenterPlansTest {
protected:
    // The hand-over answers on the main queue: the test pumps it while it waits for the helper.
    bool pumpUntilConnect() {
        // Looks at the last command only. That is enough because a plan left starting sends
        // nothing more while it waits for its status.
        return dispatch::pumpMainUntil(
            [this] {
                auto c = helper_->commands();
                return !c.empty() && c.back() == "connect-openvpn";
            },
            kCenterWait);
    }

    // Runs to OpenVPN with the first plan left starting, cancels once its connect-openvpn came, and waits
    // until the follow-up is done.
    void cancelDuringPlanWait(std::vector<std::string>* commands, std::vector<int32_t>* states, ErrorPtr* runError) {
        // The request list, the observer and the recorder all start afresh, so the results are
        // those of one round and the race test can call this many times on the same centre.
        helper_->clearRequests();
        helper_->setScript("connect-openvpn", Script::replyWith(starting("U1")));
        CenterObserver observer(*center_);
        progress_ = std::make_unique<ProgressRecorder>(*center_);
        CallbackRecord record;
        center_->switchToProxy(own_, record.callback());
        // ASSERT leaves this method alone, not the test, so a caller that loops has to check
        // HasFatalFailure() itself.
        ASSERT_TRUE(pumpUntilConnect());
        center_->cancel();
        ASSERT_TRUE(record.pumpUntilCalled());
        *runError = record.error;
        // The follow-up ends with state 3 and the empty state in force.
        ASSERT_TRUE(dispatch::pumpMainUntil(
            [&] {
                auto s = observer.distinctStates();
                // Ready is reached twice: the states run 1, 2, 3, 1, 3. Waiting for a final ready
                // alone could stop at the first 3, so five states are demanded, and two "finish"
                // texts, one for the cancelled run and one for the follow-up.
                return s.size() >= 5 && s.back() == TWKCenterStateReady && finishCount() >= 2;
            },
            kCenterWait));
        *commands = helper_->commands();
        *states = observer.distinctStates();
    }
};

TEST_F(TWKCenterCancelTest, DuringAPlanWaitTheRunFailsAndTheEmptyStateFollows) {
    EventCapture capture;
    const int64_t failures = counter(kTWKStateNumFailedConnections);
    std::vector<std::string> commands;
    std::vector<int32_t> states;
    ErrorPtr error;
    cancelDuringPlanWait(&commands, &states, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, TWKErrorCode::openvpn_connection_failed);
    // The first two commands belong to the cancelled run, and disconnect-openvpn ends its
    // instance. The last four are the list of a flip to direct.
    EXPECT_EQ(commands, names({"disconnect-all", "connect-openvpn", "disconnect-openvpn", "disconnect-all",
                               "disconnect-all", "restore-dns", "set-ipv6"}));
    EXPECT_EQ(states, (std::vector<int32_t>{1, 2, 3, 1, 3}));
    // "plan-fail 0" is followed by "finish" and not by "start-connect 1/2": a cancel gives up the
    // remaining plan too.
    EXPECT_EQ(progress_->texts(), names({"prepare-disconnect", "start-connect 0/2", "plan-fail 0", "finish",
                                         "prepare-disconnect", "finish"}));
    EXPECT_TRUE(logged(capture, "OpenVPN connection cancelled."));
    EXPECT_TRUE(logged(capture, "Following cancel, set to direct connection successfully."));
    EXPECT_EQ(counter(kTWKStateNumFailedConnections), failures + 1);
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
    ASSERT_NE(center_->activeSpec(), nullptr);
    EXPECT_FALSE(center_->activeSpec()->proxyURL().has_value()) << "the empty state";
    // The empty state carries IPv6 mode 0, and the command below sends the same. A direct state
    // chosen with switchToProxy(nullptr) sends mode 1 under this fixture's settings.
    EXPECT_EQ(center_->activeSpec()->IPv6Mode(), 0);
    const auto ipv6 = requestsOf("set-ipv6").back();
    ASSERT_TRUE(ipv6.data.has_value());
    EXPECT_EQ(platform::json::asInt(*ipv6.data, "mode"), 0);
    EXPECT_EQ(center_->errorCode(), 0);
}

TEST_F(TWKCenterCancelTest, DuringTheFirstDisconnectNoPlanRuns) {
    // Holds back the first reply, so the cancel falls before any plan has begun.
    helper_->enqueueScript("disconnect-all", Script::replyWith(Value::object(), 0.3));
    CenterObserver observer(*center_);
    CallbackRecord record;
    center_->switchToProxy(own_, record.callback());
    ASSERT_TRUE(dispatch::pumpMainUntil([this] { return !helper_->commands().empty(); }, kCenterWait));
    center_->cancel();
    ASSERT_TRUE(record.pumpUntilCalled());
    // The same code as for a cancel during a plan wait, so a caller can't tell from it how far the
    // run had come.
    EXPECT_EQ(record.code(), TWKErrorCode::openvpn_connection_failed);
    ASSERT_TRUE(dispatch::pumpMainUntil(
        [&] {
            auto s = observer.distinctStates();
            return s.size() >= 5 && s.back() == TWKCenterStateReady;
        },
        kCenterWait));
    const auto commands = helper_->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "connect-openvpn"), 0);
    EXPECT_EQ(observer.distinctStates(), (std::vector<int32_t>{1, 2, 3, 1, 3}));
}

TEST_F(TWKCenterCancelTest, WhileIdleNothingIsSent) {
    CenterObserver observer(*center_);
    center_->cancel();
    ASSERT_TRUE(dispatch::pumpMainUntil([] { return true; }, 0));
    EXPECT_TRUE(helper_->commands().empty());
    EXPECT_TRUE(observer.entries().empty());
}

TEST_F(TWKCenterCancelTest, CancelDuringTheResynchronisationCancelsIt) {
    ensureAccount();
    setMode(TWKConnModeHTTPProxy);
    twk::service::Fault slow;
    slow.endpoint = "sync";
    // Keeps the synchronisation open long enough for the cancel to meet it.
    slow.delaySeconds = 5;
    serviceDouble().addFault(slow);
    EventCapture capture;
    CallbackRecord record;
    center_->switchToProxy(own_, record.callback());
    // The double does not wake the main queue, which starts the resynchronisation: a timer does.
    const size_t syncs = serviceDouble().requestsTo("sync").size();
    auto waker = dispatch::Timer::repeating(dispatch::mainQueue(), 0.01, 0.01, [] {});
    // The count was taken before the pump began, and the synchronisation starts from the main
    // queue, so a higher number means that this run's request has reached the double.
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return serviceDouble().requestsTo("sync").size() > syncs; }, kCenterWait));
    waker->cancel();
    center_->cancel();
    ASSERT_TRUE(record.pumpUntilCalled());
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return finishCount() >= 2; }, kCenterWait));
    EXPECT_TRUE(logged(capture, "Server sync was cancelled."));
    // The double is shared by the tests, so a fault left in place would slow down the
    // synchronisation of later ones.
    serviceDouble().clearFaults();
}

TEST_F(TWKCenterCancelTest, AFlipWhileTheFollowUpIsPendingIsRefused) {
    helper_->setScript("connect-openvpn", Script::replyWith(starting("U1")));
    // Delays the follow-up to the cancel, so that there is a time at which the cancelled run has
    // already called back and the follow-up has not yet begun.
    helper_->setScript("disconnect-openvpn", Script::replyWith(Value::object(), 0.5));
    CallbackRecord record;
    center_->switchToProxy(own_, record.callback());
    ASSERT_TRUE(pumpUntilConnect());
    center_->cancel();
    ASSERT_TRUE(record.pumpUntilCalled());
    ASSERT_EQ(center_->state(), TWKCenterStateError);
    CenterObserver observer(*center_);
    CallbackRecord refused;
    center_->flipWithCB(refused.callback());
    ASSERT_TRUE(refused.pumpUntilCalled());
    // A failed run by itself does not block the next one, as the tests that switch again after an
    // error show. It is the pending follow-up that gets the code of a busy centre.
    EXPECT_EQ(refused.code(), TWKErrorCode::invalid_state);
    EXPECT_EQ(refused.queue, "main");
    EXPECT_EQ(center_->state(), TWKCenterStateError) << "no reset while the follow-up waits";
    EXPECT_EQ(observer.count("state"), 0u);
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return finishCount() >= 2; }, kCenterWait));
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
}

TEST_F(TWKCenterCancelTest, CancelRacesAlwaysEndTheSameWay) {
    platform::ScopedTimeScale fast(0.02);
    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    helper_->setRandomReplyDelays(seed, 0.003);
    // Each round ends with the empty state in force, so switching to own_ is a change again in the
    // next one.
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> commands;
        std::vector<int32_t> states;
        ErrorPtr error;
        cancelDuringPlanWait(&commands, &states, &error);
        // cancelDuringPlanWait can return early on a failed ASSERT and leave its results unset, so
        // this check comes before they are read.
        ASSERT_FALSE(HasFatalFailure()) << "iteration " << i;
        ASSERT_NE(error, nullptr) << "iteration " << i;
        ASSERT_EQ(error->code, TWKErrorCode::openvpn_connection_failed) << "iteration " << i;
        ASSERT_EQ(commands, names({"disconnect-all", "connect-openvpn", "disconnect-openvpn", "disconnect-all",
                                   "disconnect-all", "restore-dns", "set-ipv6"}))
            << "iteration " << i;
        ASSERT_EQ(states, (std::vector<int32_t>{1, 2, 3, 1, 3})) << "iteration " << i;
        ASSERT_EQ(center_->state(), TWKCenterStateReady) << "iteration " << i;
        ASSERT_FALSE(center_->activeSpec()->proxyURL().has_value()) << "iteration " << i;
    }
}

// The desktop follows the helper's proxies: what the engine asks of the applier during flips.
class RecordingDesktopProxy final : public platform::DesktopProxy {
public:
    bool apply(const Value& settings, ErrorPtr* error) override {
        std::lock_guard g(mutex_);
        // Recorded before the outcome is decided, so an apply that fails still shows up in
        // calls().
        calls_.push_back("apply " + platform::json::dump(settings));
        // A null failure_ means success: the error is then set to null and the method returns
        // true.
        platform::setError(error, failure_);
        return !failure_;
    }
    bool restore(ErrorPtr* error) override {
        std::lock_guard g(mutex_);
        calls_.emplace_back("restore");
        platform::setError(error, failure_);
        return !failure_;
    }
    std::string describe() const override { return "recording"; }
    std::vector<std::string> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }
    // The failure stays in force for each later apply and restore, until another value replaces
    // it.
    void failWith(ErrorPtr failure) {
        std::lock_guard g(mutex_);
        failure_ = std::move(failure);
    }
    void clear() {
        std::lock_guard g(mutex_);
        calls_.clear();
    }

private:
    // The engine can call in from its own queues while the test polls calls() from a pump, so the
    // list and the failure are both guarded.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    ErrorPtr failure_;
};

class TWKCenterDesktopProxyTest : public TWKCenterFlipTest {
protected:
    void SetUp() override {
        TWKCenterFlipTest::SetUp();
        // Attached after the base SetUp has loaded the centre, so the record holds nothing from
        // the load.
        center_->setDesktopProxy(&desktop_);
    }
    void TearDown() override {
        // The centre keeps a pointer to desktop_, a member of this fixture, and is told to drop it
        // before the teardown. A test may already have destroyed the centre itself, hence the
        // check.
        if (center_) center_->setDesktopProxy(nullptr);
        TWKCenterFlipTest::TearDown();
    }
    std::string sentConfig() const {
        const auto sent = requestsOf("set-proxyconfig");
        // Answers "none" unless exactly one configuration was sent, so a missing or doubled
        // command makes the comparison fail instead of picking one of them.
        if (sent.size() != 1 || !sent[0].data) return "none";
        const Value* conf = platform::json::find(*sent[0].data, "config");
        return conf != nullptr ? platform::json::dump(*conf) : "none";
    }
    RecordingDesktopProxy desktop_;
};

TEST_F(TWKCenterDesktopProxyTest, AnHTTPProxyFlipRestoresThenAppliesTheDictionarySent) {
    ensureAccount();
    setMode(TWKConnModeHTTPProxy);
    ASSERT_EQ(switchTo(own_), nullptr);
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "set-proxyconfig", "set-dns", "set-ipv6"}));
    // The expected text is built from what the helper received, so the desktop has to be given the
    // very same dictionary.
    const std::string applied = "apply " + sentConfig();
    EXPECT_EQ(desktop_.calls(), names({"restore", applied}));
}

TEST_F(TWKCenterDesktopProxyTest, ARefusedProxyConfigAppliesNothing) {
    ensureAccount();
    setMode(TWKConnModeHTTPProxy);
    helper_->setScript("set-proxyconfig", Script::error(std::string(kTWKErrorDomain), 20000, "no service to set"));
    ASSERT_NE(switchTo(own_), nullptr);
    // The one restore belongs to the run's disconnect-all. A configuration that the helper refused
    // must not reach the desktop.
    EXPECT_EQ(desktop_.calls(), names({"restore"}));
}

TEST_F(TWKCenterDesktopProxyTest, EveryDisconnectAllRestoresAnsweredOrNot) {
    httpInForce();
    helper_->clearRequests();
    ASSERT_EQ(switchTo(nullptr), nullptr);
    EXPECT_EQ(helper_->commands(), names({"disconnect-all", "disconnect-all", "restore-dns", "set-ipv6"}));
    EXPECT_EQ(desktop_.calls(), names({"restore", "restore"}));

    // A refused disconnect-all: the helper has dropped its proxy records all the same.
    helper_->setScript("disconnect-all", Script::twkError(TWKErrorCode::unspecified));
    CallbackRecord record;
    // Called directly and outside a flip, which shows that the restore is tied to the command and
    // not to the connection sequence.
    center_->ctlDisconnectAllWithCB(record.callback());
    ASSERT_TRUE(record.pumpUntilCalled());
    ASSERT_NE(record.error, nullptr);
    EXPECT_EQ(desktop_.calls(), names({"restore", "restore", "restore"}));
}

TEST_F(TWKCenterDesktopProxyTest, AFailingDesktopIsLoggedAndTheFlipStillSucceeds) {
    ensureAccount();
    setMode(TWKConnModeHTTPProxy);
    desktop_.failWith(platform::makeError(std::string(platform::kDesktopProxyErrorDomain), 3, std::string("refused")));
    EventCapture capture;
    ASSERT_EQ(switchTo(own_), nullptr);
    const std::string applied = "apply " + sentConfig();
    EXPECT_EQ(desktop_.calls(), names({"restore", applied}));
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
    bool applyLogged = false, restoreLogged = false;
    // Walks the events by hand instead of using logged(), because the level of the entry is
    // checked along with its text.
    for (const QVEventPtr& e : capture.newEvents()) {
        if (e->string().find("Unable to apply the desktop proxy settings: refused") != std::string::npos) {
            applyLogged = true;
            EXPECT_EQ(e->level(), 8);
        }
        restoreLogged |= e->string().find("Unable to restore the desktop proxy settings") != std::string::npos;
    }
    EXPECT_TRUE(applyLogged);
    EXPECT_TRUE(restoreLogged);
}

TEST_F(TWKCenterDesktopProxyTest, AnAnswerAfterItsWaitStillReachesTheDesktopOnce) {
    platform::ScopedTimeScale fast(0.02);
    const double stepWait = platform::seconds(dur::TWKCenterStepWait);
    struct Case {
        const char* name;
        const char* late;  // answered well after the flip stopped waiting for it
        int64_t code;      // the flip's error
        std::vector<std::string> commands;
        bool applied;           // the late answer applies the config sent (else only restores)
        bool centreGoesFirst;   // the centre is destroyed before the answer comes
    };
    const std::vector<Case> cases = {
        {"disconnect-all", "disconnect-all", TWKErrorCode::timeout, names({"disconnect-all", "set-dns", "set-ipv6"}),
         false, false},
        {"set-proxyconfig", "set-proxyconfig", TWKErrorCode::ctl_proxy_timed_out,
         names({"disconnect-all", "set-proxyconfig", "set-dns", "set-ipv6"}), true, false},
        // The centre waits for the outstanding reply's callback, which the closed link ends as refused.
        {"set-proxyconfig, centre gone first", "set-proxyconfig", TWKErrorCode::ctl_proxy_timed_out,
         names({"disconnect-all", "set-proxyconfig", "set-dns", "set-ipv6"}), false, true},
    };
    ensureAccount();
    setMode(TWKConnModeHTTPProxy);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeCenter();
        center_->setDesktopProxy(&desktop_);
        progress_ = std::make_unique<ProgressRecorder>(*center_);
        ASSERT_EQ(load(), nullptr);
        // Loading sends master-install, which can arrive after load() has returned. Clearing the
        // list before it came would leave it among the commands compared below.
        ASSERT_TRUE(dispatch::pumpMainUntil([this] { return hasCommand(std::string(kTWKCtlCommandMasterInstall)); },
                                            kCenterWait));
        helper_->clearRequests();
        desktop_.clear();

        // At three times the step wait the flip has long given up, and there is time left to check
        // the desktop before the answer comes.
        helper_->enqueueScript(c.late, Script::replyWith(Value::object(), 3 * stepWait));
        ErrorPtr error = switchTo(own_);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(helper_->commands(), c.commands);
        // Before the late answer: what the answered commands did.
        const std::vector<std::string> before =
            std::string(c.late) == "disconnect-all" ? std::vector<std::string>{} : names({"restore"});
        // With disconnect-all unanswered the desktop has seen nothing yet: the restore follows the
        // end of the command, not its sending.
        EXPECT_EQ(desktop_.calls(), before);

        std::vector<std::string> expected = before;
        // The late answer adds one call: a restore for disconnect-all, or the apply for an
        // accepted configuration. When the centre goes first, the command ends as refused and adds
        // nothing, so the earlier restore stays the only entry.
        if (std::string(c.late) == "disconnect-all") expected.emplace_back("restore");
        if (c.applied) expected.push_back("apply " + sentConfig());
        if (!c.centreGoesFirst) {
            // Waits for the number of calls alone; their content is compared once the centre is
            // gone, when no further call can follow.
            ASSERT_TRUE(dispatch::pumpMainUntil([&] { return desktop_.calls().size() == expected.size(); }, kCenterWait));
        }
        center_.reset();  // returns once every outstanding callback has run
        EXPECT_EQ(desktop_.calls(), expected);
    }
}

}  // namespace
