/*
 * Drives the helper's command server over real Unix sockets under a temporary root and checks its
 * replies, pushes, log lines and refusals. The fixture writes a policy that admits the test
 * process itself, then attaches a listener to a counting subclass of the server. Tests reach it
 * through an ordinary client connection, or through a raw socket when the frames themselves
 * matter. Work finishes on other queues, so helpers block on a semaphore, a condition variable or
 * a log line before anything is asserted. The precheck and refusal-log tests need no server and
 * call their subjects directly.
 */
#include "tarnwick-ctl/TWKCtlHelperSide.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "crossproject_shared/TWKCtl.h"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Wire.h"

namespace {

using platform::ErrorPtr;
using platform::UUID;
using platform::Value;
using twktest::kWait;
namespace xpc = platform::xpc;

// Counts the disconnect-all runs that client invalidations cause.
class CountingServer : public TWKCtlHelperSide {
public:
    using TWKCtlHelperSide::TWKCtlHelperSide;

    // The count rises before the base class does its work, so a waiter learns that a run has
    // begun, not that it has ended.
    std::optional<Value> cmdDisconnectAll(ErrorPtr* retErr) override {
        {
            std::lock_guard guard(mutex);
            ++disconnects;
        }
        // Notifies after the guard's scope has closed, so the woken waiter can take the mutex
        // without blocking on this thread.
        cv.notify_all();
        return TWKCtlHelperSide::cmdDisconnectAll(retErr);
    }

    // Returns false when kWait passes first. The test is "at least n", so surplus runs go
    // unnoticed here; a test that needs an exact number also checks disconnectCount().
    bool waitForDisconnects(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(kWait), [&] { return disconnects >= n; });
    }
    int disconnectCount() {
        std::lock_guard guard(mutex);
        return disconnects;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    int disconnects = 0;
};

// A client connection that records the pushes it receives.
class Client {
public:
    // Without resume the connection is made by the first send, so a refused client connects once.
    explicit Client(const std::filesystem::path& socket, bool resume = true) : state_(std::make_shared<State>()) {
        connection = xpc::Connection::createWithSocketPath(socket, platform::dispatch::serialQueue("Client_q"), 0);
        // The handler captures the shared state and not `this`: an event already queued may run
        // after the Client is destroyed, and the shared pointer keeps the mutex and vector alive
        // for it.
        connection->setEventHandler([state = state_](const xpc::Event& event) {
            // Connection errors also arrive here as events; dropping them keeps the push count
            // limited to real messages.
            if (!event.isMessage()) return;
            std::lock_guard guard(state->mutex);
            state->pushes.push_back(event.message());
            state->cv.notify_all();
        });
        // Resumes after the handler is installed, so the first event already has somewhere to go.
        if (resume) connection->resume();
    }
    // Cancelling closes the client's end, which the helper sees as an invalid connection. The test
    // that closes one client depends on destruction having this effect.
    ~Client() { connection->cancel(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Waits for n or more pushes and returns false on timeout. Callers that must rule out
    // duplicates compare the size of pushes() afterwards.
    bool waitForPushes(size_t n, double seconds = kWait) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&] { return state_->pushes.size() >= n; });
    }
    // Returns a copy taken under the lock, so a test can walk it while the connection's queue goes
    // on appending.
    std::vector<xpc::Message> pushes() {
        std::lock_guard guard(state_->mutex);
        return state_->pushes;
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

// Outcome of one command. If the callback does not come in time both fields stay empty, so a null
// error alone does not prove success; the failed wait in request() marks the test as failed.
struct Result {
    ErrorPtr error;
    std::optional<Value> reply;
};

Result request(TWKCtl& ctl, const xpc::ConnectionPtr& connection, std::string_view command,
               const Value* args = nullptr) {
    // Shared between the caller and the callback. If the wait times out and request() returns, a
    // late callback still writes into live memory and not into a dead stack frame.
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
        // Signals once the result is stored and the lock released, so the waiter finds the result
        // complete and the mutex free.
        box->done.signal();
    });
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns void.
    EXPECT_TRUE(box->done.waitFor(kWait)) << command;
    std::lock_guard guard(box->mutex);
    return box->result;
}

