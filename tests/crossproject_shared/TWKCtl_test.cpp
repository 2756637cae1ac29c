/*
 * Runs TWKCtl against a real listener on a socket in a temporary directory and checks how requests
 * go out and how answers, errors and lost connections come back. A request travels from the client
 * connection to a peer, which records it under the fixture's mutex and then runs the responder the
 * test has installed; the outcome lands in a CallRecord or in the result of a synchronous send. A
 * test therefore installs its responder before sending, and often finishes with roundTrip, which
 * flushes out any extra callback or request before the counts are checked. The codec test at the
 * end of the plain cases needs no connection.
 */
#include "crossproject_shared/TWKCtl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/dispatch.hpp"
#include "platform/uuid.hpp"
#include "platform/xpc/Connection.h"
#include "quarvel/QVEventLog.hpp"
#include "test_files.hpp"

namespace {

using platform::ErrorPtr;
using platform::Value;
namespace xpc = platform::xpc;

// In seconds, as the waits below use it. It only bounds a failing run, because the waits end as
// soon as their condition holds.
constexpr double kWait = 10;

// One callback's outcome.
struct CallRecord {
    // Guards the result fields from here to queue. The callback may run on another thread, so
    // tests take this lock before reading them.
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    ErrorPtr error;
    std::optional<Value> reply;
    std::thread::id thread;
    std::string queue;
    std::vector<std::string>* order = nullptr;  // shared with a delegate, under orderMutex
    std::mutex* orderMutex = nullptr;

    // The returned callback keeps a pointer to this record, so the record has to outlive the call.
    // It adds to the shared order first and lets go of that lock before taking its own, so the two
    // are not held together here. Notifying under the lock means that a waiter wakes to fully
    // written fields.
    TWKCtl::Callback callback() {
        return [this](ErrorPtr e, std::optional<Value> r) {
            if (orderMutex != nullptr) {
                std::lock_guard g(*orderMutex);
                order->push_back("callback");
            }
            std::lock_guard g(mutex);
            ++calls;
            error = std::move(e);
            reply = std::move(r);
            thread = std::this_thread::get_id();
            queue = platform::dispatch::currentQueueLabel();
            cv.notify_all();
        };
    }
    bool waitForCall() {
        std::unique_lock lock(mutex);
        // The predicate looks at the count, so a callback that ran before the wait began is still
        // seen and the wait returns true at once. False means that the time ran out.
        return cv.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return calls > 0; });
    }
};

// Turns delegate calls into a list of words that tests compare as a whole, which catches extra
// calls as well as missing ones. Readers take the same mutex as note.
class RecordingDelegate : public TWKCtlDelegate {
public:
    std::mutex mutex;
    std::vector<std::string> calls;

    void ctlConnectionInterrupted(TWKCtl*) override { note("interrupted"); }
    void ctlConnectionInvalidated(TWKCtl*) override { note("invalidated"); }
    void ctlConnectionTerminationImminent(TWKCtl*) override { note("termination"); }
    void ctlConnectionUnknownError(TWKCtl*) override { note("unknown"); }

private:
    void note(std::string what) {
        std::lock_guard g(mutex);
        calls.push_back(std::move(what));
    }
};

// Also notes connection ends in a sequence shared with callbacks (CallRecord::order).
class OrderingDelegate : public RecordingDelegate {
public:
    // Keeps references only, so the mutex and the vector must be declared before this delegate and
    // outlive it.
    OrderingDelegate(std::mutex& orderMutex, std::vector<std::string>& order) : orderMutex_(orderMutex), order_(order) {}
    void ctlConnectionInterrupted(TWKCtl* ctl) override {
        RecordingDelegate::ctlConnectionInterrupted(ctl);
        note("interrupted");
    }
    void ctlConnectionInvalidated(TWKCtl* ctl) override {
        RecordingDelegate::ctlConnectionInvalidated(ctl);
        note("invalidated");
    }

private:
    // Separate from the base class's private note: that one fills calls, this one fills the shared
    // order under the shared mutex.
    void note(const char* what) {
        std::lock_guard g(orderMutex_);
        order_.push_back(what);
    }
    std::mutex& orderMutex_;
    std::vector<std::string>& order_;
};

