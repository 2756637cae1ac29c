// The helper's command table through the dispatcher, and the pushes every client receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "crossproject_shared/TWKCtl.h"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "netprefs/LockHolder.h"
#include "netprefs/NetPrefsBuilder.h"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/xpc/Connection.h"
#include "tarnwick-ctl/KEZDOpenVPN.h"
#include "tarnwick-ctl/TWKCtlHelperSide.h"
#include "tarnwick-ctl/TWKCtlNetworkCommands.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"
#include "tarnwick-ctl/TWKCtlOpenVPNCommands.h"
#include "test_files.hpp"

namespace {

namespace sc = platform::scprefs;
namespace xpc = platform::xpc;
using platform::ErrorPtr;
using platform::UUID;
using platform::Value;
using std::filesystem::path;
using twk::test::NetPrefsBuilder;
using twktest::kWait;
using Clock = std::chrono::steady_clock;

// Sees no process and records what the stop by kinds asks of it, with the applier's call count at
// that moment; never touches the machine's processes.
class FakeProcessTable : public KEZDOpenVPN::ProcessTable {
public:
    // Shares the applier with the network preferences, so that each recorded action can be placed
    // before or after the applier's calls.
    explicit FakeProcessTable(std::shared_ptr<sc::RecordingApplier> applier) : applier_(std::move(applier)) {}

    // The empty list leaves the caller no process from this table to signal; the "list" entry
    // alone shows that a stop looked.
    std::vector<QVRunningProcess> runningProcesses() override {
        record("list");
        return {};
    }
    // Sends nothing. Pid 42 with signal 15 is recorded as "signal 42 15", and false is returned.
    bool signalProcess(const QVRunningProcess& process, int signal) override {
        record(fmt::format("signal {} {}", process.pid(), signal));
        return false;
    }
    // (action, applier calls before it).
    std::vector<std::pair<std::string, int>> actions() {
        std::lock_guard guard(mutex_);
        return actions_;
    }

private:
    // The applier's count is read in the same step as the action is stored. If the applier has
    // been called 3 times, a listing is stored as ("list", 3).
    void record(std::string action) {
        std::lock_guard guard(mutex_);
        actions_.emplace_back(std::move(action), applier_->calls());
    }
    std::shared_ptr<sc::RecordingApplier> applier_;
    std::mutex mutex_;
    // Guarded by mutex_ and only ever appended to, so a test can remember the size and later look
    // at just the newer entries.
    std::vector<std::pair<std::string, int>> actions_;
};

// Signals each finished disconnect-all, with its outcome.
class SignallingServer : public TWKCtlHelperSide {
public:
    using TWKCtlHelperSide::TWKCtlHelperSide;

    // Runs the real command with a local error, so the outcome is known even if the caller passes
    // no error pointer. The outcome is stored only after the command has returned, so a woken
    // waiter knows that the whole disconnect has ended.
    std::optional<Value> cmdDisconnectAll(ErrorPtr* retErr) override {
        ErrorPtr error;
        std::optional<Value> reply = TWKCtlHelperSide::cmdDisconnectAll(&error);
        {
            std::lock_guard guard(mutex_);
            // Copies the pointer; it has to come before the move into retErr below, which empties
            // error.
            outcomes_.push_back(error);
        }
        // The lock is already released here, so a woken waiter need not block on it again.
        cv_.notify_all();
        platform::setError(retErr, std::move(error));
        return reply;
    }
    // n counts every disconnect-all since the server was made, not since this call. A caller
    // waiting for further ones adds them to outcomes().size(). Returns false when kWait passes
    // first.
    bool waitForDisconnects(size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return outcomes_.size() >= n; });
    }
    std::vector<ErrorPtr> outcomes() {
        std::lock_guard guard(mutex_);
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // One entry for each finished disconnect-all, in order of completion; a null entry means
    // success.
    std::vector<ErrorPtr> outcomes_;
};

// A client connection that records the pushes it receives, with their arrival times.
class Client {
public:
    // The event handler holds the shared state and not this, so an event delivered on Client_q
    // after the Client is gone still finds a live mutex and list.
    explicit Client(const path& socket) : state_(std::make_shared<State>()) {
        connection = xpc::Connection::createWithSocketPath(socket, platform::dispatch::serialQueue("Client_q"), 0);
        connection->setEventHandler([state = state_](const xpc::Event& event) {
            // Other events, such as those about the connection itself, are not pushes and would
            // upset the counts.
            if (!event.isMessage()) return;
            std::lock_guard guard(state->mutex);
            // A push without a command is kept with an empty name, and one with missing or
            // unreadable data with a default Value, so a malformed push still counts and shows up
            // in comparisons.
            state->pushes.push_back(Push{event.message().getString("command").value_or(""),
                                         platform::json::parse(event.message().getData("data").value_or(""), nullptr)
                                             .value_or(Value()),
                                         Clock::now()});
            state->cv.notify_all();
        });
        // Comes after the handler is set, so no event can arrive without one.
        connection->resume();
    }
    // Closing the connection is also what makes the server run disconnect-all for this client,
    // which TearDown and the closing test wait for.
    ~Client() { connection->cancel(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    struct Push {
        std::string command;
        Value data;
        Clock::time_point at;
    };

    // n is the total since the client was made. True means at least n pushes, so a test for an
    // exact number must also compare the size.
    bool waitForPushes(size_t n) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, std::chrono::duration<double>(kWait),
                                   [&] { return state_->pushes.size() >= n; });
    }
    // Returns a copy, so the caller can go through it while more pushes arrive.
    std::vector<Push> pushes() {
        std::lock_guard guard(state_->mutex);
        return state_->pushes;
    }
    // (command, data) of each push.
    std::vector<std::pair<std::string, Value>> messages() {
        std::vector<std::pair<std::string, Value>> out;
        for (const Push& p : pushes()) out.emplace_back(p.command, p.data);
        return out;
    }