// Sends a hand-made message and returns the reply message.
std::optional<xpc::Message> rawRequest(const xpc::ConnectionPtr& connection, xpc::Message message) {
    struct Box {
        std::mutex mutex;
        std::optional<xpc::Message> reply;
        platform::dispatch::Semaphore done;
    };
    auto box = std::make_shared<Box>();
    // Goes to the connection directly and bypasses TWKCtl, so a test can leave out keys or send
    // bytes that are not JSON. The reply handler runs on a queue of its own, apart from the thread
    // that blocks below.
    connection->sendMessageWithReply(std::move(message), platform::dispatch::serialQueue("raw_q"),
                                     [box](const xpc::Event& event) {
                                         {
                                             std::lock_guard guard(box->mutex);
                                             // An error event leaves the reply empty but still
                                             // signals, so a dropped connection shows up at once
                                             // as a missing reply and not as a timeout.
                                             if (event.isMessage()) box->reply = event.message();
                                         }
                                         box->done.signal();
                                     });
    EXPECT_TRUE(box->done.waitFor(kWait));
    std::lock_guard guard(box->mutex);
    return box->reply;
}

class TWKCtlHelperSideTest : public ::testing::Test {
protected:
    // The order matters: the socket is created inside "run", and the policy file must exist before
    // startServer() loads it.
    void SetUp() override {
        root_.makeDir("run");
        scope_.emplace(root_.path());
        policyFile_ = root_.writePolicy(Value{{"clients", twktest::clientsForSelf()}});
        startServer();
    }

    // Lets go of the server while the scoped system root is still in place, then ends the scope.
    void TearDown() override {
        server_.reset();
        scope_.reset();
    }

    // The assertions here return from this function alone. It is the last step of SetUp, and gtest
    // skips the test body after a fatal failure there, so no test runs against a server that is
    // only half started.
    void startServer() {
        server_ = std::make_shared<CountingServer>(platform::codesign::Policy::load(policyFile_));
        ErrorPtr error;
        listener_ = xpc::Connection::createWithSocketPath(socket(), platform::dispatch::serialQueue("listener_q"),
                                                          xpc::Connection::kListener, &error);
        ASSERT_NE(listener_, nullptr) << error;
        ASSERT_TRUE(server_->attachService(listener_));
    }

    std::filesystem::path socket() const { return root_ / "run/tarnwick-ctl.sock"; }

    // Members are destroyed in reverse order, so the temporary folder, declared first, outlives
    // the listener and the policy path that refer to it.
    twktest::TempRoot root_;
    std::optional<twktest::ScopedSystemRoot> scope_;
    std::filesystem::path policyFile_;
    std::shared_ptr<CountingServer> server_;
    xpc::ConnectionPtr listener_;
    TWKCtl ctl_;
};