// A listener whose peers answer each request as the test says and record what they received.
class TWKCtlTest : public ::testing::Test {
protected:
    using Responder = std::function<void(const xpc::Message& request, const xpc::ConnectionPtr& peer)>;

    void SetUp() override {
        socket_ = dir_.path() / "ctl.sock";
        ErrorPtr error;
        listener_ = xpc::Connection::createWithSocketPath(socket_, platform::dispatch::serialQueue("TWKCtlTest_l"),
                                                          xpc::Connection::kListener, &error);
        ASSERT_NE(listener_, nullptr) << error;
        listener_->setEventHandler([this](const xpc::Event& event) {
            // The listener's handler also receives events that carry no connection; those have no
            // peer to set up.
            if (!event.isConnection()) return;
            xpc::ConnectionPtr peer = event.connection();
            {
                std::lock_guard g(mutex_);
                // Keeps the peer alive after this handler returns and lets TearDown cancel it.
                peers_.push_back(peer);
            }
            // The handler is held by the peer itself, so capturing a strong pointer would make a
            // cycle that keeps the peer alive. The weak one is locked only for the length of a
            // call.
            std::weak_ptr<xpc::Connection> weakPeer = peer;
            peer->setEventHandler([this, weakPeer](const xpc::Event& e) {
                if (!e.isMessage()) return;
                Responder responder;
                {
                    std::lock_guard g(mutex_);
                    // Recorded before the responder runs, so once a client has its answer, the
                    // request is already in received_.
                    received_.push_back(e.message());
                    // Copied under the lock and called after it is released, so a slow responder
                    // does not block respondWith or received. With no responder set, the request
                    // is recorded and left unanswered.
                    responder = responder_;
                    cv_.notify_all();
                }
                if (auto p = weakPeer.lock(); p && responder) responder(e.message(), p);
            });
            peer->resume();
        });
        listener_->resume();

        newClient();
    }

    // A client of its own (the last one, if any, is cancelled).
    void newClient() {
        if (client_) client_->cancel();
        client_ = xpc::Connection::createWithSocketPath(socket_, platform::dispatch::serialQueue("TWKCtlTest_c"), 0);
        client_->setEventHandler([](const xpc::Event&) {});
        client_->resume();
    }

    void TearDown() override {
        if (client_) client_->cancel();
        if (listener_) listener_->cancel();
        // The peers' list is also filled from the listener's handler, hence the lock around the
        // loop.
        std::lock_guard g(mutex_);
        for (auto& peer : peers_) peer->cancel();
    }

    void respondWith(Responder responder) {
        std::lock_guard g(mutex_);
        responder_ = std::move(responder);
    }

    // Replies with the keys the filler sets.
    void replyWith(std::function<void(xpc::Message&)> fill) {
        respondWith([fill](const xpc::Message& request, const xpc::ConnectionPtr& peer) {
            auto reply = request.createReply();
            // A push allows no reply, so createReply gives nothing; the message has been recorded
            // and there is nothing more to do.
            if (!reply) return;
            fill(*reply);
            peer->sendMessage(std::move(*reply));
        });
    }

    std::vector<xpc::Message> received() {
        // Hands out a copy, so tests can look through the messages without holding the lock.
        std::lock_guard g(mutex_);
        return received_;
    }

    bool waitForReceived(size_t count) {
        std::unique_lock lock(mutex_);
        // Counts all messages since the fixture was set up, barriers included, because received_
        // is not cleared between sends.
        return cv_.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return received_.size() >= count; });
    }

    // A request answered {} that has made the full round trip: everything sent before it has been
    // read by the peer, and every earlier reply has been handled by the client's connection.
    void roundTrip(TWKCtl& ctl) {
        // Replaces the test's responder. A test that sends again after the barrier has to install
        // its own once more, and the barrier itself adds one message to received_.
        replyWith([](xpc::Message& reply) { reply.setData("reply", "{}"); });
        CallRecord record;
        ctl.sendCommand("barrier", nullptr, client_, record.callback());
        ASSERT_TRUE(record.waitForCall());
    }

    // Declared before the connections, so it is destroyed after them and the socket's directory
    // outlasts their members.
    twk::test::TempDir dir_{"twkctl"};
    std::filesystem::path socket_;
    xpc::ConnectionPtr listener_;
    xpc::ConnectionPtr client_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<xpc::ConnectionPtr> peers_;
    std::vector<xpc::Message> received_;
    Responder responder_;
};

