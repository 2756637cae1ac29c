// The kill-switch location: switching and testing it on stores, the command "killswitch" with its
// pushes, and the trip.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
#include "platform/fs.hpp"
#include "platform/scprefs/Applier.h"
#include "platform/uuid.hpp"
#include "platform/xpc/Connection.h"
#include "tarnwick-ctl/TWKCtlHelperSide.h"
#include "tarnwick-ctl/TWKCtlNetworkPrefs.h"
#include "test_files.hpp"

namespace {

namespace sc = platform::scprefs;
namespace xpc = platform::xpc;
using platform::ErrorPtr;
using platform::Value;
using std::filesystem::path;
using twk::test::NetPrefsBuilder;
using twk::test::slurp;
using twktest::kWait;

// Text that does not parse gives a null Value instead of an empty optional being read, so a
// damaged file shows up as a failed comparison in the calling test.
Value parseFile(const path& p) {
    auto v = platform::json::parse(slurp(p), nullptr);
    return v ? *v : Value();
}

// Builds the exact set a switch must leave behind, so tests compare it as a whole and a stray key
// fails them. The ID of the set to return to travels in the name after the colon: location("X") is
// named "Tarnwick kill switch:X". Its service order is empty, unlike that of the ordinary sets.
Value location(const std::string& rollback) {
    return Value{{"UserDefinedName", "Tarnwick kill switch:" + rollback},
                 {"Network",
                  {{"Global", {{"IPv4", {{"ServiceOrder", Value::array()}}}}},
                   {"Interface", {{"en0", {{"AirPort", {{"JoinMode", "Automatic"}}}}}}}}}};
}

// The applier comes in by value, so moving it into the config leaves the fixture's own pointer
// intact and the tests can go on querying the same object.
TWKCtlNetworkPrefs::Config configFor(const path& store, std::shared_ptr<sc::Applier> applier,
                                     const path& defaultsFile) {
    TWKCtlNetworkPrefs::Config config;
    config.storePath = store;
    config.applier = std::move(applier);
    config.seeding = false;
    config.defaultsFile = defaultsFile;
    return config;
}

class killswitchTable : public ::testing::Test {
protected:
    // Must stay declared before store_, whose initializer uses this directory's path.
    twk::test::TempDir tmp_{"killswitch"};
    const path store_ = tmp_.path() / "network-preferences.json";
    std::shared_ptr<sc::RecordingApplier> applier_ = std::make_shared<sc::RecordingApplier>();
};

// Each row writes its store, runs one operation on a fresh TWKCtlNetworkPrefs between lock, save
// and unlock, and then checks the answer, the error, the file on disk and the log line.
TEST_F(killswitchTable, SwitchingAndTestingOverStores) {
    enum class Op { On, Off, Test };
    const std::string kNew = "<new>";  // the ID of a location the switch made
    struct Row {
        std::string name;
        Value store;
        Op op;
        // For On and Off this is whether the switch succeeded; for Test it is whether the kill
        // switch is on. A false answer therefore does not imply an error.
        bool answer;
        // Empty means the operation must leave the error null, even when the answer is false.
        std::optional<int64_t> code;
        // Read only when code is set: the error's description must be the code's text, then ": ",
        // then this.
        std::optional<std::string> detail;
        std::optional<std::string> rollback;  // the test's rollback
        // Afterwards (when the store is to change): the current set, and the sets expected.
        std::optional<std::string> current;
        // Empty means the whole store must come out unchanged. When it is filled, current must be
        // filled too, because the checks dereference both.
        std::optional<Value> sets;  // kNew stands for the new ID
        std::optional<std::string> line;
    };
    auto sets = [](std::vector<std::pair<std::string, Value>> entries) {
        Value v = Value::object();
        for (auto& [id, set] : entries) v[id] = std::move(set);
        return v;
    };
    // An ordinary set has SVC1 in its service order, so it cannot be mistaken for the empty order
    // that location() gives.
    auto ordinary = [](const std::string& name) {
        Value set = {{"Network", {{"Global", {{"IPv4", {{"ServiceOrder", Value::array({"SVC1"})}}}}}}}};
        // For an empty name the key is left out altogether, which is what makes the set nameless
        // rather than named "".
        if (!name.empty()) set["UserDefinedName"] = name;
        return set;
    };
    // CurrentSet holds a path and not a bare ID: store("X", ...) gives "/Sets/X".
    auto store = [](const std::string& current, Value sets) {
        return Value{{"CurrentSet", "/Sets/" + current}, {"Sets", std::move(sets)}, {"NetworkServices", Value::object()}};
    };
    // A location left from an earlier switch, with another rollback, a filled service order and an
    // extra key. Switching on from X must keep its ID K but rewrite the content to exactly
    // location("X"), so nothing of this may survive.
    Value stale = location("OLD");
    stale["Network"]["Global"]["IPv4"]["ServiceOrder"] = Value::array({"SVC1"});
    stale["Extra"] = "left over";
    Value nonStringName = ordinary("");
    // A number where text belongs: the set must count as not being the kill switch, without an
    // error.
    nonStringName["UserDefinedName"] = 7;
    Value currentNotText = store("X", sets({{"X", ordinary("Home")}}));
    // The array wraps a path that would be valid on its own, so the rows show that the type itself
    // is checked and the first element is not used instead.
    currentNotText["CurrentSet"] = Value::array({"/Sets/X"});

    // Two rows are easy to misread. When the rollback set is gone, B is listed before A, yet A is
    // the set expected to become current. With location("X:Y") the name holds a second colon: the
    // switch still counts as on, but no rollback is reported.
    const std::vector<Row> rows = {
        {"on from X", store("X", sets({{"X", ordinary("Home")}, {"Y", ordinary("Work")}})), Op::On, true, {}, {}, {},
         kNew, sets({{"X", ordinary("Home")}, {"Y", ordinary("Work")}, {kNew, location("X")}}),
         "Setting kill switch to YES: Tarnwick kill switch:X"},
        {"off back to X", store("K", sets({{"X", ordinary("Home")}, {"Y", ordinary("Work")}, {"K", location("X")}})),
         Op::Off, true, {}, {}, {}, "X", sets({{"X", ordinary("Home")}, {"Y", ordinary("Work")}}),
         "Set kill switch to NO when we are on a kill switch. Restoring rollback."},
        {"on twice", store("K", sets({{"X", ordinary("Home")}, {"K", location("X")}})), Op::On, true, {}, {}, {}, {},
         {}, "Set kill switch to YES when we were already on a kill switch. noop."},
        {"off when the rollback set is gone", store("K", sets({{"B", ordinary("Work")}, {"K", location("GONE")},
                                                               {"A", ordinary("Home")}})),
         Op::Off, true, {}, {}, {}, "A", sets({{"A", ordinary("Home")}, {"B", ordinary("Work")}}),
         "No rollback found. Using arbitrary set id."},
        {"off while ordinary removes a leftover", store("X", sets({{"X", ordinary("Home")}, {"K", location("X")}})),
         Op::Off, true, {}, {}, {}, "X", sets({{"X", ordinary("Home")}}),
         "Set kill switch to NO when we were not on a kill switch. noop with some cleanup."},
        {"nameless current set is not the kill switch", store("N", sets({{"N", ordinary("")}})), Op::Test, false, {},
         {}, {}, {}, {}, {}},
        {"set with a non-text name is not the kill switch", store("N", sets({{"N", nonStringName}})), Op::Test, false,
         {}, {}, {}, {}, {}, {}},
        {"nameless set is not reused by the switch", store("X", sets({{"A", ordinary("")}, {"X", ordinary("Home")}})),
         Op::On, true, {}, {}, {}, kNew, sets({{"A", ordinary("")}, {"X", ordinary("Home")}, {kNew, location("X")}}),
         {}},
        {"test while on", store("K", sets({{"X", ordinary("Home")}, {"K", location("X")}})), Op::Test, true, {}, {},
         "X", {}, {}, {}},
        {"test while on without a rollback", store("K", sets({{"K", location("X:Y")}})), Op::Test, true, {}, {}, {},
         {}, {}, {}},
        {"test while off", store("X", sets({{"X", ordinary("Home")}, {"K", location("X")}})), Op::Test, false, {}, {},
         {}, {}, {}, {}},
        {"on reuses a stale location", store("X", sets({{"X", ordinary("Home")}, {"K", stale}})), Op::On, true, {},
         {}, {}, "K", sets({{"X", ordinary("Home")}, {"K", location("X")}}), {}},
        {"current set not text: test", currentNotText, Op::Test, false, TWKErrorCode::plist, "one", {}, {}, {}, {}},
        {"current set not text: switch", currentNotText, Op::On, false, TWKErrorCode::plist, "one", {}, {}, {}, {}},
        {"sets missing", Value{{"CurrentSet", "/Sets/X"}}, Op::Off, false, TWKErrorCode::plist, "one", {}, {}, {},
         {}},
        {"current set missing", store("Q", sets({{"X", ordinary("Home")}})), Op::Test, false, TWKErrorCode::plist,
         "two", {}, {}, {}, {}},
        // Nothing to return to: the switch fails without an error and changes nothing.
        {"off with no set to return to", store("K", sets({{"K", location("GONE")}})), Op::Off, false, {}, {}, {}, {},
         {}, "Still no rollback found. Bailing out."},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(platform::fs::writeJSONAtomically(store_, row.store, 0644));
        const std::string before = slurp(store_);
        // Made anew for each row and before the operation, because the line is expected exactly
        // once and several rows perform similar switches.
        twktest::LogWatcher watcher;
        TWKCtlNetworkPrefs prefs(configFor(store_, applier_, tmp_.path() / "defaults.json"));
        // The lock comes before any operation and is held until after the save. A fatal failure
        // here ends the whole test, not just this row.
        ASSERT_TRUE(prefs.tryLockObnoxiously());
        ErrorPtr error;
        // A value no row expects, so a call that returns without clearing or filling its output is
        // noticed.
        std::optional<std::string> rollback = "unset";
        bool answer = false;
        switch (row.op) {
            case Op::On: answer = prefs.setKillSwitchEnabled(true, &rollback, &error); break;
            case Op::Off: answer = prefs.setKillSwitchEnabled(false, &rollback, &error); break;
            case Op::Test: answer = prefs.killSwitchEnabledRetRollbackSetID(&rollback, &error); break;
        }
        // Saving also follows tests and refused switches and must still succeed. Together with the
        // unchanged check below, this proves that a failed operation leaves no half-made change
        // waiting to be written.
        EXPECT_TRUE(prefs.save());
        EXPECT_TRUE(prefs.unlock());

        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(rollback, row.rollback);
        if (row.code) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code, *row.code);
            EXPECT_EQ(error->localizedDescription(), TWKErrors::stringForErrorCode(*row.code) + ": " + *row.detail);
        } else {
            EXPECT_EQ(error, nullptr) << error;
        }
        // Read back from disk after the unlock, so the checks see what was really stored and not
        // the state held in memory.
        const Value after = parseFile(store_);
        if (!row.sets) {
            EXPECT_EQ(after, row.store) << "unchanged";
        } else {
            // Finds the new location's ID.
            std::string newID;
            // The new ID is whichever one the original store lacks. If there is none, newID stays
            // empty and the comparison fails for a row that expects kNew.
            for (const auto& [id, set] : after["Sets"].items()) {
                if (!row.store["Sets"].contains(id)) newID = id;
            }
            Value expectedSets = Value::object();
            // Puts the real ID in place of the placeholder, so that the sets can then be compared
            // in one go.
            for (const auto& [id, set] : row.sets->items()) expectedSets[id == kNew ? newID : id] = set;
            EXPECT_EQ(after["Sets"], expectedSets);
            const std::string current = *row.current == kNew ? newID : *row.current;
            EXPECT_EQ(after["CurrentSet"], "/Sets/" + current);
            if (*row.current == kNew) {
                // Parsing the ID and printing it again must give the same text, so it has to be a
                // UUID already in the form the UUID class itself writes.
                auto uuid = platform::UUID::fromString(newID);
                ASSERT_TRUE(uuid.has_value()) << newID;
                EXPECT_EQ(uuid->string(), newID) << "upper case";
            }
            EXPECT_EQ(after["NetworkServices"], row.store["NetworkServices"]);
        }
        if (row.line) {
            // Wait first and count afterwards: the wait shows that the line came, the count that
            // it was not written twice.
            EXPECT_TRUE(watcher.waitForLine(*row.line));
            EXPECT_EQ(watcher.count(*row.line), 1u);
        }
    }
}