TEST_F(TWKCtlHelperSideTest, DispatcherAnswersEveryRequestShape) {
    // Well-formed JSON, 81 levels deep counting the outer object: the row that uses it is refused
    // for its depth and not for its syntax.
    std::string deep = R"({"a":)" + std::string(80, '[') + std::string(80, ']') + "}";
    // One request and its expected answer. An empty command or data means that the key is absent
    // from the message, and an empty errorCode means that success is expected with `reply` as the
    // body.
    struct Row {
        std::string name;
        std::optional<std::string> command;
        std::optional<std::string> data;
        std::optional<int64_t> errorCode;
        std::optional<Value> reply;
    };
    const std::vector<Row> rows = {
        {"no command", std::nullopt, std::nullopt, TWKErrorCode::unknown_command, std::nullopt},
        {"data not JSON", "get-version", "{\"path\":", TWKErrorCode::json, std::nullopt},
        {"data an array", "get-version", "[1,2]", TWKErrorCode::unexpected_object_class, std::nullopt},
        {"data nested too deep", "get-version", deep, TWKErrorCode::json, std::nullopt},
        {"name with an underscore", "get_status", std::nullopt, TWKErrorCode::unknown_command, std::nullopt},
        {"name not in the table", "master-uninstall", std::nullopt, TWKErrorCode::unknown_command, std::nullopt},
        {"name differing in case", "Get-Version", std::nullopt, TWKErrorCode::unknown_command, std::nullopt},
        {"get-version", "get-version", std::nullopt, std::nullopt, Value{{"version", kTWKHelperVersion}}},
        {"get-version with arguments", "get-version", R"({"x":1})", std::nullopt,
         Value{{"version", kTWKHelperVersion}}},
    };
    // All rows share this connection, so each refusal must also leave it usable for the row after
    // it.
    Client client(socket());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        xpc::Message message;
        if (row.command) message.setString("command", *row.command);
        if (row.data) message.setData("data", *row.data);
        auto reply = rawRequest(client.connection, std::move(message));
        ASSERT_TRUE(reply.has_value());
        // The helper echoes the command name even when it refuses it. With no command sent, both
        // sides are empty optionals and compare equal.
        EXPECT_EQ(reply->getString("command-og"), row.command);
        if (row.errorCode) {
            // A reply carries either "error" or "reply"; this branch and the next each check that
            // the other key is absent.
            EXPECT_FALSE(reply->contains("reply"));
            auto bytes = reply->getData("error");
            ASSERT_TRUE(bytes.has_value());
            ErrorPtr error = TWKCtl::unarchiveError(*bytes);
            EXPECT_EQ(error->domain, kTWKErrorDomain);
            EXPECT_EQ(error->code, *row.errorCode);
            // Without detail.
            EXPECT_EQ(error->localizedDescription(), TWKErrors::stringForErrorCode(*row.errorCode));
        } else {
            EXPECT_FALSE(reply->contains("error"));
            auto bytes = reply->getData("reply");
            ASSERT_TRUE(bytes.has_value());
            EXPECT_EQ(platform::json::parse(*bytes, nullptr), row.reply);
        }
    }
}

// A command without a result still gets the body "{}" and no error, so the sender can tell success
// from silence. The stored path shows that the handler really ran.
TEST_F(TWKCtlHelperSideTest, HandlerReturningNothingRepliesEmptyDictionary) {
    Client client(socket());
    xpc::Message message;
    message.setString("command", "set-app-bundle-path");
    message.setData("data", platform::json::dump(Value{{"path", root_.path().string()}}));
    auto reply = rawRequest(client.connection, std::move(message));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->getData("reply"), "{}");
    EXPECT_FALSE(reply->contains("error"));
    EXPECT_EQ(server_->appBundlePath(), root_.path().string());
}

TEST_F(TWKCtlHelperSideTest, TwoClientsGetTheirOwnUUIDsAndBothReceiveBroadcasts) {
    Client first(socket());
    Client second(socket());
    // A completed round trip proves that the helper has registered the client. Connecting alone is
    // asynchronous, and clientUUIDs() could still be short.
    ASSERT_EQ(request(ctl_, first.connection, "get-version").error, nullptr);
    ASSERT_EQ(request(ctl_, second.connection, "get-version").error, nullptr);
    std::vector<UUID> uuids = server_->clientUUIDs();
    ASSERT_EQ(uuids.size(), 2u);
    EXPECT_NE(uuids[0], uuids[1]);
    for (const UUID& uuid : uuids) {
        EXPECT_NE(uuid, UUID());
        EXPECT_NE(server_->xpcConnectionForUUID(uuid), nullptr);
        // Detaching is refused while the client's connection is live. The count of two at the end
        // of the test confirms that nothing was removed.
        EXPECT_FALSE(server_->detachClientConnectionWithUUID(uuid));
    }

    server_->broadcast(Value{{"hello", "123"}});
    for (Client* client : {&first, &second}) {
        ASSERT_TRUE(client->waitForPushes(1));
        auto pushes = client->pushes();
        // Exactly one push each: a broadcast that looped over the clients twice would pass the
        // wait above and fail here.
        ASSERT_EQ(pushes.size(), 1u);
        EXPECT_EQ(pushes[0].getString("command"), "broadcast");
        EXPECT_EQ(pushes[0].getData("data"), R"({"hello":"123"})");
        EXPECT_FALSE(pushes[0].expectsReply());
    }
    EXPECT_EQ(server_->clientUUIDs().size(), 2u);
}