    xpc::ConnectionPtr connection;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Push> pushes;
    };
    std::shared_ptr<State> state_;
};

// The reply message of a hand-made request.
std::optional<xpc::Message> rawRequest(const xpc::ConnectionPtr& connection, const std::optional<std::string>& command,
                                       const std::optional<std::string>& data) {
    // Shared by this thread and the reply handler. It lives on the heap because the wait below can
    // time out and return while the handler is still to run.
    struct Box {
        std::mutex mutex;
        std::optional<xpc::Message> reply;
        platform::dispatch::Semaphore done;
    };
    xpc::Message message;
    // An absent command or data leaves its key out of the message altogether, which is how the
    // table test sends a request with no command.
    if (command) message.setString("command", *command);
    if (data) message.setData("data", *data);
    auto box = std::make_shared<Box>();
    connection->sendMessageWithReply(std::move(message), platform::dispatch::serialQueue("raw_q"),
                                     [box](const xpc::Event& event) {
                                         {
                                             std::lock_guard guard(box->mutex);
                                             // For an event that is not a message the reply stays
                                             // empty, but the semaphore is still signalled, so the
                                             // caller does not sit out the time-out.
                                             if (event.isMessage()) box->reply = event.message();
                                         }
                                         box->done.signal();
                                     });
    // A time-out marks the test as failed without ending it; the caller then gets an empty
    // optional.
    EXPECT_TRUE(box->done.waitFor(kWait)) << command.value_or("<none>");
    std::lock_guard guard(box->mutex);
    return box->reply;
}

// The decoded reply message. A field is empty when its key is missing from the message, and all of
// them are when no message came.
struct Answer {
    std::optional<std::string> commandOG;
    std::optional<Value> reply;
    ErrorPtr error;
};

// Sends one request, waits for its reply and decodes the three reply keys. Since it blocks, two
// calls in a row are handled strictly one after the other.
Answer ask(const xpc::ConnectionPtr& connection, const std::optional<std::string>& command,
           const std::optional<std::string>& data = std::nullopt) {
    Answer answer;
    std::optional<xpc::Message> reply = rawRequest(connection, command, data);
    if (!reply) return answer;
    answer.commandOG = reply->getString("command-og");
    // JSON that does not parse leaves reply empty, the same as a missing "reply" key.
    if (auto bytes = reply->getData("reply")) answer.reply = platform::json::parse(*bytes, nullptr);
    if (auto bytes = reply->getData("error")) answer.error = TWKCtl::unarchiveError(*bytes);
    return answer;
}