// A client connection that records the pushes it receives.
class Client {
public:
    explicit Client(const path& socket) : state_(std::make_shared<State>()) {
        connection = xpc::Connection::createWithSocketPath(socket, platform::dispatch::serialQueue("Client_q"), 0);
        // The handler holds its own reference to the state and does not capture this, so an event
        // delivered while or after the Client is destroyed still finds a live mutex and list.
        connection->setEventHandler([state = state_](const xpc::Event& event) {
            // Events that are not messages carry no push and must not be counted as one.
            if (!event.isMessage()) return;
            std::lock_guard guard(state->mutex);
            state->pushes.push_back(event.message());
            state->cv.notify_all();
        });
        // Resumed only once the handler is set, so that no event can arrive without a receiver.
        connection->resume();
    }
    ~Client() { connection->cancel(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Counts all pushes since the client was made, as none is ever removed. After one earlier
    // push, waitForPushes(2) waits for just one more. Returns false when the time runs out.
    bool waitForPushes(size_t n) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, std::chrono::duration<double>(kWait),
                                   [&] { return state_->pushes.size() >= n; });
    }
    // (command, data) of each push.
    std::vector<std::pair<std::string, std::string>> pushes() {
        // Copies the list under the lock because the handler may be appending on the connection's
        // queue. A missing field reads as empty text.
        std::lock_guard guard(state_->mutex);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& m : state_->pushes) out.emplace_back(m.getString("command").value_or(""),
                                                              m.getData("data").value_or(""));
        return out;
    }

    xpc::ConnectionPtr connection;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<xpc::Message> pushes;
    };
    std::shared_ptr<State> state_;
};