TEST_F(TWKCtlHelperSideTest, PushToAMissingClientOrWithoutArgumentsFails) {
    Client client(socket());
    ASSERT_EQ(request(ctl_, client.connection, "get-version").error, nullptr);
    // A valid UUID for the two rows with a missing argument, so that the missing argument is the
    // one cause of their failure.
    const UUID known = server_->clientUUIDs().at(0);
    const Value dict = {{"a", 1}};
    struct Row {
        std::string name;
        std::optional<std::string> command;
        const Value* dict;
        UUID uuid;
        int64_t code;
    };
    const std::vector<Row> rows = {
        {"unknown client", "broadcast", &dict, UUID::random(), TWKErrorCode::client_uuid_not_found},
        {"no dictionary", "broadcast", nullptr, known, TWKErrorCode::illegal_command_parameters},
        {"no command", std::nullopt, &dict, known, TWKErrorCode::illegal_command_parameters},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int calls = 0;
        ErrorPtr error;
        // Captures locals by reference, and `calls` is read straight after the call: these
        // failures must reach the callback before sendCommandWithDict returns, and once only.
        server_->sendCommandWithDict(row.command, row.dict, row.uuid, [&](ErrorPtr e, std::optional<Value> reply) {
            ++calls;
            error = std::move(e);
            EXPECT_FALSE(reply.has_value());
        });
        EXPECT_EQ(calls, 1);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, row.code);
    }
    // Without a callback the failure is logged.
    twktest::LogWatcher watcher;
    server_->sendCommandWithDict("broadcast", &dict, UUID::random(), nullptr);
    // Formats the same error that the helper logs, so the expected line follows any change to the
    // error's wording.
    const std::string logged = fmt::format("{}", TWKErrors::errorWithCode(TWKErrorCode::client_uuid_not_found));
    EXPECT_TRUE(watcher.waitForLine(logged));
    EXPECT_EQ(watcher.count(logged), 1u);
    // None of the four refused sends, the one without a callback included, may have reached the
    // connected client.
    EXPECT_TRUE(client.pushes().empty());
}

TEST_F(TWKCtlHelperSideTest, ClosingOneClientRunsDisconnectAllOnceAndDetachesOnlyIt) {
    twktest::LogWatcher watcher;
    // Held by pointer so that the test can destroy this client midway while the other stays
    // connected.
    auto first = std::make_unique<Client>(socket());
    ASSERT_EQ(request(ctl_, first->connection, "get-version").error, nullptr);
    // Taken while one client is attached, so index 0 can be no other; after the second connects,
    // the order of the list would matter.
    const UUID firstUUID = server_->clientUUIDs().at(0);
    Client second(socket());
    ASSERT_EQ(request(ctl_, second.connection, "get-version").error, nullptr);
    ASSERT_EQ(server_->clientUUIDs().size(), 2u);

    // The destructor cancels the connection, and the helper should answer with one disconnect-all
    // and one detach.
    first.reset();
    ASSERT_TRUE(server_->waitForDisconnects(1));
    std::vector<UUID> left = server_->clientUUIDs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], firstUUID);

    // The other client is still served, and nothing else ran disconnect-all.
    EXPECT_EQ(request(ctl_, second.connection, "get-version").reply, (Value{{"version", kTWKHelperVersion}}));
    EXPECT_EQ(server_->disconnectCount(), 1);
    EXPECT_TRUE(watcher.waitForLine("Received XPC_ERROR_CONNECTION_INVALID in helper."));
    EXPECT_EQ(watcher.count("Received XPC_ERROR_CONNECTION_INVALID in helper."), 1u);
    EXPECT_TRUE(watcher.waitForLine(fmt::format("Detaching client {}", firstUUID)));
    EXPECT_EQ(watcher.count(fmt::format("Detaching client {}", firstUUID)), 1u);
}