// An in-process helper on a real socket under a private system root: a fixture store with two sets,
// the recording applier, a runner that sees no process, the network and OpenVPN commands wired to the
// server as in production but with an empty interface list and a fake OpenVPN start, and two clients.
class HelperCommandsTest : public ::testing::Test {
protected:
    // Builds from the bottom up: folders and policy, the store, the server, the preferences,
    // runner and commands plugged into it, then the listener and last the clients. The command
    // configurations are taken from the server, so it must exist and have its preferences and
    // runner before them.
    void SetUp() override {
        root_.makeDir("run");
        root_.makeDir("var/lib/tarnwick");
        scope_.emplace(root_.path());
        // The clients connect from this same process, so the policy's client list is made for the
        // running test executable.
        policyFile_ = root_.writePolicy(Value{{"clients", twktest::clientsForSelf()}});
        // The expected replies below rest on this layout: SET1 is current and holds SVC1 on eth0,
        // SET2 holds SVC2 on eth1.
        ASSERT_TRUE(NetPrefsBuilder()
                        .set("SET1", "Automatic", {"SVC1"})
                        .set("SET2", "Work", {"SVC2"})
                        .currentSet("SET1")
                        .service("SVC1", "eth0")
                        .service("SVC2", "eth1")
                        .write(store_));

        server_ = std::make_shared<SignallingServer>(platform::codesign::Policy::load(policyFile_));
        TWKCtlNetworkPrefs::Config prefsConfig;
        prefsConfig.storePath = store_;
        prefsConfig.applier = applier_;
        prefsConfig.seeding = false;
        prefsConfig.defaultsFile = defaultsFile_;
        prefs_ = std::make_shared<TWKCtlNetworkPrefs>(std::move(prefsConfig));
        server_->setNetworkPrefs(prefs_);

        KEZDOpenVPN::Config runnerConfig;
        // Captures a plain pointer on purpose: runner_ outlives server_.reset() in TearDown, and a
        // shared pointer kept in its configuration would keep the server alive past that point.
        runnerConfig.policy = [server = server_.get()]() -> const platform::codesign::Policy& { return server->policy(); };
        runnerConfig.appBundlePath = [] { return std::optional<std::string>(); };
        runnerConfig.tempDir = root_.makeDir("run/tarnwick-ctl");
        // The runner's time moves only when a test changes now_, so waits of an hour can be passed
        // in an instant.
        runnerConfig.now = [this] { return now_.load(); };
        runnerConfig.processTable = processTable_;
        runner_ = std::make_shared<KEZDOpenVPN>(std::move(runnerConfig));
        server_->setOpenVPN(runner_);

        // Starts from the server's own wiring and replaces only the interface lister, so the
        // results do not depend on the machine's network cards.
        TWKCtlNetworkCommands::Config netConfig = server_->networkCommandsConfig();
        netConfig.interfaceLister = [] { return std::vector<QVNetworkInterface>(); };
        server_->setNetworkCommands(std::make_shared<TWKCtlNetworkCommands>(std::move(netConfig)));

        TWKCtlOpenVPNCommands::Config vpnConfig = server_->openVPNCommandsConfig();
        // Starts no process: it notes the configuration and the trigger flag and returns a fixed
        // UUID, which the connect-openvpn rows expect in their replies.
        vpnConfig.startInstance = [this](std::string_view conf, bool trigger, ErrorPtr*) -> std::optional<std::string> {
            std::lock_guard guard(startsMutex_);
            starts_.emplace_back(std::string(conf), trigger);
            return std::string("0A0A0A0A-0000-4000-8000-000000000001");
        };
        // Nothing runs the main queue here.
        vpnConfig.completionQueue = platform::dispatch::serialQueue("completion_q");
        server_->setOpenVPNCommands(TWKCtlOpenVPNCommands::make(std::move(vpnConfig)));

        ErrorPtr error;
        // The socket has to be listening before the clients below connect to the same path.
        listener_ = xpc::Connection::createWithSocketPath(root_ / "run/tarnwick-ctl.sock",
                                                          platform::dispatch::serialQueue("listener_q"),
                                                          xpc::Connection::kListener, &error);
        ASSERT_NE(listener_, nullptr) << error;
        ASSERT_TRUE(server_->attachService(listener_));
        // Connecting alone does not show that the server has registered the client, hence the
        // round trips and the count that follow.
        first_.emplace(root_ / "run/tarnwick-ctl.sock");
        second_.emplace(root_ / "run/tarnwick-ctl.sock");
        // Both clients are registered once each has been answered.
        for (Client* c : clients()) ASSERT_EQ(ask(c->connection, "get-version").error, nullptr);
        ASSERT_EQ(server_->clientUUIDs().size(), 2u);
    }

    void TearDown() override {
        // Each closing client runs disconnect-all; it ends before the folders go.
        const size_t closing = server_->outcomes().size() + (first_ ? 1 : 0) + (second_ ? 1 : 0);
        // Resetting a client runs its destructor, which cancels the connection. The number to wait
        // for was taken before this: with one disconnect-all already done and both clients open it
        // is 1 + 2 = 3; with first_ closed earlier by the test it is 1 + 1 = 2.
        first_.reset();
        second_.reset();
        EXPECT_TRUE(server_->waitForDisconnects(closing));
        // Dropped only after the disconnects have ended, and while the private system root is
        // still in force.
        server_.reset();
        scope_.reset();
    }

    std::vector<Client*> clients() { return {&*first_, &*second_}; }

    // A round trip on each client, so every push sent before has arrived.
    void settle() {
        for (Client* c : clients()) ASSERT_EQ(ask(c->connection, "get-version").error, nullptr);
    }

    // Reads the file afresh on each call, so it shows what is on disk; unreadable JSON gives a
    // default Value.
    Value store() { return platform::json::parse(twk::test::slurp(store_), nullptr).value_or(Value()); }

    // Declared first because the paths below are built from it, and members are destroyed in
    // reverse order, so it goes last.
    twktest::TempRoot root_;
    std::optional<twktest::ScopedSystemRoot> scope_;
    path policyFile_;
    const path store_ = root_ / "var/lib/tarnwick/network-preferences.json";
    const path defaultsFile_ = root_ / "var/lib/tarnwick/com.dovrekzo.tarnwick-ctl.json";
    // Must stay above processTable_, whose initializer takes this pointer.
    std::shared_ptr<sc::RecordingApplier> applier_ = std::make_shared<sc::RecordingApplier>();
    std::shared_ptr<FakeProcessTable> processTable_ = std::make_shared<FakeProcessTable>(applier_);
    std::shared_ptr<SignallingServer> server_;
    std::shared_ptr<TWKCtlNetworkPrefs> prefs_;
    std::shared_ptr<KEZDOpenVPN> runner_;
    xpc::ConnectionPtr listener_;
    std::optional<Client> first_;
    std::optional<Client> second_;
    // Atomic because a test may set it while the runner reads it on another thread.
    std::atomic<double> now_{1000};  // the runner's clock
    // Guards starts_, which the fake start may fill from a thread other than the test's.
    std::mutex startsMutex_;
    std::vector<std::pair<std::string, bool>> starts_;  // (configuration, trigger) of each OpenVPN start
};