struct Result {
    ErrorPtr error;
    std::optional<Value> reply;
};

// Turns the asynchronous sendCommand into a blocking call. Null args send the command without
// data. After a timeout the Result is empty, so its null error does not mean success; the failed
// expectation records the timeout.
Result request(TWKCtl& ctl, const xpc::ConnectionPtr& connection, std::string_view command,
               const Value* args = nullptr) {
    // Shared with the callback and not kept on the stack, since a reply that comes after the
    // timeout would otherwise write to locals of a function that has already returned.
    struct Box {
        std::mutex mutex;
        Result result;
        platform::dispatch::Semaphore done;
    };
    auto box = std::make_shared<Box>();
    ctl.sendCommand(command, args, connection, [box](ErrorPtr error, std::optional<Value> reply) {
        {
            std::lock_guard guard(box->mutex);
            box->result = Result{std::move(error), std::move(reply)};
        }
        // Signalled outside the guarded block, so the woken caller does not run straight into a
        // mutex that is still held.
        box->done.signal();
    });
    EXPECT_TRUE(box->done.waitFor(kWait)) << command;
    std::lock_guard guard(box->mutex);
    return box->result;
}

// Pushes are compared as raw text, so key order and spacing in the data count as well.
const std::pair<std::string, std::string> kPushOn{"killswitch-changed", R"({"onoff":true})"};
const std::pair<std::string, std::string> kPushOff{"killswitch-changed", R"({"onoff":false})"};

