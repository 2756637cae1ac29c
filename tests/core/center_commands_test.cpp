// The helper command wrappers, the helper's pushes and the state rebuilt from the helper's status.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "center_support.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "event_capture.hpp"
#include "platform/format.hpp"

namespace {

using namespace twk::test;
using platform::ErrorPtr;
using platform::Value;
namespace dispatch = platform::dispatch;

// Puts the server into the process-wide collection, where the centre finds it, and hands the same
// object back so that a test can compare its services with the state in force.
TWKProxyServerPtr addServer(const Value& dict) {
    TWKProxyServerPtr server = TWKProxyServer::initWithJSONDict(dict);
    TWKProxyCollection::sharedProxyCollection().addProxy(server, false);
    return server;
}

// A substring match, so the expected texts can leave out whatever surrounds them. Some tests
// search one capture several times, which relies on newEvents() not draining it.
bool logged(const EventCapture& capture, std::string_view text) {
    for (const QVEventPtr& e : capture.newEvents()) {
        if (e->string().find(text) != std::string::npos) return true;
    }
    return false;
}

// What a wrapper's callback delivered, as text; "error <code>" for an error.
using Sink = std::function<void(ErrorPtr, std::string values)>;

// call starts one wrapper with fixed arguments and folds whatever it delivers into a Sink. The
// other fields are the command and data the helper must receive, the reply it is scripted to give,
// and the text that must come out. A new row is picked up by the table test and by the test
// without a link.
struct WrapperRow {
    const char* name;
    std::function<void(TWKCenter&, Sink)> call;
    std::string command;
    std::optional<Value> data;  // none: no "data" at all
    Value reply;
    std::string values;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failing row would be shown as raw bytes.
void PrintTo(const WrapperRow& row, std::ostream* os) { *os << row.name; }

// An absent value becomes the bare word none, while a JSON string keeps its quotes, so a reply
// holding the string "none" can't pass for a missing one.
std::string text(const std::optional<Value>& v) { return v ? platform::json::dump(*v) : std::string("none"); }

// Serves as the scripted reply and, dumped, as the expected text, so the get-status row checks
// that the reply is handed through whole.
const Value kStatus = Value{{"proxyConf", Value::object()}, {"killSwitch", false}};

// The rows tell a command sent without data (nullopt) from one sent with an empty object:
// get-clients carries no data, get-dns without interfaces carries {}. Exchanging the two makes a
// row fail, since the table test compares presence before content.
std::vector<WrapperRow> wrapperRows() {
    return {
        {"GetStatus", [](TWKCenter& c, Sink s) { c.ctlGetStatusWithCB([s](ErrorPtr e, auto r) { s(e, text(r)); }); },
         "get-status", Value::object(), kStatus, platform::json::dump(kStatus)},
        {"SetAppBundlePath",
         [](TWKCenter& c, Sink s) { c.ctlSetAppBundlePath("/opt/t", [s](ErrorPtr e) { s(e, ""); }); },
         "set-app-bundle-path", Value{{"path", "/opt/t"}}, Value::object(), ""},
        {"GetVersionFromDigits",
         [](TWKCenter& c, Sink s) {
             // The reply holds the version as the string "6967" and the callback must deliver the
             // number, so this row covers the conversion from text.
             c.ctlGetInstalledHelperVersionWithCB([s](ErrorPtr e, int64_t v) { s(e, std::to_string(v)); });
         },
         "get-version", std::nullopt, Value{{"version", "6967"}}, "6967"},
        {"GetVersionWrongTypeIsAbsent",
         [](TWKCenter& c, Sink s) {
             // An array can't be read as a number. The wrapper then delivers 0 without an error,
             // so its caller can't tell this reply from a reported version of 0.
             c.ctlGetInstalledHelperVersionWithCB([s](ErrorPtr e, int64_t v) { s(e, std::to_string(v)); });
         },
         "get-version", std::nullopt, Value{{"version", Value::array()}}, "0"},
        {"GetClients", [](TWKCenter& c, Sink s) { c.ctlGetClientsWithCB([s](ErrorPtr e, auto r) { s(e, text(r)); }); },
         "get-clients", std::nullopt, Value{{"clients", {1000}}}, "[1000]"},
        {"TestBroadcast", [](TWKCenter& c, Sink s) { c.ctlTestBroadcastWithCB([s](ErrorPtr e) { s(e, ""); }); },
         "test-broadcast", std::nullopt, Value::object(), ""},
        {"DisconnectAll", [](TWKCenter& c, Sink s) { c.ctlDisconnectAllWithCB([s](ErrorPtr e) { s(e, ""); }); },
         "disconnect-all", std::nullopt, Value::object(), ""},
        {"GetSetIDs",
         [](TWKCenter& c, Sink s) {
             // Both values are joined by a space into one text: the list, then the current set as
             // a quoted JSON string.
             c.ctlGetSetIDsWithCB([s](ErrorPtr e, auto sets, auto current) { s(e, text(sets) + " " + text(current)); });
         },
         "get-nw-setids", std::nullopt, Value{{"sets", {"A", "B"}}, {"currentset", "A"}}, R"(["A","B"] "A")"},
        {"GetSetIDsWrongTypes",
         [](TWKCenter& c, Sink s) {
             // sets is a string where a list is expected, and currentset is missing. Both come out
             // absent, hence "none none", and neither counts as an error.
             c.ctlGetSetIDsWithCB([s](ErrorPtr e, auto sets, auto current) { s(e, text(sets) + " " + text(current)); });
         },
         "get-nw-setids", std::nullopt, Value{{"sets", "A"}}, "none none"},
        {"InterfaceIDsWithoutSetIDsSendsNoData",
         [](TWKCenter& c, Sink s) {
             // An absent argument leaves out the data as a whole; no empty setids list is sent in
             // its place.
             c.ctlGetInterfaceIDsForSetIDs(std::nullopt, [s](ErrorPtr e, auto r) { s(e, text(r)); });
         },
         "get-nw-interfaceids", std::nullopt, Value{{"ifaceids", {"eth0"}}}, R"(["eth0"])"},
        {"InterfaceIDsForSetIDs",
         [](TWKCenter& c, Sink s) {
             c.ctlGetInterfaceIDsForSetIDs(Value{"A"}, [s](ErrorPtr e, auto r) { s(e, text(r)); });
         },
         "get-nw-interfaceids", Value{{"setids", {"A"}}}, Value{{"ifaceids", {"eth0"}}}, R"(["eth0"])"},
        {"SetProxyConfig",
         [](TWKCenter& c, Sink s) {
             // Without interfaces the ifaceids key is left out, not sent as null or as an empty
             // list. The data is compared whole, so an extra key would fail the row.
             c.ctlSetProxyConfig(Value{{"HTTPEnable", 1}}, std::nullopt, [s](ErrorPtr e) { s(e, ""); });
         },
         "set-proxyconfig", Value{{"config", {{"HTTPEnable", 1}}}}, Value::object(), ""},
        {"SetProxyConfigForInterfaces",
         [](TWKCenter& c, Sink s) {
             c.ctlSetProxyConfig(Value{{"HTTPEnable", 1}}, Value{"eth0"}, [s](ErrorPtr e) { s(e, ""); });
         },
         "set-proxyconfig", Value{{"config", {{"HTTPEnable", 1}}}, {"ifaceids", {"eth0"}}}, Value::object(), ""},
        {"GetDNSWithoutInterfacesSendsEmptyData",
         [](TWKCenter& c, Sink s) { c.ctlGetDNSForInterfaces(std::nullopt, [s](ErrorPtr e, auto r) { s(e, text(r)); }); },
         "get-dns", Value::object(), Value{{"servers", {"1.1.1.1"}}}, R"({"servers":["1.1.1.1"]})"},
        {"SetDNS",
         [](TWKCenter& c, Sink s) { c.ctlSetDNS(Value{{"servers", {"9.9.9.9"}}}, [s](ErrorPtr e) { s(e, ""); }); },
         "set-dns", Value{{"settings", {{"servers", {"9.9.9.9"}}}}}, Value::object(), ""},
        {"RestoreDNS", [](TWKCenter& c, Sink s) { c.ctlRestoreDNSWithCB([s](ErrorPtr e) { s(e, ""); }); }, "restore-dns",
         Value::object(), Value::object(), ""},
        {"OpenVPNStop",
         [](TWKCenter& c, Sink s) {
             // The reply holds the boolean true where a number is wanted, and it is delivered as
             // 1.
             c.ctlOpenVPNStopFlags(9, [s](ErrorPtr e, uint64_t stopped) { s(e, std::to_string(stopped)); });
         },
         "openvpn-stop", Value{{"flags", 9}}, Value{{"stoppedflags", true}}, "1"},
        {"ConnectOpenVPN",
         [](TWKCenter& c, Sink s) {
             // The state comes as the string "3" and is still delivered as the number 3. Each of
             // the five arguments has its own key in the data.
             c.ctlConnectOpenVPNWithConfString("client\n", 15.0, std::string("192.0.2.1"), 12001, true,
                                               [s](ErrorPtr e, int32_t state, std::optional<std::string> uuid) {
                                                   s(e, std::to_string(state) + " " + uuid.value_or("none"));
                                               });
         },
         "connect-openvpn",
         Value{{"confstr", "client\n"},
               {"timeout", 15.0},
               {"stunnelhost", "192.0.2.1"},
               {"stunnelport", 12001},
               {"killswitchtrigger", true}},
         Value{{"state", "3"}, {"uuid", "U1"}}, "3 U1"},
        {"ConnectOpenVPNWithoutTextOrHost",
         [](TWKCenter& c, Sink s) {
             // The two absent strings drop confstr and stunnelhost from the data, while the port
             // -1 is sent as it stands. In the reply the uuid is the number 7, which is no string,
             // so the callback gets none: "2 none".
             c.ctlConnectOpenVPNWithConfString(std::nullopt, 15.0, std::nullopt, -1, false,
                                               [s](ErrorPtr e, int32_t state, std::optional<std::string> uuid) {
                                                   s(e, std::to_string(state) + " " + uuid.value_or("none"));
                                               });
         },
         "connect-openvpn", Value{{"timeout", 15.0}, {"stunnelport", -1}, {"killswitchtrigger", false}},
         Value{{"state", 2}, {"uuid", 7}}, "2 none"},
        {"DisconnectOpenVPN", [](TWKCenter& c, Sink s) { c.ctlDisconnectOpenVPNWithCB([s](ErrorPtr e) { s(e, ""); }); },
         "disconnect-openvpn", std::nullopt, Value::object(), ""},
        {"GetOpenVPNUUIDs",
         [](TWKCenter& c, Sink s) { c.ctlGetOpenVPNUUIDsWithCB([s](ErrorPtr e, auto r) { s(e, text(r)); }); },
         "get-openvpn-uuids", std::nullopt, Value{{"uuids", {"U1"}}}, R"(["U1"])"},
        {"KillSwitchOn",
         [](TWKCenter& c, Sink s) { c.ctlKillSwitch(true, [s](ErrorPtr e, auto r) { s(e, text(r)); }); },
         "killswitch", Value{{"onoff", true}}, Value{{"killswitch", true}}, R"({"killswitch":true})"},
        {"KillSwitchQuery",
         [](TWKCenter& c, Sink s) { c.ctlKillSwitch(std::nullopt, [s](ErrorPtr e, auto r) { s(e, text(r)); }); },
         "killswitch", Value::object(), Value{{"killswitch", false}}, R"({"killswitch":false})"},
        {"SetIPv6ModeOnly",
         [](TWKCenter& c, Sink s) { c.ctlSetIPv6Mode(1, std::nullopt, std::nullopt, [s](ErrorPtr e) { s(e, ""); }); },
         "set-ipv6", Value{{"tarnwick-ips", {"192.0.2.11", "192.0.2.13"}}, {"mode", 1}}, Value::object(), ""},
        {"SetIPv6WithAddresses",
         [](TWKCenter& c, Sink s) {
             c.ctlSetIPv6Mode(4, QVIPAddress::addressWithString("2001:db8::5"), QVIPAddress::addressWithString("2001:db8::1"),
                              [s](ErrorPtr e) { s(e, ""); });
         },
         "set-ipv6",
         Value{{"tarnwick-ips", {"192.0.2.11", "192.0.2.13"}},
               {"mode", 4},
               {"address", "2001:db8::5"},
               {"gateway", "2001:db8::1"}},
         Value::object(), ""},
        {"MasterInstall", [](TWKCenter& c, Sink s) { c.ctlMasterInstallWithCB([s](ErrorPtr e) { s(e, ""); }); },
         "master-install", std::nullopt, Value::object(), ""},
        {"MasterRemove", [](TWKCenter& c, Sink s) { c.ctlMasterRemoveWithCB([s](ErrorPtr e) { s(e, ""); }); },
         "master-remove", std::nullopt, Value::object(), ""},
    };
}

class TWKCenterCommandsTable : public CenterTest, public ::testing::WithParamInterface<WrapperRow> {};

// Runs one wrapper twice against the scripted helper. The first pass checks the request, the
// values and the queue of the callback; the second scripts an error and checks that no value comes
// with it.
TEST_P(TWKCenterCommandsTable, Row) {
    const WrapperRow& row = GetParam();
    // The kind-1 servers with an IP, in store order; the user's server and the one without IP are left out.
    addServer(Value{{"proxyType", 1}, {"shortName", "de1"}, {"hostname", "de1.t"}, {"IP", "192.0.2.11"}, {"order", 1}});
    addServer(Value{{"proxyType", 1}, {"shortName", "nl1"}, {"hostname", "nl1.t"}, {"order", 2}});
    addServer(Value{{"proxyType", 1}, {"shortName", "us1"}, {"hostname", "us1.t"}, {"IP", "192.0.2.13"}, {"order", 3}});
    addServer(Value{{"proxyType", 4}, {"displayName", "mine"}, {"hostname", "mine.t"}, {"IP", "192.0.2.99"}});
    makeCenter();
    loadReady();
    // Scripted after the load, because loading sends commands of its own, such as master-install,
    // which must not be answered with this row's reply.
    helper_->setScript(row.command, FakeHelperScript::replyWith(row.reply));

    // The callback runs on the control queue while the pump's predicate reads on the main thread.
    // All results are written under the same lock as calls, so once the predicate has seen calls
    // above zero, the checks below can read them without it.
    std::mutex mutex;
    int calls = 0;
    std::string values, queue;
    ErrorPtr error;
    row.call(*center_, [&](ErrorPtr e, std::string v) {
        std::lock_guard g(mutex);
        ++calls;
        error = std::move(e);
        values = std::move(v);
        queue = dispatch::currentQueueLabel();
        // The callback is not on the main queue, so the pump has to be prompted to look at its
        // predicate again.
        wakeMain();
    });
    ASSERT_TRUE(dispatch::pumpMainUntil(
        [&] {
            std::lock_guard g(mutex);
            return calls > 0;
        },
        kCenterWait));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(values, row.values);
    EXPECT_EQ(queue, "TWKCtl_q");
    // Exactly one command, so loadReady must leave the helper's list empty and the wrapper must
    // not send anything beside its own command.
    ASSERT_EQ(helper_->commands(), std::vector<std::string>{row.command});
    const FakeHelperRequest request = helper_->requests().front();
    // Presence is compared first, so that empty data does not pass for no data; the content is
    // compared when both sides have some.
    EXPECT_EQ(request.data.has_value(), row.data.has_value());
    if (row.data && request.data) {
        EXPECT_EQ(*request.data, *row.data) << platform::json::dump(*request.data);
    }

    // The same wrapper with an error: nothing extracted.
    helper_->setScript(row.command, FakeHelperScript::twkError(TWKErrorCode::unspecified));
    // Reset without the lock: the first callback has done its writes and the second call is not
    // yet made.
    calls = 0;
    row.call(*center_, [&](ErrorPtr e, std::string v) {
        std::lock_guard g(mutex);
        ++calls;
        error = std::move(e);
        values = std::move(v);
        wakeMain();
    });
    ASSERT_TRUE(dispatch::pumpMainUntil(
        [&] {
            std::lock_guard g(mutex);
            return calls > 0;
        },
        kCenterWait));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, TWKErrorCode::unspecified);
    // What comes along with an error depends on the wrapper's signature, so each empty form is
    // accepted: "0" for a version, "none none" for the set ids, "0 none" for a connection.
    EXPECT_TRUE(values.empty() || values == "0" || values == "none" || values == "none none" || values == "0 none")
        << values;
}

// The row's name becomes part of the test's name, and GoogleTest wants such names unique and made
// of letters and digits, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(TWKCenterCommands, TWKCenterCommandsTable, ::testing::ValuesIn(wrapperRows()),
                         [](const ::testing::TestParamInfo<WrapperRow>& info) { return std::string(info.param.name); });