// Checks the table against the contract first, then sends every row through the real socket to one
// server. The rows share that server's state and run in order, so a row can rely on what earlier
// rows left behind.
TEST_F(HelperCommandsTest, TableAnswersEveryCommandAndConvertsArguments) {
    const std::vector<std::string_view> order = {
        "get-status",       "set-app-bundle-path", "get-version",        "get-clients",       "test-broadcast",
        "disconnect-all",   "get-nw-setids",       "get-nw-interfaceids", "set-proxyconfig",  "restore-proxyconfig",
        "openvpn-stop",     "get-dns",             "set-dns",            "restore-dns",       "connect-openvpn",
        "disconnect-openvpn", "get-openvpn-uuids", "killswitch",         "set-ipv6",          "disable-ipv6",
        "master-install",   "master-remove"};
    std::vector<std::string_view> names;
    for (const TWKCtlHelperCommand& entry : TWKCtlHelperCommandTable()) names.push_back(entry.name());
    EXPECT_EQ(names, order);
    // The table holds the contract's rows, in its order, and finds each by its name.
    ASSERT_EQ(TWKCtlHelperCommandTable().size(), kTWKCtlCommands.size());
    // Compares addresses, not contents: each entry has to point at the contract's own row, and the
    // lookup has to return the table's own entry.
    for (size_t i = 0; i < kTWKCtlCommands.size(); ++i) {
        const TWKCtlHelperCommand& entry = TWKCtlHelperCommandTable()[i];
        EXPECT_EQ(entry.contract, &kTWKCtlCommands[i]) << i;
        EXPECT_EQ(TWKCtlHelperCommandNamed(std::string(kTWKCtlCommands[i].name)), &entry);
    }
    // The lookup is exact: a trailing space is not trimmed, and a missing name finds nothing.
    EXPECT_EQ(TWKCtlHelperCommandNamed(std::string("get-status ")), nullptr);
    EXPECT_EQ(TWKCtlHelperCommandNamed(std::nullopt), nullptr);

    std::vector<std::string> uuids;
    for (const UUID& uuid : server_->clientUUIDs()) uuids.push_back(uuid.string());
    std::string clientLines;
    // Both clients live in this process, so their lines differ only in the UUID and follow the
    // order of clientUUIDs().
    for (const std::string& uuid : uuids) {
        clientLines += fmt::format("{} pid={} uid={} exe={}\n", uuid, ::getpid(), ::getuid(), twktest::selfExecutable());
    }
    // The status with no records stored and no bundle path set; a later row copies it and adds the
    // path.
    const Value freshStatus = {{"clients", uuids},
                               {"instances", Value::object()},
                               {"numInstances", 0},
                               {"killSwitch", false},
                               {"IPv6Status-UNIMPLEMENTED", "<unimplemented>"}};
    const std::string bundle = root_.makeDir("Tarnwick.app").string();

    // One request with its expected result: code is set for a row that must fail, reply for one
    // that must succeed. An empty command sends a message without that key.
    struct Row {
        std::string name;
        std::optional<std::string> command;
        std::optional<std::string> data;
        std::optional<Value> reply;                 // expected reply, when no error
        std::optional<int64_t> code;                // expected error code (Tarnwick domain)
        std::function<void()> after;                // more checks after the row
    };
    // The rows whose error has a detail.
    const std::map<std::string, std::string> details = {{"mode of another type", "mode"}};
    size_t actionsBefore = 0;
    // Returns the names of the actions since the last mark and moves the mark to the end, so a
    // second call in the same row would return nothing.
    auto tableActions = [&] {
        std::vector<std::string> out;
        auto all = processTable_->actions();
        for (size_t i = actionsBefore; i < all.size(); ++i) out.push_back(all[i].first);
        actionsBefore = all.size();
        return out;
    };
    size_t startsBefore = 0;
    // Works like tableActions, but the loop does not reset its mark. Each row that starts OpenVPN
    // therefore has to call it, or its start would show up in the next row's check.
    auto newStarts = [&] {
        std::lock_guard guard(startsMutex_);
        std::vector<std::pair<std::string, bool>> out(starts_.begin() + long(startsBefore), starts_.end());
        startsBefore = starts_.size();
        return out;
    };
    const std::string kUUID = "0A0A0A0A-0000-4000-8000-000000000001";
    const Value started = {{"uuid", kUUID}, {"state", 3}};
    const std::string conf = "client\nremote 198.18.0.2 1194\n";
    // Order matters here. The first restore-dns uses up the record made by set-dns, so the second
    // one fails; master-install runs before any bundle path is set; and the switch is turned off
    // again by "onoff":0, so the last get-status can expect killSwitch false.
    const std::vector<Row> rows = {
        {"get-status on a fresh state", "get-status", std::nullopt, freshStatus, {}, {}},
        {"get-version", "get-version", std::nullopt, Value{{"version", 6967}}, {}, {}},
        {"get-clients", "get-clients", std::nullopt, Value{{"clients", clientLines}}, {}, {}},
        {"test-broadcast", "test-broadcast", std::nullopt, Value::object(), {}, {}},
        {"disconnect-all without records", "disconnect-all", std::nullopt, Value::object(), {}, {}},
        {"get-nw-setids", "get-nw-setids", std::nullopt,
         Value{{"sets", {{"SET1", "Automatic"}, {"SET2", "Work"}}}, {"currentset", "SET1"}}, {}, {}},
        {"get-nw-interfaceids of every service", "get-nw-interfaceids", std::nullopt,
         Value{{"ifaceids", {"SVC1", "SVC2"}}}, {}, {}},
        {"get-nw-interfaceids of no set", "get-nw-interfaceids", R"({"setids":[]})", Value{{"ifaceids", Value::array()}},
         {}, {}},
        {"setids keeps only the strings", "get-nw-interfaceids", R"({"setids":[1,"SET2"]})",
         Value{{"ifaceids", {"SVC2"}}}, {}, {}},
        {"get-openvpn-uuids", "get-openvpn-uuids", std::nullopt, Value{{"uuids", Value::array()}}, {}, {}},
        {"set-proxyconfig", "set-proxyconfig",
         R"({"config":{"http":{"enable":1,"server":"198.18.0.2","port":3128,"pw":"x"}}})", Value::object(), {}, {}},
        {"restore-proxyconfig", "restore-proxyconfig", std::nullopt, Value::object(), {}, {}},
        {"restore-proxyconfig without a record", "restore-proxyconfig", std::nullopt, {},
         TWKErrorCode::tried_to_restore_proxies_when_no_saved_state_existed, {}},
        {"get-dns", "get-dns", std::nullopt, Value{{"SVC1", Value::object()}, {"SVC2", Value::object()}}, {}, {}},
        {"set-dns", "set-dns", R"({"settings":{"servers":["198.18.8.1"]}})", Value::object(), {}, {}},
        {"restore-dns", "restore-dns", std::nullopt, Value::object(), {}, {}},
        {"restore-dns without a record", "restore-dns", std::nullopt, {},
         TWKErrorCode::tried_to_restore_dns_when_no_saved_state_existed, {}},
        {"set-ipv6 Automatic", "set-ipv6", R"({"mode":1})", Value::object(), {}, {}},
        {"mode as a float", "set-ipv6", R"({"mode":4.0})", Value::object(), {}, {}},
        {"mode of another type", "set-ipv6", R"({"mode":"x"})", {}, TWKErrorCode::illegal_command_parameters, {}},
        {"openvpn-stop 16 stops nothing", "openvpn-stop", R"({"flags":16})", Value{{"stoppedflags", 0}}, {},
         [&] { EXPECT_EQ(tableActions(), (std::vector<std::string>{"list"})); }},
        {"flags as a string of digits", "openvpn-stop", R"({"flags":"12"})", Value{{"stoppedflags", 0}}, {},
         [&] { EXPECT_EQ(tableActions(), (std::vector<std::string>{"list"})); }},
        {"flags out of range reads as absent", "openvpn-stop", R"({"flags":1099511627776})",
         Value{{"stoppedflags", 0}}, {}, [&] { EXPECT_EQ(tableActions(), (std::vector<std::string>{"list"})); }},
        {"connect-openvpn direct", "connect-openvpn", platform::json::dump(Value{{"confstr", conf}}), started, {},
         [&] { EXPECT_EQ(newStarts(), (std::vector<std::pair<std::string, bool>>{{conf, false}})); }},
        {"killswitchtrigger as a number", "connect-openvpn",
         platform::json::dump(Value{{"confstr", conf}, {"killswitchtrigger", 1}}), started, {},
         [&] { EXPECT_EQ(newStarts(), (std::vector<std::pair<std::string, bool>>{{conf, true}})); }},
        {"stunnelport \"-1\" takes the direct path", "connect-openvpn",
         platform::json::dump(Value{{"confstr", conf}, {"stunnelhost", "198.18.3.2"}, {"stunnelport", "-1"}}), started,
         {},
         [&] {
             // The start gets the configuration unchanged and a false trigger, although a stunnel
             // host was sent along.
             EXPECT_EQ(newStarts(), (std::vector<std::pair<std::string, bool>>{{conf, false}}));
             // No stunnel object may have been made for a port of "-1".
             EXPECT_EQ(server_->openVPNCommands()->stunnel(), nullptr);
         }},
        // "disconnect-all" above found the process list clear and no instance of the runner has run since:
        // nothing is read.
        {"disconnect-openvpn", "disconnect-openvpn", std::nullopt, Value::object(), {},
         [&] { EXPECT_TRUE(tableActions().empty()); }},
        {"master-install without a bundle path", "master-install", std::nullopt, {}, TWKErrorCode::install_failed, {}},
        {"killswitch without onoff tests", "killswitch", std::nullopt, Value{{"killswitch", false}}, {}, {}},
        {"onoff as a string of digits", "killswitch", R"({"onoff":"1"})", Value{{"killswitch", true}}, {}, {}},
        {"onoff as a number", "killswitch", R"({"onoff":0})", Value{{"killswitch", false}}, {}, {}},
        {"disable-ipv6", "disable-ipv6", std::nullopt, Value::object(), {}, {}},
        {"master-remove", "master-remove", std::nullopt, Value::object(), {}, {}},
        {"path of another type", "set-app-bundle-path", R"({"path":5})", {}, TWKErrorCode::illegal_command_parameters,
         {}},
        {"set-app-bundle-path", "set-app-bundle-path", platform::json::dump(Value{{"path", bundle}}), Value::object(),
         {}, {}},
        {"get-status shows the bundle path", "get-status", std::nullopt,
         [&] {
             // Runs at once while the list is built, not when the row is sent; only freshStatus
             // and bundle go into it.
             Value status = freshStatus;
             status["appBundlePath"] = bundle;
             return status;
         }(),
         {}, {}},
        {"a name not in the table", "get_status", std::nullopt, {}, TWKErrorCode::unknown_command, {}},
        {"no command", std::nullopt, std::nullopt, {}, TWKErrorCode::unknown_command, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Moves the mark past the earlier rows, so an after check sees only what its own row
        // caused.
        actionsBefore = processTable_->actions().size();
        Answer answer = ask(first_->connection, row.command, row.data);
        // The reply names the command as it was sent: "get_status" comes back even though it is
        // unknown, and a request without a command gets none back.
        EXPECT_EQ(answer.commandOG, row.command);
        if (row.code) {
            ASSERT_NE(answer.error, nullptr);
            EXPECT_EQ(answer.error->domain, kTWKErrorDomain);
            EXPECT_EQ(answer.error->code, *row.code);
            auto detail = details.find(row.name);
            // The text is the code's standard message, plus a detail for the rows listed in
            // details. A bad mode therefore ends in ": mode".
            EXPECT_EQ(answer.error->localizedDescription(),
                      TWKErrors::stringForErrorCode(*row.code) + (detail != details.end() ? ": " + detail->second : ""));
            EXPECT_FALSE(answer.reply.has_value());
        } else {
            ASSERT_EQ(answer.error, nullptr) << answer.error;
            EXPECT_EQ(answer.reply, row.reply);
            // Data and reply use only the keys the contract names.
            const TWKCtlCommandContract* contract = TWKCtlCommandNamed(*row.command);
            // Every row that succeeds has a command, so dereferencing it above is valid; rows
            // without one expect an error and take the other branch.
            ASSERT_NE(contract, nullptr);
            // Replies keyed by interface have names from the store, such as SVC1, as their keys,
            // so there is no fixed list to compare them with.
            if (answer.reply && !contract->replyKeyedByInterface) {
                for (const auto& item : answer.reply->items()) EXPECT_TRUE(contract->replyKeys.contains(item.key())) << item.key();
            }
            // Only data of requests that succeeded is checked; rows that expect an error never get
            // here.
            if (row.data) {
                const Value sent = Value::parse(*row.data);
                for (const auto& item : sent.items()) {
                    EXPECT_TRUE(contract->dataKeys.contains(item.key())) << item.key();
                }
            }
        }
        if (row.after) row.after();
    }
}

// The records appear in "get-status" as stored (the proxy settings without any "pw"), and the kill
// switch shows the store's state.
TEST_F(HelperCommandsTest, StatusShowsTheRecordsAndTheKillSwitch) {
    // Writes the records straight into the file the preferences use, so the status is tested on
    // its own, without the commands that normally store them.
    platform::Defaults& defaults = platform::Defaults::forFile(defaultsFile_);
    defaults.setObject("kTWKStateProxiedInterfaceIDs", Value::array({"SVC1"}));
    // Puts a "pw" both at the top and inside "http"; the expected status below has neither, while
    // the other keys stay.
    defaults.setObject("kTWKStateProxyConfig",
                       Value{{"http", {{"enable", 1}, {"server", "198.18.0.2"}, {"pw", "secret"}}}, {"pw", "top"}});
    defaults.setObject("kTWKStateRestoreDNSSettings", Value{{"SVC1", Value::object()}});
    defaults.setObject("kTWKStateDNSSettings", Value{{"servers", {"1.1.1.1"}}});
    // Switched on by one client and read by the other, which shows that the state belongs to the
    // server and not to a connection.
    ASSERT_EQ(ask(first_->connection, "killswitch", R"({"onoff":true})").error, nullptr);

    Answer answer = ask(second_->connection, "get-status");
    ASSERT_EQ(answer.error, nullptr) << answer.error;
    ASSERT_TRUE(answer.reply.has_value());
    const Value& status = *answer.reply;
    EXPECT_EQ(status["proxiedInterfaceIDs"], Value::array({"SVC1"}));
    EXPECT_EQ(status["proxyConf"], (Value{{"http", {{"enable", 1}, {"server", "198.18.0.2"}}}}));
    EXPECT_EQ(status["restoreDNSSettings"], (Value{{"SVC1", Value::object()}}));
    EXPECT_EQ(status["DNSSettings"], (Value{{"servers", {"1.1.1.1"}}}));
    EXPECT_EQ(status["killSwitch"], true);
    // No bundle path was set in this test, so the key has to be absent, not empty.
    EXPECT_FALSE(status.contains("appBundlePath"));

    // A kill-switch test that cannot take the lock reports false; the records are read without it.
    platform::ScopedTimeScale fast(0.02);
    // Holds the store's lock, the store's path with ".lock" added, until the test ends.
    twk::test::LockHolder holder(root_ / "var/lib/tarnwick/network-preferences.json.lock");
    answer = ask(second_->connection, "get-status");
    ASSERT_EQ(answer.error, nullptr) << answer.error;
    // The switch is in fact still on, as the check before the lock showed; false here only means
    // that the test of it failed.
    EXPECT_EQ((*answer.reply)["killSwitch"], false);
    EXPECT_EQ((*answer.reply)["DNSSettings"], (Value{{"servers", {"1.1.1.1"}}}));
}

// One request from the first client has to bring the same three pushes to both clients, spaced out
// in time.
TEST_F(HelperCommandsTest, TestBroadcastPushesThreeTimesToEveryClientInOrder) {
    platform::ScopedTimeScale scale(0.1);
    const double step = platform::seconds(platform::dur::TWKCtlHelperSideBroadcastStep);
    // Taken before the request is sent, so the measured delays include its travel time and can
    // only come out longer than the server's own waits.
    const Clock::time_point sent = Clock::now();
    Answer answer = ask(first_->connection, "test-broadcast");
    ASSERT_EQ(answer.error, nullptr) << answer.error;
    EXPECT_EQ(answer.reply, Value::object());
    const std::vector<std::string> hellos = {"123", "456", "789"};
    for (Client* c : clients()) {
        ASSERT_TRUE(c->waitForPushes(3));
        std::vector<Client::Push> pushes = c->pushes();
        // The wait above is satisfied by three or more; this line also rules out a fourth that has
        // already arrived.
        ASSERT_EQ(pushes.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pushes[i].command, "broadcast");
            EXPECT_EQ(pushes[i].data, (Value{{"hello", hellos[i]}}));
            // Not before its step, counted from the request.
            EXPECT_GE(std::chrono::duration<double>(pushes[i].at - sent).count(), step * double(i + 1) - 0.005);
        }
    }
}