// An in-process helper on a real socket under the test's system root, two clients, a recording applier.
class killswitchCommand : public ::testing::Test {
protected:
    // The directories, policy and store must exist before the helper is built on them, and the
    // network preferences are handed over before the listener is attached, so no command can reach
    // a helper that lacks them.
    void SetUp() override {
        root_.makeDir("run");
        root_.makeDir("var/lib/tarnwick");
        scope_.emplace(root_.path());
        // The clients run inside the test process, so the policy has to list this process itself.
        policyFile_ = root_.writePolicy(Value{{"clients", twktest::clientsForSelf()}});
        writeStore(NetPrefsBuilder().set("SET1", "Automatic", {"SVC1"}).currentSet("SET1").service("SVC1", "eth0"));
        server_ = std::make_shared<TWKCtlHelperSide>(platform::codesign::Policy::load(policyFile_));
        prefs_ = std::make_shared<TWKCtlNetworkPrefs>(configFor(store_, applier_, root_ / "var/lib/tarnwick/d.json"));
        server_->setNetworkPrefs(prefs_);
        ErrorPtr error;
        listener_ = xpc::Connection::createWithSocketPath(root_ / "run/tarnwick-ctl.sock",
                                                          platform::dispatch::serialQueue("listener_q"),
                                                          xpc::Connection::kListener, &error);
        ASSERT_NE(listener_, nullptr) << error;
        ASSERT_TRUE(server_->attachService(listener_));
        first_.emplace(root_ / "run/tarnwick-ctl.sock");
        second_.emplace(root_ / "run/tarnwick-ctl.sock");
        // Both clients are registered once each has been answered.
        ASSERT_EQ(request(ctl_, first_->connection, "get-version").error, nullptr);
        ASSERT_EQ(request(ctl_, second_->connection, "get-version").error, nullptr);
        // Checked only after both round trips; straight after connecting, the helper might not
        // have registered either client yet.
        ASSERT_EQ(server_->clientUUIDs().size(), 2u);
    }