class TWKCenterCommandsTest : public CenterTest {};

// The centre is made but not loaded, so there is no link to the helper. Each wrapper must then
// call back on the caller's own thread before it returns, which is why this test neither pumps nor
// locks.
TEST_F(TWKCenterCommandsTest, EveryWrapperWithoutALinkAnswers20031AtOnce) {
    makeCenter();
    for (const WrapperRow& row : wrapperRows()) {
        // Plain locals are enough because the callback runs within call; a later one would write
        // to the variables of a finished round.
        int calls = 0;
        ErrorPtr error;
        std::thread::id thread;
        row.call(*center_, [&](ErrorPtr e, std::string) {
            ++calls;
            error = std::move(e);
            thread = std::this_thread::get_id();
        });
        EXPECT_EQ(calls, 1) << row.name;
        EXPECT_EQ(thread, std::this_thread::get_id()) << row.name;
        ASSERT_NE(error, nullptr) << row.name;
        EXPECT_EQ(error->code, TWKErrorCode::send_xpc_when_connection_was_null) << row.name;
        EXPECT_NE(error->localizedDescription().find("one"), std::string::npos) << row.name;
    }
}

// Pushes.
class Delegate : public TWKCenterDelegate {
public:
    // Guards calls, which the centre's control queue appends to while the main thread polls
    // count(). A test reads calls directly once count() has shown that its last push arrived.
    std::mutex mutex;
    std::vector<std::string> calls;
    void centerVPNUUIDGotLine(TWKCenter*, const std::optional<std::string>& uuid,
                              const std::optional<std::string>& line) override {
        std::lock_guard g(mutex);
        // Absent values are written as "-" and the queue's label is added at the end, so that one
        // string comparison covers both the arguments and the queue.
        calls.push_back("line " + uuid.value_or("-") + " " + line.value_or("-") + " " + dispatch::currentQueueLabel());
        wakeMain();
    }
    void centerBroadcast(TWKCenter*, const std::optional<std::string>& line) override {
        std::lock_guard g(mutex);
        calls.push_back("broadcast " + line.value_or("-") + " " + dispatch::currentQueueLabel());
        wakeMain();
    }
    size_t count() {
        std::lock_guard g(mutex);
        return calls.size();
    }
};