// The OpenVPN commands' wiring: their push reaches every client, and their trip switches the kill
// switch on and announces it, while a switch that fails announces nothing.
TEST_F(HelperCommandsTest, WiredPushAndTripReachEveryClient) {
    // Gets the callbacks the server hands to its OpenVPN commands, so push and trip can be called
    // directly without an OpenVPN process.
    TWKCtlOpenVPNCommands::Config config = server_->openVPNCommandsConfig();
    config.push("openvpn-line", Value{{"uuid", "U1"}, {"line", "hello"}});
    // Waiting here fixes the count at one push per client before the failing trip is tried.
    for (Client* c : clients()) ASSERT_TRUE(c->waitForPushes(1));

    {
        platform::ScopedTimeScale fast(0.02);
        twk::test::LockHolder holder(root_ / "var/lib/tarnwick/network-preferences.json.lock");
        // Proves that the lock really blocks the switch, so the silence after the trip below has a
        // known cause.
        Answer failed = ask(first_->connection, "killswitch", R"({"onoff":true})");
        ASSERT_NE(failed.error, nullptr);
        EXPECT_EQ(failed.error->code, TWKErrorCode::couldnt_obtain_lock);
        // Called inside the block because the holder gives the lock back at its end.
        config.trip();
    }
    // Absence can only be checked after a round trip: a push sent by the failed trip would have
    // arrived ahead of these replies.
    settle();
    for (Client* c : clients()) EXPECT_EQ(c->pushes().size(), 1u);

    // The same call with the lock free: now the switch changes and is announced, as the second
    // push on each client.
    config.trip();
    const std::vector<std::pair<std::string, Value>> expected = {
        {"openvpn-line", Value{{"uuid", "U1"}, {"line", "hello"}}},
        {"killswitch-changed", Value{{"onoff", true}}},
    };
    for (Client* c : clients()) {
        ASSERT_TRUE(c->waitForPushes(2));
        EXPECT_EQ(c->messages(), expected);
    }
    EXPECT_EQ(ask(first_->connection, "get-status").reply.value_or(Value())["killSwitch"], true);
    // The commands work on the very runner the fixture installed, not on another one.
    EXPECT_EQ(config.openVPN, runner_.get());
    EXPECT_FALSE(config.appBundlePath().has_value());
}