TEST_F(TWKCtlTest, RepliesBecomeOneCallbackEach) {
    const std::string validRecord =
        R"({"domain":"com.dovrekzo.kez","code":14433,"userInfo":{"NSLocalizedDescription":"no tun"}})";
    struct Row {
        std::string name;
        std::function<void(xpc::Message&)> fill;
        std::optional<int64_t> errorCode;  // in kTWKErrorDomain unless errorDomain says otherwise
        std::string errorDomain;
        // Only a prefix is compared, since a JSON failure goes on with the parser's own text.
        std::string descriptionPrefix;     // of the error's description
        std::optional<Value> reply;
    };
    // The rows fix these rules: an array is wrapped in a dictionary under ERR_UNEXPECTED_CLASS, an
    // answer with neither key gives neither error nor reply, and an unreadable reply is a json
    // error. An error record that breaks the expected shape becomes unarchive_operation_failed, so
    // the peer's own domain and code are not passed on.
    const std::vector<Row> rows = {
        {"dictionary reply", [](xpc::Message& m) { m.setData("reply", R"({"version":6967})"); }, std::nullopt, "", "",
         Value{{"version", 6967}}},
        {"array reply", [](xpc::Message& m) { m.setData("reply", "[1,2]"); }, std::nullopt, "", "",
         Value{{"ERR_UNEXPECTED_CLASS", Value::array({1, 2})}}},
        {"reply and error",
         [&](xpc::Message& m) {
             m.setData("reply", "{}");
             // Both keys are present here. The error wins and the reply is dropped.
             m.setData("error", validRecord);
         },
         14433, "com.dovrekzo.kez", "no tun", std::nullopt},
        {"neither", [](xpc::Message&) {}, std::nullopt, "", "", std::nullopt},
        {"reply not JSON", [](xpc::Message& m) { m.setData("reply", "{nope"); }, TWKErrorCode::json, "", "json: ",
         std::nullopt},
        {"valid error record", [&](xpc::Message& m) { m.setData("error", validRecord); }, 14433, "com.dovrekzo.kez",
         "no tun", std::nullopt},
        {"error with an extra key",
         [](xpc::Message& m) {
             m.setData("error", R"({"domain":"d","code":1,"userInfo":{},"extra":1})");
         },
         TWKErrorCode::unarchive_operation_failed, "", "unarchive_operation_failed", std::nullopt},
        {"error with a float code",
         [](xpc::Message& m) { m.setData("error", R"({"domain":"d","code":1.5,"userInfo":{}})"); },
         TWKErrorCode::unarchive_operation_failed, "", "unarchive_operation_failed", std::nullopt},
        {"error with an array in userInfo",
         [](xpc::Message& m) { m.setData("error", R"({"domain":"d","code":1,"userInfo":{"a":[1]}})"); },
         TWKErrorCode::unarchive_operation_failed, "", "unarchive_operation_failed", std::nullopt},
        {"error not JSON", [](xpc::Message& m) { m.setData("error", "\x04\x0bstreamtyped"); },
         TWKErrorCode::unarchive_operation_failed, "", "unarchive_operation_failed", std::nullopt},
    };

    TWKCtl ctl;
    RecordingDelegate delegate;
    ctl.setDelegate(&delegate);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        replyWith(row.fill);
        CallRecord record;
        ctl.sendCommand("get-version", nullptr, client_, record.callback());
        ASSERT_TRUE(record.waitForCall());
        // A second callback for the first request would have been handled before the barrier's
        // answer, so a count of one afterwards really means one.
        roundTrip(ctl);

        // Shared by both ways of sending, so the callback and the synchronous result must agree.
        // The ASSERT inside leaves only this lambda; the row goes on.
        auto check = [&row](const ErrorPtr& error, const std::optional<Value>& reply) {
            if (row.errorCode) {
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->domain, row.errorDomain.empty() ? std::string(kTWKErrorDomain) : row.errorDomain);
                EXPECT_EQ(error->code, *row.errorCode);
                EXPECT_TRUE(error->localizedDescription().starts_with(row.descriptionPrefix))
                    << error->localizedDescription();
                // For a json error the text after the prefix must not be empty: "json: " alone
                // would fail.
                if (*row.errorCode == TWKErrorCode::json) {
                    EXPECT_GT(error->localizedDescription().size(), row.descriptionPrefix.size());
                }
                EXPECT_FALSE(reply.has_value());
            } else {
                EXPECT_EQ(error, nullptr) << error;
                EXPECT_EQ(reply, row.reply);
            }
        };
        {
            std::lock_guard g(record.mutex);
            EXPECT_EQ(record.calls, 1);
            check(record.error, record.reply);
        }
        // The same answer waited for on this thread.
        replyWith(row.fill);
        // The outer optional tells a time-out from an answer; error and reply are the pair inside
        // it.
        std::optional<TWKCtl::Result> result = ctl.sendCommandSync("get-version", nullptr, client_, kWait);
        ASSERT_TRUE(result.has_value());
        check(result->first, result->second);
    }
    // The delegate is declared after ctl and so destroyed first; ctl must let go of the raw
    // pointer while both still exist.
    ctl.setDelegate(nullptr);
    std::lock_guard g(delegate.mutex);
    EXPECT_TRUE(delegate.calls.empty());
}