class TWKCenterPushesTest : public CenterTest {};

TEST_F(TWKCenterPushesTest, LinesAndBroadcastsReachTheDelegateOnTheCtlQueue) {
    makeCenter();
    Delegate delegate;
    center_->setDelegate(&delegate);
    loadReady();
    helper_->push("openvpn-line", Value{{"uuid", "U1"}, {"line", "Initialization Sequence Completed"}});
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return delegate.count() >= 1; }, kCenterWait));
    helper_->push("broadcast", Value{{"line", "hello there"}});
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return delegate.count() >= 2; }, kCenterWait));
    // A broadcast without a line key is still delivered, with an absent line, and is recorded as
    // "broadcast - TWKCtl_q".
    helper_->push("broadcast", Value{{"hello", "world"}});
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return delegate.count() >= 3; }, kCenterWait));
    EXPECT_EQ(delegate.calls, names({"line U1 Initialization Sequence Completed TWKCtl_q", "broadcast hello there TWKCtl_q",
                                     "broadcast - TWKCtl_q"}));
    // The delegate is a local that dies before the fixture takes the centre down, so the centre
    // has to let go of its pointer first.
    center_->setDelegate(nullptr);
}

TEST_F(TWKCenterPushesTest, KillSwitchChangesAreAnnouncedOnceOnTheCtlQueue) {
    makeCenter();
    loadReady();
    CenterObserver observer(*center_);
    EventCapture capture;
    // Three pushes of one value, the last with the string "1" in place of true, must give one
    // notification: the first turns the flag on, and the others find it on already.
    for (int i = 0; i < 2; ++i) helper_->push("killswitch-changed", Value{{"onoff", true}});
    helper_->push("killswitch-changed", Value{{"onoff", "1"}});
    // A probe push behind them: the pushes of one connection arrive in order.
    Delegate delegate;
    center_->setDelegate(&delegate);
    helper_->push("broadcast", Value{{"line", "probe"}});
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return delegate.count() >= 1; }, kCenterWait));
    EXPECT_TRUE(center_->killSwitchTripped());
    EXPECT_EQ(observer.count("killSwitchTripped"), 1u);
    for (const auto& e : observer.entries()) EXPECT_EQ(e.queue, "TWKCtl_q");
    EXPECT_TRUE(logged(capture, "Notified of kill switch change to: ON"));
    EXPECT_EQ(center_->errorCode(), 0);
    center_->setDelegate(nullptr);
}