    // Clients go before the helper, and the helper before the system root it was built under. The
    // file writer is set through a free function and would outlast the fixture, so it is put back
    // here.
    void TearDown() override {
        first_.reset();
        second_.reset();
        server_.reset();
        scope_.reset();
        sc::setFileWriter(nullptr);
    }

    void writeStore(const NetPrefsBuilder& builder) { ASSERT_TRUE(builder.write(store_)); }

    // A round trip on each client, so every push sent before has arrived.
    void settle() {
        // That a push did not come cannot be waited for. Since the reply follows earlier pushes on
        // the same connection, a list that is still short after this round trip is final.
        for (Client* c : {&*first_, &*second_}) ASSERT_EQ(request(ctl_, c->connection, "get-version").error, nullptr);
    }

    // Without args the command goes out with no data at all, which is the query form; without a
    // client it is sent from the first one.
    Result killswitch(const std::optional<Value>& args, Client* client = nullptr) {
        Client& c = client ? *client : *first_;
        return request(ctl_, c.connection, "killswitch", args ? &*args : nullptr);
    }

    Value store() { return parseFile(store_); }
    std::string currentSetName() {
        Value s = store();
        // Drops the six characters of "/Sets/": "/Sets/SET1" becomes "SET1".
        std::string id = s["CurrentSet"].get<std::string>().substr(6);
        return s["Sets"][id].value("UserDefinedName", "");
    }

    // Declared first because store_ is initialized from it, and so destroyed last, after
    // everything that uses files below it.
    twktest::TempRoot root_;
    std::optional<twktest::ScopedSystemRoot> scope_;
    path policyFile_;
    path store_ = root_ / "var/lib/tarnwick/network-preferences.json";
    std::shared_ptr<sc::RecordingApplier> applier_ = std::make_shared<sc::RecordingApplier>();
    std::shared_ptr<TWKCtlHelperSide> server_;
    std::shared_ptr<TWKCtlNetworkPrefs> prefs_;
    xpc::ConnectionPtr listener_;
    std::optional<Client> first_;
    std::optional<Client> second_;
    TWKCtl ctl_;
};