TEST_F(TWKCtlTest, PeerGoneWhileWaitingTellsDelegateThenCallback) {
    TWKCtl ctl;
    std::mutex orderMutex;
    std::vector<std::string> order;
    OrderingDelegate ordering(orderMutex, order);
    ctl.setDelegate(&ordering);

    // The peer reads the request and goes away without answering.
    respondWith([](const xpc::Message&, const xpc::ConnectionPtr& peer) { peer->cancel(); });
    CallRecord record;
    // Set before the send, because the callback reads these pointers without a lock of its own.
    record.order = &order;
    record.orderMutex = &orderMutex;
    ctl.sendCommand("get-status", nullptr, client_, record.callback());
    ASSERT_TRUE(record.waitForCall());
    {
        std::lock_guard g(record.mutex);
        ASSERT_NE(record.error, nullptr);
        EXPECT_EQ(record.error->code, TWKErrorCode::send_xpc_unexpected_err);
        EXPECT_EQ(record.error->localizedDescription(), "send_xpc_unexpected_err: XPC connection interupted.");
    }
    {
        std::lock_guard g(orderMutex);
        // Comparing the whole list checks the order and also that each side was told once.
        EXPECT_EQ(order, (std::vector<std::string>{"interrupted", "callback"}));
    }
    // The connection stays usable: the next request connects again.
    roundTrip(ctl);
    // Checked again after the round trip: reconnecting must not answer the old request a second
    // time.
    std::lock_guard g(record.mutex);
    EXPECT_EQ(record.calls, 1);
    ctl.setDelegate(nullptr);
}