TEST_F(TWKCtlHelperSideTest, SecondListenerIsRefused) {
    twktest::LogWatcher watcher;
    // Uses a path of its own, so the listener itself is created without trouble and the refusal
    // comes from attachService.
    auto other = xpc::Connection::createWithSocketPath(root_ / "run/other.sock",
                                                       platform::dispatch::serialQueue("other_q"),
                                                       xpc::Connection::kListener);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(server_->attachService(other));
    // The server did not take this listener, so the test closes it.
    other->cancel();
    EXPECT_TRUE(watcher.waitForLine("Tried to attach XPC listener service when one already existed"));
    bool found = false;
    // The wait matched the text alone; this pass finds the same line again to check its level, and
    // `found` keeps the check from passing when no line matches.
    for (const auto& [level, text] : watcher.lines()) {
        if (text == "Tried to attach XPC listener service when one already existed") {
            found = true;
            EXPECT_EQ(level, 8);
        }
    }
    EXPECT_TRUE(found);
    // The first listener still serves.
    Client client(socket());
    EXPECT_EQ(request(ctl_, client.connection, "get-version").error, nullptr);
}

// A raw client speaking frames, to see every envelope the helper sends.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zero-initialised struct supplies
        // the terminator. A longer path is cut short, and the connect then shows the problem
        // through connected().
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool send(const xpc::wire::Envelope& envelope) {
        std::string frame = xpc::wire::encodeFrame(envelope);
        // MSG_NOSIGNAL makes a closed peer a failed send and not a SIGPIPE that would end the
        // whole test program. A short write also counts as failure, because half a frame would
        // spoil the stream.
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    // Reads envelopes until one answers `re`; all of them, in order.
    std::vector<xpc::wire::Envelope> readUntilReplyTo(uint64_t re) {
        std::vector<xpc::wire::Envelope> seen;
        // Fixed once for the whole call, so a helper that keeps sending small pieces cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
        for (;;) {
            xpc::wire::Envelope envelope;
            // Frames already buffered are used up before the socket is read again. One recv may
            // bring several frames, and polling first could wait for bytes that have already
            // arrived.
            auto status = reader_.next(envelope);
            if (status == xpc::wire::FrameReader::Status::Error) break;
            if (status == xpc::wire::FrameReader::Status::Frame) {
                // Envelopes that answer something else are kept too, so a test can notice a
                // message that should not have been sent.
                seen.push_back(envelope);
                if (envelope.re == re) break;
                continue;
            }
            // Rounds down to whole milliseconds, so less than one left counts as expired. That
            // also keeps a negative value, which means no time limit, away from poll.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reader_.feed(std::string_view(buffer, static_cast<size_t>(n)));
        }
        return seen;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    // Keeps bytes between calls: part of a frame, or frames behind the awaited reply, wait here
    // for the next readUntilReplyTo.
    xpc::wire::FrameReader reader_;
};

TEST_F(TWKCtlHelperSideTest, CommandSentAsPushRunsAndGetsNoReply) {
    twktest::LogWatcher watcher;
    RawClient raw(socket());
    ASSERT_TRUE(raw.connected());
    xpc::wire::Envelope push;
    push.kind = xpc::wire::Kind::Push;
    push.id = 1;
    push.msg["command"] = xpc::MessageValue{xpc::ValueType::String, "set-app-bundle-path"};
    push.msg["data"] = xpc::MessageValue{xpc::ValueType::Data, platform::json::dump(Value{{"path", "/usr"}})};
    ASSERT_TRUE(raw.send(push));
    // A push has no reply to wait for, so the log line is the sign that the command has run and
    // the path can be read.
    ASSERT_TRUE(watcher.waitForLineStartingWith("Ran command set-app-bundle-path"));
    EXPECT_EQ(server_->appBundlePath(), "/usr");

    // A reply to the push, id 1, would travel on this same stream. The first read would then
    // return two envelopes and not one, and the second round catches one that came later.
    for (uint64_t id : {2u, 3u}) {
        xpc::wire::Envelope req;
        req.kind = xpc::wire::Kind::Request;
        req.id = id;
        req.msg["command"] = xpc::MessageValue{xpc::ValueType::String, "get-version"};
        ASSERT_TRUE(raw.send(req));
        auto seen = raw.readUntilReplyTo(id);
        ASSERT_EQ(seen.size(), 1u) << "only the reply to " << id;
        EXPECT_EQ(seen[0].kind, xpc::wire::Kind::Reply);
        EXPECT_EQ(seen[0].re, id);
    }
}

// Quick commands are answered from the connection's own queue while the socket takes the replies, and
// by the I/O thread once a client that does not read has filled it: every reply arrives whole, once, in
// the order of the requests.
TEST_F(TWKCtlHelperSideTest, RepliesWrittenByEitherThreadArriveWholeAndInOrder) {
    constexpr uint64_t kRequests = 6000;  // their replies are more than a socket buffer holds
    RawClient raw(socket());
    ASSERT_TRUE(raw.connected());
    // Sends all the requests before reading anything, so the replies pile up in the socket until
    // the helper can no longer write at once.
    for (uint64_t id = 1; id <= kRequests; ++id) {
        xpc::wire::Envelope req;
        req.kind = xpc::wire::Kind::Request;
        req.id = id;
        // Alternates two commands with different bodies, so a reply paired with the wrong request
        // shows in its content as well as in its number.
        req.msg["command"] = xpc::MessageValue{xpc::ValueType::String, id % 2 == 0 ? "get-version" : "get-openvpn-uuids"};
        ASSERT_TRUE(raw.send(req)) << id;
    }
    const std::vector<xpc::wire::Envelope> seen = raw.readUntilReplyTo(kRequests);
    ASSERT_EQ(seen.size(), kRequests);
    // Ids start at 1 and the vector at 0: seen[0] answers request 1, which is odd and so holds the
    // uuids body, and seen[1] answers request 2 with the version.
    for (uint64_t i = 0; i < kRequests; ++i) {
        const xpc::wire::Envelope& reply = seen[i];
        ASSERT_EQ(reply.kind, xpc::wire::Kind::Reply) << i;
        ASSERT_EQ(reply.re, i + 1) << "reply " << i << " out of order";
        const auto answer = reply.msg.find("reply");
        ASSERT_NE(answer, reply.msg.end()) << i;
        ASSERT_EQ(answer->second.bytes, (i + 1) % 2 == 0 ? R"({"version":6967})" : R"({"uuids":[]})") << i;
    }
}

// Pushes keep no reply handler, however many there are.
TEST_F(TWKCtlHelperSideTest, HundredThousandPushesLeaveNoPendingReplies) {
    constexpr int kPushes = 100000;
    Client client(socket());
    ASSERT_EQ(request(ctl_, client.connection, "get-version").error, nullptr);
    const UUID uuid = server_->clientUUIDs().at(0);
    // The helper's own end of the connection, where a handler kept for each push would be counted.
    xpc::ConnectionPtr helperSide = server_->xpcConnectionForUUID(uuid);
    ASSERT_NE(helperSide, nullptr);
    const std::optional<std::string> command{std::string(kTWKCtlPushOpenVPNLine)};
    for (int i = 0; i < kPushes; ++i) {
        // The loop index is the payload, which lets the receiving side check the order as well as
        // the count.
        const Value line = {{"line", i}};
        server_->sendCommandWithDict(command, &line, uuid, nullptr);
    }
    // Checked straight after the loop, when pushes may still be in flight, and again once all have
    // arrived.
    EXPECT_EQ(helperSide->pendingReplyCount(), 0u);
    ASSERT_TRUE(client.waitForPushes(kPushes, 120));
    auto pushes = client.pushes();
    ASSERT_EQ(pushes.size(), static_cast<size_t>(kPushes));
    for (int i = 0; i < kPushes; ++i) {
        // Compares by hand and stops at the first mismatch; one lost push would otherwise shift
        // the rest and report a failure for each push after it.
        if (pushes[i].getData("data") != platform::json::dump(Value{{"line", i}})) {
            FAIL() << "push " << i << " out of order";
        }
    }
    EXPECT_EQ(helperSide->pendingReplyCount(), 0u);
    EXPECT_FALSE(helperSide->isCancelled());
}

// The name decides before any data is parsed, and each command's data has a ceiling.
TEST(TWKCtlHelperSidePrecheckTest, UnknownNamesAndOversizeDataAreRefusedUnparsed) {
    // One call to the precheck; an empty `code` means that the command must be let through.
    struct Row {
        const char* name;
        std::optional<std::string> command;
        size_t dataBytes;  // 0: no data
        std::optional<int64_t> code;
    };
    const size_t mib = 1024 * 1024;
    const std::vector<Row> rows = {
        {"unknown command with 1 MiB of data", "no-such-command", mib, TWKErrorCode::unknown_command},
        {"no command with data", std::nullopt, 10, TWKErrorCode::unknown_command},
        {"get-status with 100 KiB", "get-status", 100 * 1024, TWKErrorCode::illegal_command_parameters},
        {"get-status at 64 KiB", "get-status", kTWKCtlMaxCommandDataBytes, std::nullopt},
        {"get-status at 64 KiB + 1", "get-status", kTWKCtlMaxCommandDataBytes + 1,
         TWKErrorCode::illegal_command_parameters},
        {"connect-openvpn at its limit", "connect-openvpn", kTWKCtlMaxConnectOpenVPNDataBytes, std::nullopt},
        {"connect-openvpn over it", "connect-openvpn", kTWKCtlMaxConnectOpenVPNDataBytes + 1,
         TWKErrorCode::illegal_command_parameters},
        {"get-version without data", "get-version", 0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Not JSON at all: only a check that parsed it would notice.
        std::optional<std::string> data;
        // A run of opening brackets is invalid JSON of any length. The rows exactly at a limit
        // must still pass, which they could not do if the precheck parsed the data.
        if (row.dataBytes > 0) data = std::string(row.dataBytes, '[');
        // A static call, so no server, socket or policy is involved.
        ErrorPtr error = TWKCtlHelperSide::precheckCommand(row.command, data);
        if (row.code) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code, *row.code);
        } else {
            EXPECT_EQ(error, nullptr);
        }
    }
}