// Each runner delegate call reaches every client as its push; an armed drop announces the drop,
// then the kill switch, then the error status, on every connection.
TEST_F(HelperCommandsTest, RunnerEventsReachEveryClientAsPushes) {
    std::shared_ptr<TWKCtlOpenVPNCommands> vpn = server_->openVPNCommands();
    // Handed over as a plain pointer; the local shared pointer keeps the commands alive while the
    // runner can call them in this test.
    runner_->setDelegate(vpn.get());
    // The false leaves this instance unarmed. Its delegate calls are made by hand below, so the
    // pushes are tested apart from the runner's own logic.
    const std::string plain = runner_->addInstance(nullptr, false, {});
    // These five calls stand for three pushes in the expected list: one line, one status update
    // and one drop.
    vpn->openVPNUUIDGotLine(plain, "a line");
    vpn->openVPNStatusChangedForUUID(plain);
    vpn->openVPNConnectedClientsChangedForUUID(plain);
    vpn->openVPNTaskEndedForUUID(plain);
    // The false says not to trip the kill switch, so the drop is announced without a
    // "killswitch-changed" after it.
    vpn->openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(plain, false);
    runner_->removeInstanceForUUID(plain);

    // The true arms this instance, and from here on the runner itself makes the delegate calls in
    // response to the data it is fed.
    const std::string armed = runner_->addInstance(nullptr, true, {});
    const std::string ready = "2026-12-17 00:57:21 Initialization Sequence Completed\n";
    // The span only points into ready, which has to outlive the call. The line arrives at the
    // clients without its newline, followed by status 2.
    runner_->taskDataForUUID(std::span(reinterpret_cast<const uint8_t*>(ready.data()), ready.size()), armed);
    // Moves the runner's clock from 1000 to 4600 seconds; without the jump the drop would come
    // before the arming wait is over.
    now_ = now_.load() + 3600;  // past the arming wait
    // Empty data marks the end of the process's output. For the armed instance it brings the last
    // three pushes: the drop, the switch and status 6.
    runner_->taskDataForUUID({}, armed);

    const std::vector<std::pair<std::string, Value>> expected = {
        {"openvpn-line", Value{{"uuid", plain}, {"line", "a line"}}},
        {"openvpn-status-update", Value{{"uuid", plain}, {"status", 3}}},
        {"openvpn-drop", Value{{"uuid", plain}}},
        {"openvpn-line", Value{{"uuid", armed}, {"line", "2026-12-17 00:57:21 Initialization Sequence Completed"}}},
        {"openvpn-status-update", Value{{"uuid", armed}, {"status", 2}}},
        {"openvpn-drop", Value{{"uuid", armed}}},
        {"killswitch-changed", Value{{"onoff", true}}},
        {"openvpn-status-update", Value{{"uuid", armed}, {"status", 6}}},
    };
    for (Client* c : clients()) {
        ASSERT_TRUE(c->waitForPushes(expected.size()));
        // Gives any surplus push time to arrive, so the comparison that follows also fails on one
        // push too many.
        settle();
        EXPECT_EQ(c->messages(), expected);
        for (const Client::Push& p : c->pushes()) {
            if (p.command == "openvpn-status-update") {
                // Needed in addition to the comparison above, because JSON numbers compare equal
                // by value whether they are stored as signed or unsigned.
                EXPECT_TRUE(p.data["status"].is_number_unsigned()) << p.data;
            }
        }
    }
    EXPECT_EQ(ask(first_->connection, "get-status").reply.value_or(Value())["killSwitch"], true);
}