TEST_F(TWKCtlTest, SyncWaitEndsByTimeOutOrWhenThePeerGoesAndTheLinkStaysUsable) {
    TWKCtl ctl;
    RecordingDelegate delegate;
    ctl.setDelegate(&delegate);

    // Never answered: none after the time-out, and the reply that comes later is dropped.
    std::mutex heldMutex;
    std::vector<xpc::Message> held;
    respondWith([&](const xpc::Message& request, const xpc::ConnectionPtr&) {
        std::lock_guard g(heldMutex);
        held.push_back(request);
    });
    EXPECT_FALSE(ctl.sendCommandSync("get-status", nullptr, client_, 0.05).has_value());
    // Without a late callback, a wait that times out also gives up its pending reply, so the
    // answer sent below finds no one waiting.
    EXPECT_EQ(client_->pendingReplyCount(), 0u);
    ASSERT_TRUE(waitForReceived(1));
    {
        std::lock_guard g(heldMutex);
        ASSERT_EQ(held.size(), 1u);
        auto late = held[0].createReply();
        ASSERT_TRUE(late);
        late->setData("reply", R"({"late":true})");
        held[0].remoteConnection()->sendMessage(std::move(*late));
    }
    // The content differs from the late reply's, so a late answer mistaken for this one would show
    // up as {"late":true} instead of {"n":2}.
    replyWith([](xpc::Message& reply) { reply.setData("reply", R"({"n":2})"); });
    auto next = ctl.sendCommandSync("get-status", nullptr, client_, kWait);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->first, nullptr);
    EXPECT_EQ(next->second, (Value{{"n", 2}}));

    // The peer reads the request and goes: the delegate hears of it, then the wait ends with the error.
    respondWith([](const xpc::Message&, const xpc::ConnectionPtr& peer) { peer->cancel(); });
    auto gone = ctl.sendCommandSync("get-status", nullptr, client_, kWait);
    ASSERT_TRUE(gone.has_value());
    ASSERT_NE(gone->first, nullptr);
    EXPECT_EQ(gone->first->localizedDescription(), "send_xpc_unexpected_err: XPC connection interupted.");
    {
        std::lock_guard g(delegate.mutex);
        // A single entry: neither the time-out nor the dropped reply told the delegate anything.
        EXPECT_EQ(delegate.calls, std::vector<std::string>{"interrupted"});
    }
    // Failures found before sending come back at once.
    auto noConnection = ctl.sendCommandSync("get-status", nullptr, nullptr, kWait);
    ASSERT_TRUE(noConnection.has_value());
    ASSERT_NE(noConnection->first, nullptr);
    EXPECT_EQ(noConnection->first->code, TWKErrorCode::send_xpc_when_connection_was_null);
    roundTrip(ctl);
    ctl.setDelegate(nullptr);
}