TEST_F(killswitchCommand, SwitchRepliesPushesToEveryClientAndTestingPushesNothing) {
    Result on = killswitch(Value{{"onoff", true}});
    ASSERT_EQ(on.error, nullptr) << on.error;
    // The reply to a switch gives only the new state; the rollback appears only in replies to a
    // query, as the rows below show.
    EXPECT_EQ(on.reply, (Value{{"killswitch", true}}));
    for (Client* c : {&*first_, &*second_}) {
        ASSERT_TRUE(c->waitForPushes(1));
        EXPECT_EQ(c->pushes(), (std::vector{kPushOn}));
    }
    EXPECT_EQ(applier_->calls(), 1);
    Value applied = applier_->lastTree();
    std::string current = applied["CurrentSet"].get<std::string>().substr(6);
    EXPECT_EQ(applied["Sets"][current], location("SET1"));
    // What the applier was given and what was written to disk must be the same tree.
    EXPECT_EQ(store(), applied);

    struct Row {
        std::string name;
        std::optional<Value> args;
        Value reply;
    };
    // The array holds false on purpose: if it were taken as a boolean, the query would turn the
    // kill switch off and the reply would differ.
    const std::vector<Row> rows = {
        {"no data", std::nullopt, Value{{"killswitch", true}, {"rollback", "SET1"}}},
        {"no onoff", Value::object(), Value{{"killswitch", true}, {"rollback", "SET1"}}},
        {"onoff not a boolean reads as absent", Value{{"onoff", Value::array({false})}},
         Value{{"killswitch", true}, {"rollback", "SET1"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Asked by the other client, which shows that the state belongs to the helper and not to
        // the connection that switched it.
        Result test = killswitch(row.args, &*second_);
        ASSERT_EQ(test.error, nullptr) << test.error;
        EXPECT_EQ(test.reply, row.reply);
    }
    settle();
    for (Client* c : {&*first_, &*second_}) EXPECT_EQ(c->pushes(), (std::vector{kPushOn}));
    // Still one call from the first switch: queries must not reach the applier.
    EXPECT_EQ(applier_->calls(), 1);

    Result off = killswitch(Value{{"onoff", false}}, &*second_);
    ASSERT_EQ(off.error, nullptr) << off.error;
    EXPECT_EQ(off.reply, (Value{{"killswitch", false}}));
    for (Client* c : {&*first_, &*second_}) {
        ASSERT_TRUE(c->waitForPushes(2));
        EXPECT_EQ(c->pushes(), (std::vector{kPushOn, kPushOff}));
    }
    EXPECT_EQ(store()["CurrentSet"], "/Sets/SET1");
    // Switching off removes the kill-switch set as well as leaving it, so only SET1 remains.
    EXPECT_EQ(store()["Sets"].size(), 1u);
    EXPECT_EQ(killswitch(std::nullopt).reply, (Value{{"killswitch", false}}));
}

// A switch that fails pushes nothing to anyone; the requester learns the failure from the reply.
TEST_F(killswitchCommand, FailedSwitchPushesNothing) {
    platform::ScopedTimeScale fast(0.02);
    struct Row {
        std::string name;
        std::function<void(NetPrefsBuilder&)> store;  // none: the default store
        // Returns an object whose lifetime is the failure: the condition holds while it exists and
        // is undone when it is released.
        std::function<std::shared_ptr<void>()> arrange;
        bool onoff;
        int64_t code;
        bool applied;       // whether the applier was reached
        bool committed;     // whether the switch reached the store before the failure
    };
    // The order of rows matters. A row without a store function starts from what the row before
    // left: the failing applier leaves the kill switch committed, which gives the failing commit
    // that follows something to switch off. The flags also show the sequence: a failed commit
    // never reaches the applier, while a failed applier comes after the store has changed.
    const std::vector<Row> rows = {
        {"lock held by another process", nullptr,
         [&] { return std::make_shared<twk::test::LockHolder>(root_ / "var/lib/tarnwick/network-preferences.json.lock"); },
         true, TWKErrorCode::couldnt_obtain_lock, false, false},
        {"applier fails", nullptr,
         [&] {
             applier_->setFails(true);
             // A shared_ptr made from null with a deleter still runs that deleter on its last
             // release, so it serves here as a plain scope guard.
             return std::shared_ptr<void>(nullptr, [this](void*) { applier_->setFails(false); });
         },
         true, TWKErrorCode::couldnt_save_network_prefs, true, true},
        {"commit fails", nullptr,
         [&] {
             sc::setFileWriter([](const path&, const Value&, mode_t, ErrorPtr*) { return false; });
             return std::shared_ptr<void>(nullptr, [](void*) { sc::setFileWriter(nullptr); });
         },
         false, TWKErrorCode::couldnt_save_network_prefs, false, false},
        {"no set to return to", [](NetPrefsBuilder& b) { b.set("K", "Tarnwick kill switch:GONE").currentSet("K"); },
         nullptr, false, TWKErrorCode::unspecified, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.store) {
            NetPrefsBuilder builder;
            row.store(builder);
            writeStore(builder);
        }
        const Value before = store();
        // The applier counts over the whole test, so each row compares against its own starting
        // number.
        const int callsBefore = applier_->calls();
        {
            // Lives only for this block, so the failure is lifted before the checks below and
            // before the next row.
            std::shared_ptr<void> arranged = row.arrange ? row.arrange() : nullptr;
            Result result = killswitch(Value{{"onoff", row.onoff}});
            ASSERT_NE(result.error, nullptr);
            EXPECT_EQ(result.error->domain, kTWKErrorDomain);
            EXPECT_EQ(result.error->code, row.code);
            EXPECT_FALSE(result.reply.has_value());
        }
        EXPECT_EQ(applier_->calls() > callsBefore, row.applied);
        settle();
        // The lists are never cleared, so staying empty in each row means that no earlier row
        // pushed late either.
        EXPECT_TRUE(first_->pushes().empty());
        EXPECT_TRUE(second_->pushes().empty());
        if (row.committed) {
            EXPECT_EQ(currentSetName(), "Tarnwick kill switch:SET1");
        } else {
            EXPECT_EQ(store(), before);
        }
    }
}

TEST_F(killswitchCommand, TripFromAnotherThreadPushesOnceAndLogs) {
    twktest::LogWatcher watcher;
    // Joined at once, so the trip has returned before the checks begin; only the delivery of its
    // pushes still has to be waited for.
    std::thread([&] { server_->tripKillSwitch(); }).join();
    for (Client* c : {&*first_, &*second_}) {
        ASSERT_TRUE(c->waitForPushes(1));
    }
    settle();
    for (Client* c : {&*first_, &*second_}) EXPECT_EQ(c->pushes(), (std::vector{kPushOn}));
    EXPECT_EQ(currentSetName(), "Tarnwick kill switch:SET1");
    ASSERT_TRUE(watcher.waitForLine("***** Tripped kill switch *****"));
    for (const auto& [level, text] : watcher.lines()) {
        if (text == "***** Tripped kill switch *****") {
            EXPECT_EQ(level, 2);
        }
    }
    EXPECT_EQ(watcher.count("***** Tripped kill switch *****"), 1u);

    // A trip that cannot save logs the error and pushes nothing.
    ASSERT_EQ(killswitch(Value{{"onoff", false}}).error, nullptr);
    // Lets the "off" pushes arrive first. With one from the trip and one from the switch, each
    // client stands at two, and the same number at the end proves that the failed trip added none.
    ASSERT_TRUE(first_->waitForPushes(2));
    ASSERT_TRUE(second_->waitForPushes(2));
    applier_->setFails(true);
    std::thread([&] { server_->tripKillSwitch(); }).join();
    // Restored only after the join; any earlier and the trip could still save successfully.
    applier_->setFails(false);
    const std::string expected = fmt::format("Unexpected kill switch error: {}",
                                             TWKErrors::errorWithCode(TWKErrorCode::couldnt_save_network_prefs));
    ASSERT_TRUE(watcher.waitForLine(expected));
    for (const auto& [level, text] : watcher.lines()) {
        if (text == expected) {
            EXPECT_EQ(level, 8);
        }
    }
    settle();
    EXPECT_EQ(first_->pushes().size(), 2u);
    EXPECT_EQ(second_->pushes().size(), 2u);
    // Still one, from the first trip: a trip that fails to save must not report itself as tripped.
    EXPECT_EQ(watcher.count("***** Tripped kill switch *****"), 1u);
}

// A trip and a command racing from two threads never interleave their changes.
TEST_F(killswitchCommand, TripRacingACommandLeavesAConsistentStore) {
    // Even rounds race the trip against "on", odd rounds against "off", five of each.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const bool commandOn = round % 2 == 0;
        // Written anew because the round before may have left a kill-switch location as the
        // current set.
        writeStore(NetPrefsBuilder().set("SET1", "Automatic", {"SVC1"}).currentSet("SET1").service("SVC1", "eth0"));
        platform::dispatch::Semaphore go;
        std::thread trip([&] {
            go.wait();
            server_->tripKillSwitch();
        });
        std::thread command([&] {
            go.wait();
            const Value args{{"onoff", commandOn}};
            ErrorPtr error;
            // Called directly on the helper, past the client connections, so that it truly runs on
            // this thread. Its outcome is not checked, since only the resulting store matters
            // here.
            server_->cmdKillSwitch(&args, &error);
        });
        // One signal for each thread: both are held at the semaphore, so neither gets a head start
        // from being created first.
        go.signal();
        go.signal();
        trip.join();
        command.join();

        Value s = store();
        std::vector<std::string> locations;
        for (const auto& [id, set] : s["Sets"].items()) {
            if (TWKCtlNetworkPrefs::isKillSwitchLocation(set)) locations.push_back(id);
        }
        // The ordinary set must survive every order of events, or there would be nothing to return
        // to.
        ASSERT_TRUE(s["Sets"].contains("SET1"));
        if (locations.empty()) {
            // Only an "off" command after the trip ends here.
            EXPECT_FALSE(commandOn);
            EXPECT_EQ(s["CurrentSet"], "/Sets/SET1");
        } else {
            ASSERT_EQ(locations.size(), 1u);
            EXPECT_EQ(s["CurrentSet"], "/Sets/" + locations[0]);
            // The rollback must still be SET1. If the second of two "on" switches started afresh,
            // it would name the kill switch's own set as the one to return to.
            EXPECT_EQ(s["Sets"][locations[0]], location("SET1"));
        }
        // SET1 plus at most one location: two sets when the switch ends on, one when it ends off,
        // and no leftovers from the loser of the race.
        EXPECT_EQ(s["Sets"].size(), locations.size() + 1);
    }
}

}  // namespace