TEST_F(TWKCenterPushesTest, UnknownPushesAndPushesWithoutDataAreOnlyLogged) {
    makeCenter();
    loadReady();
    CenterObserver observer(*center_);
    EventCapture capture;
    Delegate delegate;
    center_->setDelegate(&delegate);
    // An unknown command, and then a known one without data. The broadcast sent behind them marks
    // the point at which both have been handled, so the absence of notifications can be checked
    // without a fixed sleep.
    helper_->push("surprise", Value{{"x", 1}});
    helper_->push("killswitch-changed", std::nullopt);
    helper_->push("broadcast", Value{{"line", "probe"}});
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return delegate.count() >= 1; }, kCenterWait));
    center_->setDelegate(nullptr);
    EXPECT_TRUE(logged(capture, "ERR: Unexpected command surprise"));
    EXPECT_TRUE(logged(capture, "Confusing XPC dictionary received."));
    // The total is compared, so a notification under any key would fail the test, not just one for
    // the kill switch.
    EXPECT_EQ(observer.entries().size(), 0u);
    EXPECT_FALSE(center_->killSwitchTripped());
}

TEST_F(TWKCenterPushesTest, ADroppedInstanceStartsARunToDirect) {
    addServer(Value{{"proxyType", 1}, {"shortName", "de1"}, {"hostname", "de1.t"}, {"IP", "192.0.2.11"},
                    {"serviceTypes", 7}});
    makeCenter();
    loadReady();
    // Something in force, so direct is a change.
    center_->populateStateFromCtlDictionary(FakeHelper::statusFixture(
        Value{{"http", {{"enable", 1}, {"server", "192.0.2.11"}, {"port", 5002}}}}, {"10.0.0.1"}, Value::object()));
    CenterObserver observer(*center_);
    // The uuid belongs to no instance in the status adopted above; the push alone is enough to
    // start the run.
    helper_->push("openvpn-drop", Value{{"uuid", "U9"}});
    ASSERT_TRUE(dispatch::pumpMainUntil(
        [&] {
            // The centre is already ready when the push is sent, so two recorded states are
            // demanded before a final ready counts as the end of the run.
            auto s = observer.states();
            return s.size() >= 2 && s.back() == TWKCenterStateReady;
        },
        kCenterWait));
    EXPECT_EQ(observer.distinctStates(), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(helper_->commands().front(), "disconnect-all");
    EXPECT_TRUE(center_->isDirect());
}

TEST_F(TWKCenterPushesTest, PopulateAdoptsWhatTheHelperReports) {
    // Starts from the VPN mode, so that the first row's HTTP proxy mode shows up as a change of
    // the preference.
    platform::Defaults::standard().setInteger(kTWKPrefsConnMode, TWKConnModeVPN);
    auto de = addServer(Value{{"proxyType", 1}, {"shortName", "de1"}, {"hostname", "de1.t"}, {"IP", "192.0.2.11"},
                              {"serviceTypes", 7}});
    auto web = addServer(Value{{"proxyType", 1}, {"shortName", "nl1"}, {"hostname", "nl1.t"}, {"IP", "192.0.2.12"},
                               {"serviceTypes", 3}});
    makeCenter();
    CenterObserver observer(*center_);

    // The rows run in order on one centre, and connMode is what the preference holds after the
    // row. The last row reports no proxy, so it still expects the SOCKS mode that the row before
    // it left behind.
    struct Row {
        const char* name;
        Value status;
        TWKProxyServicePtr expected;
        int64_t connMode;
    };
    const Value instance{{"U1", {{"uuid", "U1"}, {"state", 2}, {"remotes", {"de1.t"}}}}};
    const Row rows[] = {
        {"unknown HTTP server: direct with the reported DNS, mode 2",
         FakeHelper::statusFixture(Value{{"http", {{"enable", 1}, {"server", "203.0.113.9"}}}}, {"10.1.1.1"},
                                   Value::object()),
         nullptr, TWKConnModeHTTPProxy},
        {"an OpenVPN instance wins over an enabled HTTP entry",
         FakeHelper::statusFixture(Value{{"http", {{"enable", true}, {"server", "nl1.t"}}}}, {"10.1.1.2"}, instance),
         de->serviceForType(TWKServiceTypeOpenVPN), TWKConnModeHTTPProxy},
        {"SOCKS of a known server",
         FakeHelper::statusFixture(Value{{"socks", {{"enable", "1"}, {"server", "192.0.2.12"}}}}, {}, Value::object()),
         web->serviceForType(TWKServiceTypeSOCKS), TWKConnModeSOCKS},
        {"a remote whose server has no OpenVPN is passed over",
         FakeHelper::statusFixture(Value::object(), {}, Value{{"U2", {{"remotes", {"nl1.t"}}}}}), nullptr,
         TWKConnModeSOCKS},
    };
    for (const Row& row : rows) {
        // Drops the notices of the row before, so the exact list expected below is that of one
        // call.
        observer.clear();
        center_->populateStateFromCtlDictionary(row.status);
        TWKNetworkStateDescriptionPtr active = center_->activeSpec();
        ASSERT_NE(active, nullptr) << row.name;
        EXPECT_EQ(active->proxy(), row.expected) << row.name;
        EXPECT_EQ(center_->state(), TWKCenterStateReady) << row.name;
        EXPECT_EQ(center_->standbySpec(), nullptr) << row.name;
        EXPECT_EQ(platform::Defaults::standard().integerForKey(kTWKPrefsConnMode), row.connMode) << row.name;
        // The three keys are announced in nested order, with activeSpec opened first and closed
        // last. standbySpec is announced even where it was null before and stays null.
        EXPECT_EQ(observer.notices(), names({"will:activeSpec", "will:standbySpec", "will:state", "did:state",
                                             "did:standbySpec", "did:activeSpec"}))
            << row.name;
        EXPECT_EQ(center_->errorCode(), 0) << row.name;
    }
    // The last row hands the fixture an empty DNS list, and the adopted state must still hold a
    // value for it.
    auto dns = center_->activeSpec();
    EXPECT_TRUE(dns->DNSServers().has_value());
}

TEST_F(TWKCenterPushesTest, StatusPushesOutsideAPlanWaitAreOnlyRecorded) {
    makeCenter();
    loadReady();
    CenterObserver observer(*center_);
    Delegate delegate;
    center_->setDelegate(&delegate);
    // Status 3 followed by 2 is what completes a waiting OpenVPN plan. With no plan waiting, the
    // same pushes must neither change the state nor notify an observer.
    helper_->push("openvpn-status-update", Value{{"uuid", "U1"}, {"status", 3}});
    helper_->push("openvpn-status-update", Value{{"uuid", "U1"}, {"status", 2}});
    helper_->push("broadcast", Value{{"line", "probe"}});
    ASSERT_TRUE(dispatch::pumpMainUntil([&] { return delegate.count() >= 1; }, kCenterWait));
    EXPECT_TRUE(observer.entries().empty());
    EXPECT_EQ(center_->state(), TWKCenterStateReady);
    center_->setDelegate(nullptr);
}

}  // namespace