TEST_F(TWKCtlTest, FailuresBeforeSendingAnswerOnTheCallersThreadAndSendNothing) {
    TWKCtl ctl;
    {
        SCOPED_TRACE("no connection");
        CallRecord record;
        ctl.sendCommand("get-version", nullptr, nullptr, record.callback());
        // There is no wait before this. The callback must have run inside sendCommand, which the
        // count and the thread id confirm.
        std::lock_guard g(record.mutex);
        ASSERT_EQ(record.calls, 1);
        EXPECT_EQ(record.thread, std::this_thread::get_id());
        ASSERT_NE(record.error, nullptr);
        EXPECT_EQ(record.error->code, TWKErrorCode::send_xpc_when_connection_was_null);
        EXPECT_EQ(record.error->localizedDescription(), "send_xpc_when_connection_was_null: zero");
    }

    struct Row {
        std::string name;
        Value arguments;
    };
    // None of these values can be written as JSON. The nested infinity sits in an object inside an
    // array inside the arguments, so checking the top level alone would miss it; the key ends in a
    // lead byte with no continuation byte.
    const std::vector<Row> rows = {
        {"NaN", Value{{"timeout", std::numeric_limits<double>::quiet_NaN()}}},
        {"infinity deep inside", Value{{"a", Value::array({1, Value{{"b", HUGE_VAL}}})}}},
        {"invalid UTF-8 text", Value{{"path", std::string("/tmp/\xff\xfe")}}},
        {"invalid UTF-8 key", Value{{std::string("k\xc3"), 1}}},
        {"binary value", Value{{"blob", Value::binary({1, 2, 3})}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CallRecord record;
        ctl.sendCommand("connect-openvpn", &row.arguments, client_, record.callback());
        std::lock_guard g(record.mutex);
        ASSERT_EQ(record.calls, 1);
        EXPECT_EQ(record.thread, std::this_thread::get_id());
        ASSERT_NE(record.error, nullptr);
        EXPECT_EQ(record.error->code, TWKErrorCode::send_xpc_unexpected_err);
        EXPECT_EQ(record.error->localizedDescription(), "send_xpc_unexpected_err: Unencodable JSON value");
    }
    {
        // A request over its command's data limit is refused as the helper would refuse it.
        SCOPED_TRACE("data over the command's limit");
        const TWKCtlCommandContract& command = TWKCtlCommand(kTWKCtlCommandSetAppBundlePath);
        // The path alone already has the permitted length. The compact form {"path":"..."} adds 11
        // more bytes, so the data is 11 over the limit.
        const Value arguments{{"path", std::string(command.maxDataBytes, 'a')}};
        CallRecord record;
        ctl.sendCommand(command, &arguments, client_, record.callback());
        std::lock_guard g(record.mutex);
        ASSERT_EQ(record.calls, 1);
        EXPECT_EQ(record.thread, std::this_thread::get_id());
        ASSERT_NE(record.error, nullptr);
        EXPECT_EQ(record.error->code, TWKErrorCode::illegal_command_parameters);
    }
    // Only the barrier reached the peer.
    roundTrip(ctl);
    auto messages = received();
    // The barrier uses the same connection and comes last, so an earlier request that had slipped
    // out would be in this list too.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getString("command"), "barrier");
}

TEST_F(TWKCtlTest, RequestCarriesCommandAndCompactDataOnlyWhenGiven) {
    TWKCtl ctl;
    replyWith([](xpc::Message& reply) { reply.setData("reply", "{}"); });
    CallRecord bare;
    ctl.sendCommand("get-version", nullptr, client_, bare.callback());
    ASSERT_TRUE(bare.waitForCall());
    // The keys are given as path, then n, but the data expected below has n first and no spaces,
    // so the encoded text does not depend on the order in which arguments are written.
    const Value arguments = {{"path", "/usr"}, {"n", 5}};
    CallRecord withData;
    ctl.sendCommand("set-app-bundle-path", &arguments, client_, withData.callback());
    ASSERT_TRUE(withData.waitForCall());

    auto messages = received();
    ASSERT_EQ(messages.size(), 2u);
    // One entry means that the command is the whole message: without arguments there is no empty
    // data key.
    EXPECT_EQ(messages[0].dictionary().size(), 1u);
    EXPECT_EQ(messages[0].getString("command"), "get-version");
    EXPECT_FALSE(messages[0].contains("data"));
    EXPECT_TRUE(messages[0].expectsReply());
    EXPECT_EQ(messages[1].getString("command"), "set-app-bundle-path");
    EXPECT_EQ(messages[1].getData("data"), R"({"n":5,"path":"/usr"})");
}

TEST_F(TWKCtlTest, SendWithoutCallbackIsAPush) {
    TWKCtl ctl;
    const Value line = {{"line", "hello"}};
    ctl.sendCommand("broadcast", &line, client_, nullptr);
    // A push has no callback to wait for, so its arrival at the peer is the signal.
    ASSERT_TRUE(waitForReceived(1));
    auto messages = received();
    // The message itself says that no answer is wanted, and neither end is left with a reply to
    // give or wait for.
    EXPECT_FALSE(messages[0].expectsReply());
    EXPECT_FALSE(messages[0].createReply().has_value());
    EXPECT_EQ(client_->pendingReplyCount(), 0u);
}

TEST_F(TWKCtlTest, EventLogPairsRequestLinesExceptForOpenVPNLine) {
    TWKCtl ctl;
    QVEventLog& log = QVEventLog::sharedEventLog();
    // Flushing first brings in events still on their way from earlier work; otherwise they could
    // arrive after the clear and be counted here.
    log.flush();
    log.clear();
    replyWith([](xpc::Message& reply) { reply.setData("reply", "{}"); });
    CallRecord logged;
    ctl.sendCommand("get-clients", nullptr, client_, logged.callback());
    ASSERT_TRUE(logged.waitForCall());
    CallRecord quiet;
    const Value line = {{"line", "x"}};
    ctl.sendCommand("openvpn-line", &line, client_, quiet.callback());
    ASSERT_TRUE(quiet.waitForCall());
    ctl.sendCommand("openvpn-line", &line, client_, nullptr);
    const Value hello = {{"hello", "123"}};
    ctl.sendCommand("broadcast", &hello, client_, nullptr);
    // Four requests were sent: get-clients, openvpn-line twice and broadcast. The last two are
    // pushes, so their arrival is counted at the peer.
    ASSERT_TRUE(waitForReceived(4));
    // Every event logged so far is in the list once flush() returns.
    log.flush();

    std::vector<std::string> lines;
    for (const auto& event : log.events()) lines.push_back(event->string());
    std::string sent, answered;
    for (const auto& text : lines) {
        EXPECT_EQ(text.find("openvpn-line"), std::string::npos) << text;
        // The two prefixes differ only around the arrow: two spaces before ">" for the request,
        // two after "<" for the answer. What follows the prefix is the identifier.
        if (text.starts_with("XPC \"get-clients\"  > ")) sent = text.substr(std::string("XPC \"get-clients\"  > ").size());
        if (text.starts_with("XPC \"get-clients\" <  ")) answered = text.substr(std::string("XPC \"get-clients\" <  ").size());
    }
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters. The size check also
    // fails if no request line was found, since sent is then empty.
    ASSERT_EQ(sent.size(), 36u) << sent;
    EXPECT_EQ(sent, answered);
    // Parsing and printing again must give the same text, which fails if the logged form differs
    // in letter case.
    EXPECT_EQ(platform::UUID::fromString(sent).value().string(), sent);  // upper case
    // The push logs its ">" line only.
    int pushLines = 0;
    for (const auto& text : lines) {
        if (text.starts_with("XPC \"broadcast\"")) {
            ++pushLines;
            EXPECT_TRUE(text.starts_with("XPC \"broadcast\"  > ")) << text;
        }
    }
    EXPECT_EQ(pushLines, 1);
}

TEST(TWKCtlCodecTest, ErrorRecordRoundTripsAndStaysStrict) {
    platform::Error error;
    error.domain = "com.dovrekzo.Tarnwick";
    error.code = 20038;
    // Mixes entries that the record keeps, a string and a flag, with ones it drops: an object, an
    // array and a NaN.
    error.userInfo = {{"NSLocalizedDescription", "illegal_app_bundle_path"},
                      {"nested", {{"a", 1}}},
                      {"list", Value::array({1})},
                      {"flag", true},
                      {"nan", std::numeric_limits<double>::quiet_NaN()}};
    ErrorPtr decoded = TWKCtl::unarchiveError(TWKCtl::archiveError(error));
    ASSERT_NE(decoded, nullptr);
    // Equality holds although the decoded userInfo has lost three entries, so it says nothing
    // about userInfo; that is compared separately below.
    EXPECT_EQ(*decoded, error);
    EXPECT_EQ(decoded->localizedDescription(), "illegal_app_bundle_path");
    EXPECT_EQ(decoded->userInfo, (Value{{"NSLocalizedDescription", "illegal_app_bundle_path"}, {"flag", true}}));

    // A description too long for the record is cut, not lost.
    error.userInfo = {{"NSLocalizedDescription", std::string(40000, 'x')}};
    decoded = TWKCtl::unarchiveError(TWKCtl::archiveError(error));
    ASSERT_NE(decoded, nullptr);
    // The code must survive the shortening, and some of the 40,000 characters must remain; how
    // many is left open.
    EXPECT_EQ(decoded->code, 20038);
    EXPECT_FALSE(decoded->localizedDescription().empty());

    // Deep JSON is refused by the parser rather than walked.
    std::string deep(100, '[');
    // As many closing as opening brackets make this well-formed JSON, so the depth of 100 is the
    // only reason to refuse it.
    deep += std::string(100, ']');
    ErrorPtr parseError;
    EXPECT_FALSE(TWKCtl::parseJSON(deep, &parseError).has_value());
    EXPECT_NE(parseError, nullptr);
}

TEST_F(TWKCtlTest, SyncWaitWithALateCallbackEndsOnceAsTheCallbackWould) {
    enum class Act { Reply, PeerGone, Cancel };
    struct Row {
        const char* name;
        bool inTime;  // the act comes while the thread waits; else after a short wait gave up
        Act act;
        std::optional<Value> reply;   // what a message ends with
        std::string errorDescription;  // what a connection end ends with
        std::vector<std::string> order;  // delegate calls, then "callback" for the late callback
    };
    // A result taken during the wait uses up the request, so those rows expect no "callback"
    // entry. After a time-out the late callback gets the outcome instead, and the delegate hears
    // of a lost connection before it does.
    const std::vector<Row> rows = {
        {"reply in time", true, Act::Reply, Value{{"n", 1}}, "", {}},
        {"peer gone during the wait", true, Act::PeerGone, std::nullopt,
         "send_xpc_unexpected_err: XPC connection interupted.", {"interrupted"}},
        {"reply after the time-out", false, Act::Reply, Value{{"n", 1}}, "", {"callback"}},
        {"peer gone after the time-out", false, Act::PeerGone, std::nullopt,
         "send_xpc_unexpected_err: XPC connection interupted.", {"interrupted", "callback"}},
        {"cancelled after the time-out", false, Act::Cancel, std::nullopt,
         "send_xpc_unexpected_err: XPC connection invalid.", {"invalidated", "callback"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with a fresh connection, because a cancelled one cannot serve the next
        // row and the pending count has to start from zero.
        newClient();
        TWKCtl ctl;
        std::mutex orderMutex;
        std::vector<std::string> order;
        OrderingDelegate ordering(orderMutex, order);
        ctl.setDelegate(&ordering);

        // The peer holds each request until the row acts on it.
        std::mutex heldMutex;
        std::condition_variable heldChanged;
        std::optional<xpc::Message> held;
        respondWith([&](const xpc::Message& request, const xpc::ConnectionPtr&) {
            std::lock_guard g(heldMutex);
            held = request;
            heldChanged.notify_all();
        });
        auto act = [&] {
            std::unique_lock lock(heldMutex);
            // Acting only once the peer holds the request rules out ending the connection before
            // the request has arrived. The wait also covers a peer that reads it after the short
            // time-out.
            ASSERT_TRUE(heldChanged.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return held.has_value(); }));
            xpc::ConnectionPtr peer = held->remoteConnection();
            ASSERT_NE(peer, nullptr);
            switch (row.act) {
                case Act::Reply: {
                    auto reply = held->createReply();
                    reply->setData("reply", R"({"n":1})");
                    peer->sendMessage(std::move(*reply));
                    break;
                }
                case Act::PeerGone: peer->cancel(); break;
                // This ends the client's own side, which is reported as invalidated; a peer that
                // goes away is reported as interrupted.
                case Act::Cancel: client_->cancel(); break;
            }
        };

        CallRecord late;
        late.order = &order;
        late.orderMutex = &orderMutex;
        std::optional<TWKCtl::Result> result;
        if (row.inTime) {
            // sendCommandSync blocks this thread, so the act has to come from another one. It is
            // joined before the locals it refers to go away.
            std::thread actor(act);
            result = ctl.sendCommandSync("get-status", nullptr, client_, kWait, late.callback());
            actor.join();
            ASSERT_TRUE(result.has_value());
            if (row.reply) {
                EXPECT_EQ(result->first, nullptr);
                EXPECT_EQ(result->second, row.reply);
            } else {
                ASSERT_NE(result->first, nullptr);
                EXPECT_EQ(result->first->localizedDescription(), row.errorDescription);
                EXPECT_FALSE(result->second.has_value());
            }
        } else {
            result = ctl.sendCommandSync("get-status", nullptr, client_, 0.02, late.callback());
            EXPECT_FALSE(result.has_value());
            // With a late callback the request stays pending after the time-out, unlike a plain
            // synchronous send, which drops it.
            EXPECT_EQ(client_->pendingReplyCount(), 1u);
            act();
            ASSERT_TRUE(late.waitForCall());
            std::lock_guard g(late.mutex);
            // The late callback arrives on TWKCtl's own queue, not on the thread that gave up
            // waiting.
            EXPECT_EQ(late.queue, "TWKCtl_q");
            if (row.reply) {
                EXPECT_EQ(late.error, nullptr);
                EXPECT_EQ(late.reply, row.reply);
            } else {
                ASSERT_NE(late.error, nullptr);
                EXPECT_EQ(late.error->localizedDescription(), row.errorDescription);
                EXPECT_FALSE(late.reply.has_value());
            }
        }
        // A cancelled client cannot carry the barrier, so that row relies on the wait for the late
        // callback above.
        if (row.act != Act::Cancel) roundTrip(ctl);  // every earlier reply has been handled
        {
            std::lock_guard g(late.mutex);
            // The outcome is delivered once, either as the return value or through the callback: 0
            // calls when it came in time, 1 otherwise.
            EXPECT_EQ(late.calls, row.inTime ? 0 : 1);
        }
        EXPECT_EQ(client_->pendingReplyCount(), 0u);
        std::lock_guard g(orderMutex);
        EXPECT_EQ(order, row.order);
        ctl.setDelegate(nullptr);
    }
}

}  // namespace