// Refusal lines: at most 20 a window, then one line that counts the rest.
TEST(TWKCtlRefusalLogTest, TwentyLinesThenOneSummaryPerWindow) {
    platform::ScopedTimeScale scale(0.01);  // a window of 0.6 s
    twktest::LogWatcher watcher;
    TWKCtlRefusalLog refusals;
    int asked = 0;
    for (int i = 0; i < 50; ++i) {
        // The path comes from a callback, so the log can skip the lookup for refusals it does not
        // write. Of the 50 calls here 20 are written and the other 30 go into the summary line.
        refusals.refused(1000 + i, 65534, [&] {
            ++asked;
            return std::string("/usr/bin/x");
        }, "uid 65534 and its groups are not listed");
    }
    ASSERT_TRUE(watcher.waitForLine("Refused 30 more clients in the last minute"));
    size_t lines = 0;
    for (const auto& [level, text] : watcher.lines()) {
        if (text.starts_with("Refused client pid ")) {
            ++lines;
            EXPECT_EQ(level, 1);
        }
    }
    EXPECT_EQ(lines, kTWKCtlRefusalLinesPerWindow);
    // The executable is looked up only for the lines written.
    EXPECT_EQ(asked, 20);
    // A new window writes again.
    refusals.refused(7, 65534, nullptr, "again");
    ASSERT_TRUE(watcher.waitForLineStartingWith("Refused client pid 7 "));
}