// A client that closes its connection makes the server stop every OpenVPN and stunnel process
// first and then restore the network settings from the records; the kill switch stays as it was.
TEST_F(HelperCommandsTest, ClosingClientStopsOpenVPNThenRestoresTheSettings) {
    // Taken before any command, as the state that the restore has to bring back.
    const Value before = store();
    ASSERT_EQ(ask(first_->connection, "set-dns", R"({"settings":{"servers":["198.18.8.1"]}})").error, nullptr);
    // Together with set-dns this leaves both kinds of record, so the disconnect has DNS and proxy
    // settings to undo.
    ASSERT_EQ(ask(first_->connection, "set-proxyconfig", R"({"config":{"http":{"enable":1,"server":"h","port":1}}})")
                  .error,
              nullptr);
    // Without a real change to the store, the comparison at the end would pass even if nothing
    // were restored.
    ASSERT_NE(store(), before);
    ASSERT_TRUE(platform::Defaults::forFile(defaultsFile_).dictionaryForKey("kTWKStateRestoreDNSSettings"));
    // Read after the settings were applied, so every later applier call belongs to the disconnect.
    const int callsBefore = applier_->calls();
    const size_t actionsBefore = processTable_->actions().size();

    // Only cancels the connection; no disconnect command is sent, so what follows is the server's
    // own reaction to the closing.
    first_.reset();
    // This test sends no disconnect-all itself, so the first outcome is the one from the closing
    // client.
    ASSERT_TRUE(server_->waitForDisconnects(1));
    EXPECT_EQ(server_->outcomes().front(), nullptr) << server_->outcomes().front();

    std::vector<std::pair<std::string, int>> actions = processTable_->actions();
    ASSERT_GT(actions.size(), actionsBefore);
    for (size_t i = actionsBefore; i < actions.size(); ++i) {
        SCOPED_TRACE(actions[i].first);
        // An action stored with the old count took place before the applier was called again. If
        // callsBefore is 2, a listing made after the first restoring call would carry 3.
        EXPECT_EQ(actions[i].second, callsBefore) << "stopped before the settings were restored";
    }
    // Looks only at the actions since the close, so a listing from an earlier step cannot satisfy
    // the check.
    auto has = [&](const std::string& action) {
        return std::any_of(actions.begin() + long(actionsBefore), actions.end(),
                           [&](const auto& a) { return a.first == action; });
    };
    EXPECT_TRUE(has("list"));
    // Shows that the restore really went through the applier; otherwise the order check above
    // would prove little.
    EXPECT_GT(applier_->calls(), callsBefore);
    Value after = store();
    EXPECT_EQ(after["NetworkServices"]["SVC1"]["DNS"], before["NetworkServices"]["SVC1"]["DNS"]);
    const Value& proxies = after["NetworkServices"]["SVC1"]["Proxies"];
    // Accepts both a missing HTTPEnable and an explicit 0, since either means that the proxy is
    // off.
    EXPECT_EQ(proxies.value("HTTPEnable", 0), 0) << proxies;
    EXPECT_FALSE(proxies.contains("HTTPProxy")) << proxies;
    EXPECT_EQ(after["CurrentSet"], before["CurrentSet"]);

    Answer status = ask(second_->connection, "get-status");
    ASSERT_TRUE(status.reply.has_value());
    // A finished restore also drops its records, so the status no longer has any of the four keys.
    for (const char* key : {"proxiedInterfaceIDs", "proxyConf", "restoreDNSSettings", "DNSSettings"}) {
        EXPECT_FALSE(status.reply->contains(key)) << key;
    }
    // The closed client has left the list, and only the one asking remains.
    EXPECT_EQ((*status.reply)["clients"].size(), 1u);
}

}  // namespace