// Adds nothing to the fixture; it gives the refusal test a suite name of its own.
class TWKCtlHelperSideRefusalTest : public TWKCtlHelperSideTest {};

TEST_F(TWKCtlHelperSideRefusalTest, UnauthorisedClientsAreCutOffUnread) {
    // `prepare` changes the policy file under a running server. `policyLine` tells whether the
    // file itself is rejected, which adds a log line, or is read properly and simply does not list
    // the client.
    struct Row {
        std::string name;
        std::function<void()> prepare;
        bool policyLine;
    };
    const std::vector<Row> rows = {
        {"executable not listed",
         [&] {
             // Starts from the rule that admits this process and changes the executable alone, so
             // that is the one condition left unmet.
             Value clients = twktest::clientsForSelf();
             clients["executables"] = Value::array({"/usr/bin/true"});
             root_.writePolicy(Value{{"clients", clients}});
         },
         false},
        {"policy file group-writable",
         [&] {
             // Puts back the contents that admit this process, undoing the row before, so the file
             // mode alone causes the refusal.
             root_.writePolicy(Value{{"clients", twktest::clientsForSelf()}});
             ::chmod(policyFile_.c_str(), 0664);
         },
         true},
        {"policy file missing", [&] { std::filesystem::remove(policyFile_); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        // A new watcher for each row: the rows with a bad policy file log the same prefix, and the
        // count of one must not include an earlier row's line.
        twktest::LogWatcher watcher;
        Client client(socket(), false);
        Result result = request(ctl_, client.connection, "get-version");
        ASSERT_NE(result.error, nullptr);
        EXPECT_EQ(result.error->localizedDescription(), "send_xpc_unexpected_err: XPC connection interupted.");
        ASSERT_TRUE(watcher.waitForLineStartingWith("Refused client pid "));
        size_t policyLines = 0, received = 0;
        for (const auto& [level, text] : watcher.lines()) {
            if (text.starts_with("Refusing client: policy file " + policyFile_.string() + ": ")) {
                ++policyLines;
                EXPECT_EQ(level, 8);
            }
            if (text.starts_with("Refused client pid ")) {
                EXPECT_EQ(level, 1);
            }
            // Counts commands the helper read. It must stay at zero, since the client is to be
            // turned away before its request is looked at.
            if (text.starts_with("Received command")) ++received;
        }
        EXPECT_EQ(policyLines, row.policyLine ? 1u : 0u);
        EXPECT_EQ(received, 0u);
        EXPECT_TRUE(server_->clientUUIDs().empty());
        // A refused client was not attached, so losing it must not run disconnect-all and drop the
        // connections of others.
        EXPECT_EQ(server_->disconnectCount(), 0);
    }
    // The clients rule is read at each connection: a fixed policy admits the next client at once.
    root_.writePolicy(Value{{"clients", twktest::clientsForSelf()}});
    // The server has not been restarted since the refusals, so success here shows that the
    // rewritten file was picked up.
    Client client(socket());
    EXPECT_EQ(request(ctl_, client.connection, "get-version").reply, (Value{{"version", kTWKHelperVersion}}));
}

}  // namespace
