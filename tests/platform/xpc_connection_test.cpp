/*
 * Drives socket connections over real Unix sockets in a temporary directory per test, with the
 * layer at both ends or with a raw socket at one end that the test feeds byte by byte. Handlers
 * put what they see into shared recorders from whatever queue they run on, while the test thread
 * pumps the main queue until a recorded count is reached and then compares the recorded sequence.
 * The listener's handler runs on the main queue, so an accepted peer reaches the test only while
 * that queue is pumped. Tests for "exactly once" drain the queues again after the count is
 * reached, so that a surplus event would show up.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/oslog.hpp"
#include "platform/paths.hpp"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Wire.h"

namespace platform::xpc {
namespace {

namespace fs = std::filesystem;
using Kind = Event::Kind;

// Every wait in these tests is bounded by this; a fault fails instead of hanging.
constexpr double kWait = 10.0;

// Returns whether the condition came true in time. Tests wrap it in ASSERT_TRUE where later steps
// depend on it, because going on with the condition unmet would index empty lists or block.
bool pump(const std::function<bool()>& done) { return dispatch::pumpMainUntil(done, kWait); }

// Wakes a main-queue pump after a change made on another thread.
void poke() {
    dispatch::mainQueue()->async([] {});
}

Message command(const std::string& name) {
    Message m;
    m.setString("command", name);
    return m;
}

// Everything a handler saw. Held by shared_ptr: handlers may outlive the test body.
struct Recorder {
    mutable std::mutex mutex;
    // One entry per event, in order of arrival, with `descriptions` at the same index. `messages`
    // and `connections` hold just the matching events, so their indexes differ: after Interrupted
    // and then a message, the message is kinds[1] but messages[0].
    std::vector<Kind> kinds;
    std::vector<Message> messages;
    std::vector<ConnectionPtr> connections;
    std::vector<std::string> descriptions;

    void record(const Event& e) {
        {
            // The data is stored and the lock released before poke(), so a pump woken by it finds
            // the new entry and does not have to wait for this mutex.
            std::lock_guard g(mutex);
            kinds.push_back(e.kind());
            if (e.isMessage()) messages.push_back(e.message());
            if (e.isConnection()) connections.push_back(e.connection());
            descriptions.push_back(e.description());
        }
        poke();
    }
    size_t count(Kind k) const {
        std::lock_guard g(mutex);
        return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), k));
    }
    size_t total() const {
        std::lock_guard g(mutex);
        return kinds.size();
    }
    // Hands out a copy made under the lock, so an assertion compares one fixed state even if
    // another event is recorded at the same moment.
    std::vector<Kind> allKinds() const {
        std::lock_guard g(mutex);
        return kinds;
    }
    std::vector<Message> allMessages() const {
        std::lock_guard g(mutex);
        return messages;
    }
};
using RecorderPtr = std::shared_ptr<Recorder>;

// The lambda owns a reference to the recorder, so an event that arrives after the test has
// returned still has somewhere to go.
EventHandler recordInto(const RecorderPtr& r) {
    return [r](const Event& e) { r->record(e); };
}

// A real listener whose accepted peers record into one recorder and run `onPeerEvent`.
struct Server {
    ConnectionPtr listener;
    RecorderPtr listenerEvents = std::make_shared<Recorder>();
    RecorderPtr peerEvents = std::make_shared<Recorder>();
    // Guards `peers` alone; the two recorders lock for themselves. The list grows in the
    // listener's handler and is read from the test.
    std::mutex mutex;
    std::vector<ConnectionPtr> peers;

    ~Server() { stop(); }
    void stop() {
        // The peers are moved out under the lock and cancelled without it, so nothing that runs
        // because of a cancel can block on this mutex. A second call, such as the destructor's
        // after an explicit stop(), finds the list empty. Afterwards peer(i) gives null for each
        // index.
        std::vector<ConnectionPtr> all;
        {
            std::lock_guard g(mutex);
            all.swap(peers);
        }
        for (auto& p : all) p->cancel();
        if (listener) listener->cancel();
    }
    size_t peerCount() {
        std::lock_guard g(mutex);
        return peers.size();
    }
    // Gives null past the end. Tests that dereference the result first wait until peerCount() has
    // reached i + 1, or until an event that only that peer could have caused.
    ConnectionPtr peer(size_t i) {
        std::lock_guard g(mutex);
        return i < peers.size() ? peers[i] : nullptr;
    }
};
using ServerPtr = std::shared_ptr<Server>;

// When the listener cannot be created, this records a test failure and returns a server whose
// `listener` is null. Otherwise the handler and the limits are both set before resume(), so the
// first connection already meets them.
ServerPtr startServer(const fs::path& path, std::function<void(const Event&)> onPeerEvent = {},
                      bool resumePeers = true, std::optional<ListenerPolicy> limits = std::nullopt) {
    auto server = std::make_shared<Server>();
    ErrorPtr error;
    server->listener = Connection::createWithSocketPath(path, dispatch::mainQueue(), Connection::kListener, &error);
    if (!server->listener) {
        ADD_FAILURE() << "listener: " << (error ? error->localizedDescription() : "no error");
        return server;
    }
    // The server owns the listener and the listener holds this handler, so a strong capture would
    // close a cycle and ~Server would never run. The recorders are captured on their own because
    // they must stay usable without the server.
    std::weak_ptr<Server> weak = server;
    auto peerEvents = server->peerEvents;
    auto listenerEvents = server->listenerEvents;
    server->listener->setEventHandler([weak, peerEvents, listenerEvents, onPeerEvent, resumePeers](const Event& e) {
        if (e.isConnection()) {
            auto s = weak.lock();
            // The server is already gone, so the new peer is neither listed, resumed nor recorded.
            if (!s) return;
            const ConnectionPtr& peer = e.connection();
            // The peer gets its handler before it is listed or resumed, so no event of its own can
            // come before there is someone to take it. Recording comes before `onPeerEvent`, so a
            // test may see the count rise while that callback is still at work.
            peer->setEventHandler([peerEvents, onPeerEvent](const Event& pe) {
                peerEvents->record(pe);
                if (onPeerEvent) onPeerEvent(pe);
            });
            {
                // Listing comes before resume(), so once a message from a peer has been recorded,
                // peer(i) is sure to find that peer.
                std::lock_guard g(s->mutex);
                s->peers.push_back(peer);
            }
            if (resumePeers) peer->resume();
        }
        // Recorded last: whoever sees NewConnection in `listenerEvents` can rely on the peer being
        // in the list already.
        listenerEvents->record(e);
    });
    if (limits) server->listener->setListenerPolicy(std::move(*limits));
    server->listener->resume();
    return server;
}

// Answers every request with {"reply": "ok", "echo": <command>}.
void answerOk(const Event& e) {
    if (!e.isMessage()) return;
    auto reply = e.message().createReply();
    // A push has no reply to create, so it ends here without an answer. That lets one handler
    // serve both pushes and requests.
    if (!reply) return;
    reply->setString("reply", "ok");
    // The echo lets a test match an answer to its question: a request with command "sync-2-7"
    // comes back with echo "sync-2-7". A request without a command gets an empty echo.
    reply->setString("echo", e.message().getString("command").value_or(""));
    if (auto remote = e.message().remoteConnection()) remote->sendMessage(std::move(*reply));
}

// ---- raw sockets, for a peer that misbehaves on purpose ----

sockaddr_un address(const fs::path& path, socklen_t& len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is left alone, so the path always ends in a null
    // byte. A path longer than the field would be cut short without an error, so socket names in
    // these tests have to stay short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    len = static_cast<socklen_t>(sizeof a);
    return a;
}

// Binding creates the socket file and closing the descriptor does not remove it. Tests use this to
// leave a dead socket behind, by closing the result at once. On failure the test is marked failed
// and the descriptor is still returned.
int rawListen(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_un a = address(path, len);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
        ADD_FAILURE() << "raw listen: " << std::strerror(errno);
    }
    return fd;
}

// A Unix stream connect succeeds as soon as the connection is in the listener's backlog, before
// anyone accepts it. Tests can therefore connect and write from the same thread that later pumps
// the accept.
int rawConnect(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_un a = address(path, len);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ADD_FAILURE() << "raw connect: " << std::strerror(errno);
    }
    return fd;
}

// The end of the stream and socket errors also make poll return 1, so callers must still look at
// what recv gives them. The bound is 10.0 * 1000 = 10000 ms for each call, not for a whole read.
bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(kWait * 1000)) == 1;
}

// accept4 alone could block for good, so the wait for a pending connection comes first. The result
// is -1 when nobody connects in time.
int rawAccept(int listenFd) {
    if (!waitReadable(listenFd)) {
        ADD_FAILURE() << "nobody connected";
        return -1;
    }
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool readExactly(int fd, std::string& out, size_t n) {
    out.clear();
    while (out.size() < n) {
        if (!waitReadable(fd)) return false;
        char buf[65536];
        // A stream may hand over less than was asked for, hence the loop. Asking for no more than
        // what is still lacking keeps the first bytes of the next frame in the socket for the next
        // call.
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) return false;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

// Returns nothing when the wait runs out or the stream ends inside the header or the payload. A
// test can thus check a frame's arrival and its content with one ASSERT.
std::optional<wire::Envelope> readFrame(int fd) {
    std::string header, payload;
    if (!readExactly(fd, header, 4)) return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(header.data());
    // The length is big-endian: header bytes 00 00 01 2c give 256 + 44 = 300 payload bytes. Each
    // byte is widened before the shift so the top one cannot run into the sign bit of an int.
    const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (!readExactly(fd, payload, n)) return std::nullopt;
    return wire::decodePayload(payload);
}

void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where the default
        // signal would kill the whole test process. A partial write moves `done` forward and the
        // loop sends the rest.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "raw write: " << std::strerror(errno);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Reads until the end of stream; true when it came within the bound.
bool waitEof(int fd) {
    for (;;) {
        if (!waitReadable(fd)) return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // On Linux a Unix socket reports ECONNRESET when the far end closed with data from this
        // side still unread. That is the normal outcome for a peer cut off in the middle of its
        // input, so it counts as the end.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
}

// A reply frame whose envelope lacks "re": a push's frame with "k" changed to "rep".
std::string replyWithoutRe() {
    Message m;
    m.setString("command", "x");
    wire::Envelope e;
    e.kind = wire::Kind::Push;
    e.id = 1;
    e.msg = m.dictionary();
    std::string payload = wire::encodePayload(e);
    // The byte before each word goes with its length, 0x64 before four letters and 0x63 before
    // three. It has to change together with the word, or the payload would fail to decode and the
    // test would hit a different error.
    const std::string push = "\x64push", rep = "\x63rep";
    // The search must succeed: if the encoding ever stopped containing this text, find() would
    // give npos and replace() would throw, which fails the test loudly.
    payload.replace(payload.find(push), push.size(), rep);
    // Taken after the replacement, which made the payload one byte shorter. With the old length
    // the receiver would wait for a byte that never comes.
    const auto n = static_cast<uint32_t>(payload.size());
    // The braces build the string from four separate characters, so zero bytes are kept. A payload
    // of 300 bytes gets the header 00 00 01 2c.
    return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                       static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)} +
           payload;
}

// `re` names the request that a reply answers and is left out for requests and pushes. Unlike the
// payload encoder used above, encodeFrame puts the length header in front, so the result can be
// written as it is.
std::string frameFor(wire::Kind kind, uint64_t id, std::optional<uint64_t> re, const Message& m) {
    wire::Envelope e;
    e.kind = kind;
    e.id = id;
    e.re = re;
    e.msg = m.dictionary();
    return wire::encodeFrame(e);
}

// The lines the layer logs as "XPC" while it lives, with their levels.
class XpcLogLines {
public:
    XpcLogLines() {
        // The route holds a bare `this`, which is why the class cannot be copied and why the
        // destructor takes the route away again. Tests create this object before their
        // connections, so lines from the whole exchange are caught.
        platform::setModuleLogRoute([this](std::string_view module, int32_t level, std::string_view text) {
            if (module != "XPC") return;
            // Lines may come from other threads than the test's, so both the writer and the
            // readers lock.
            std::lock_guard g(mutex_);
            lines_.emplace_back(level, std::string(text));
        });
    }
    ~XpcLogLines() { platform::setModuleLogRoute(nullptr); }
    XpcLogLines(const XpcLogLines&) = delete;
    XpcLogLines& operator=(const XpcLogLines&) = delete;

    std::vector<std::pair<int32_t, std::string>> lines() const {
        // Returns a copy under the lock. A test that wants a settled result first waits for some
        // later event on the same connection.
        std::lock_guard g(mutex_);
        return lines_;
    }
    // The first line's text, for a failure message; "" when none.
    std::string first() const {
        std::lock_guard g(mutex_);
        return lines_.empty() ? std::string() : lines_.front().second;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int32_t, std::string>> lines_;
};

// Owns what a test leaves open: the temporary directory, the connections passed through keep() and
// the descriptors passed through keepFd(). TearDown releases them even when an ASSERT ended the
// test body early.
class xpcConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/xpc-XXXXXX";
        // mkdtemp replaces the XXXXXX inside `templ` itself, so the directory name is valid only
        // after this call. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // Connections are cancelled before the raw descriptors close, so they end by cancel and
        // not by a lost far end. drainMain() then runs the events this has queued, while the
        // recorders and paths are still there, and the directory goes last.
        for (auto& c : owned_) c->cancel();
        owned_.clear();
        for (int fd : fds_) ::close(fd);
        dispatch::drainMain();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path path(const std::string& name) const { return dir_ / name; }
    // Returns what it was given, so a creation can be wrapped in place. The extra reference keeps
    // the connection alive until TearDown, which matters in tests where dropping the last
    // reference would itself end the connection.
    ConnectionPtr keep(ConnectionPtr c) {
        owned_.push_back(c);
        return c;
    }
    // Once passed here, a descriptor must not also be closed by hand unless it is taken off the
    // list. Its number could have been given to another file by the time TearDown closes it.
    int keepFd(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    // Without a target queue the events go to the main queue, where pump() runs them. The
    // connection is returned unresumed; tests that send straight away rely on the send to start
    // it.
    ConnectionPtr client(const fs::path& p, const RecorderPtr& events, dispatch::QueuePtr target = nullptr) {
        auto c = keep(Connection::createWithSocketPath(p, target ? target : dispatch::mainQueue(), 0));
        c->setEventHandler(recordInto(events));
        return c;
    }

    fs::path dir_;
    std::vector<ConnectionPtr> owned_;
    std::vector<int> fds_;
};

// ---- clients ----

TEST_F(xpcConnectionTest, ClientWithNothingToConnectToIsInvalidExactlyOnce) {
    // A connection to nowhere is still created and reports its state through events. Each case
    // must give exactly one Invalid to the connection's handler and one to each request's handler.
    struct Case {
        const char* name;
        std::function<ConnectionPtr(const fs::path&)> make;
        std::function<void(const fs::path&)> prepare;
    };
    auto byPath = [](const fs::path& p) { return Connection::createWithSocketPath(p, dispatch::mainQueue(), 0); };
    const std::vector<Case> cases = {
        {"missing path", byPath, [](const fs::path&) {}},
        {"regular file at the path", byPath, [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"dead socket at the path", byPath, [](const fs::path& p) { ::close(rawListen(p)); }},
        {"service name that maps to nothing",
         [](const fs::path&) { return Connection::createMachService("com.example.nothing", dispatch::mainQueue(), 0); },
         [](const fs::path&) {}},
    };
    // Each case gets a path of its own, c0.sock, c1.sock and so on, so the file one case prepares
    // cannot decide the outcome of the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = path("c" + std::to_string(n++) + ".sock");
        c.prepare(p);
        auto events = std::make_shared<Recorder>();
        auto replies = std::make_shared<Recorder>();
        ConnectionPtr conn = keep(c.make(p));
        ASSERT_TRUE(conn);
        conn->setEventHandler(recordInto(events));
        // Sent without a resume() first, so the request has to start the connection and learn of
        // the failure by itself.
        conn->sendMessageWithReply(command("get-version"), dispatch::mainQueue(), recordInto(replies));
        ASSERT_TRUE(pump([&] { return replies->total() == 1 && events->total() == 1; }));
        // Later use stays invalid, and no second event comes.
        conn->resume();
        conn->sendMessage(command("push"));
        conn->sendMessageWithReply(command("again"), dispatch::mainQueue(), recordInto(replies));
        ASSERT_TRUE(pump([&] { return replies->total() == 2; }));
        // The count is already 2 here. Draining runs whatever else was queued, so a second Invalid
        // on the connection's handler would be recorded before the comparison.
        dispatch::drainMain();
        EXPECT_EQ(replies->allKinds(), (std::vector<Kind>{Kind::Invalid, Kind::Invalid}));
        EXPECT_EQ(events->allKinds(), (std::vector<Kind>{Kind::Invalid}));
        EXPECT_TRUE(conn->isCancelled());
    }
}

TEST_F(xpcConnectionTest, ServerDropAfterRequestInterruptsAndNextSendReconnects) {
    const fs::path p = path("helper.sock");
    const int raw = keepFd(rawListen(p));
    auto events = std::make_shared<Recorder>();
    auto replies = std::make_shared<Recorder>();
    auto conn = client(p, events);
    conn->sendMessageWithReply(command("get-version"), dispatch::mainQueue(), recordInto(replies));

    // The test plays the server by hand, so it can take the request and then vanish without
    // answering, which a real listener with a handler would not do at a chosen moment.
    const int accepted = rawAccept(raw);
    ASSERT_GE(accepted, 0);
    auto request = readFrame(accepted);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, wire::Kind::Request);
    EXPECT_EQ(request->id, 1u);
    EXPECT_EQ(request->msg.at("command").bytes, "get-version");
    ::close(accepted);
    ::close(raw);
    // Both descriptors were closed by hand. TearDown would otherwise close these numbers again,
    // when they may already belong to the sockets opened below.
    fds_.clear();

    ASSERT_TRUE(pump([&] { return replies->total() == 1 && events->total() == 1; }));
    EXPECT_EQ(replies->allKinds(), std::vector<Kind>{Kind::Interrupted});
    EXPECT_EQ(events->allKinds(), std::vector<Kind>{Kind::Interrupted});
    // This is what separates Interrupted from Invalid: the pending request is lost, but the
    // connection can still be used.
    EXPECT_FALSE(conn->isCancelled());

    // A new listener on the same path (the dead socket file is replaced); the next send reconnects.
    auto server = startServer(p, answerOk);
    conn->sendMessageWithReply(command("get-version"), dispatch::mainQueue(), recordInto(replies));
    ASSERT_TRUE(pump([&] { return replies->total() == 2; }));
    auto kinds = replies->allKinds();
    ASSERT_EQ(kinds[1], Kind::Message);
    // Index 0, although this was the second reply event: the first one was Interrupted, which
    // carries no message and so was not added to the message list.
    EXPECT_EQ(replies->allMessages().at(0).getString("reply"), "ok");
    EXPECT_EQ(replies->allMessages().at(0).getString("echo"), "get-version");
    // Still the one event from the drop. Reconnecting goes unannounced, and the new request's
    // reply is the only sign of it.
    EXPECT_EQ(events->allKinds(), std::vector<Kind>{Kind::Interrupted});
    EXPECT_EQ(conn->pendingReplyCount(), 0u);
}

TEST_F(xpcConnectionTest, CancelGivesEachPendingReplyInvalidOnce) {
    const fs::path p = path("helper.sock");
    auto server = startServer(p);  // never answers
    auto events = std::make_shared<Recorder>();
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    auto conn = client(p, events);
    conn->resume();
    conn->sendMessageWithReply(command("one"), dispatch::mainQueue(), recordInto(first));
    conn->sendMessageWithReply(command("two"), nullptr, recordInto(second));
    // Both requests must have reached the server before the cancel, so that they are truly waiting
    // for an answer and not just queued for sending.
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Message) == 2; }));
    EXPECT_EQ(conn->pendingReplyCount(), 2u);

    conn->cancel();
    // The second cancel has to change nothing: each handler is checked further down for exactly
    // one Invalid.
    conn->cancel();
    ASSERT_TRUE(pump([&] { return first->total() == 1 && second->total() == 1 && events->total() == 1; }));
    auto late = std::make_shared<Recorder>();
    // A request on a cancelled connection is not dropped silently. Its handler still runs once,
    // with Invalid, so a caller waiting for an answer cannot be left hanging.
    conn->sendMessageWithReply(command("three"), dispatch::mainQueue(), recordInto(late));
    ASSERT_TRUE(pump([&] { return late->total() == 1; }));
    dispatch::drainMain();
    EXPECT_EQ(first->allKinds(), std::vector<Kind>{Kind::Invalid});
    EXPECT_EQ(second->allKinds(), std::vector<Kind>{Kind::Invalid});
    EXPECT_EQ(late->allKinds(), std::vector<Kind>{Kind::Invalid});
    EXPECT_EQ(events->allKinds(), std::vector<Kind>{Kind::Invalid});
    // The helper side sees the client go.
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Invalid) == 1; }));
}

TEST_F(xpcConnectionTest, PushesToAConcurrentTargetArriveInOrderAndNeverOverlap) {
    constexpr int kPushes = 1000;
    const fs::path p = path("helper.sock");
    auto server = startServer(p, [](const Event& e) {
        // One "start" push sets off the whole run of numbered pushes. Other events, including the
        // peer's end, leave the handler here.
        if (!e.isMessage() || e.message().getString("command") != "start") return;
        EXPECT_FALSE(e.message().createReply());  // a push expects no reply
        auto remote = e.message().remoteConnection();
        ASSERT_TRUE(remote);
        for (int i = 0; i < kPushes; ++i) {
            Message m = command("n");
            m.setData("data", std::to_string(i));
            remote->sendMessage(std::move(m));
        }
    });

    // Shared between the handler, which may run on any thread of a concurrent queue, and the test.
    // The atomics catch faults inside the handler without the mutex, which would itself serialize
    // the calls and hide an overlap.
    struct Seen {
        std::mutex mutex;
        std::vector<int> numbers;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> elsewhere{0};  // not run on the target queue
        size_t size() {
            std::lock_guard g(mutex);
            return numbers.size();
        }
    };
    auto seen = std::make_shared<Seen>();
    auto conn = keep(Connection::createWithSocketPath(p, dispatch::concurrentQueue("xpc-test.concurrent"), 0));
    conn->setEventHandler([seen](const Event& e) {
        // fetch_add returns the value before the addition, so anything but 0 means another call
        // has entered and not yet left.
        if (seen->inside.fetch_add(1) != 0) ++seen->overlaps;
        if (dispatch::currentQueueLabel() != "xpc-test.concurrent") ++seen->elsewhere;
        if (e.isMessage()) {
            // Gives other threads a chance to step in while `inside` is raised, which makes an
            // overlap more likely to be seen if the queue allowed one.
            std::this_thread::yield();
            std::lock_guard g(seen->mutex);
            seen->numbers.push_back(std::stoi(e.message().getData("data").value_or("-1")));
        }
        seen->inside.fetch_sub(1);
        poke();
    });
    conn->resume();
    conn->sendMessage(command("start"));
    ASSERT_TRUE(pump([&] { return seen->size() == kPushes; }));
    EXPECT_EQ(conn->pendingReplyCount(), 0u);
    conn->cancel();
    std::lock_guard g(seen->mutex);
    // Comparing position with number checks three things at once: a lost, doubled or swapped push
    // would each put some number at the wrong index.
    for (int i = 0; i < kPushes; ++i) ASSERT_EQ(seen->numbers[static_cast<size_t>(i)], i);
    EXPECT_EQ(seen->overlaps.load(), 0);
    EXPECT_EQ(seen->elsewhere.load(), 0);
    EXPECT_EQ(server->peer(0)->pendingReplyCount(), 0u);
}

TEST_F(xpcConnectionTest, RepliesInTheOppositeOrderReachTheirOwnHandlers) {
    const fs::path p = path("helper.sock");
    auto held = std::make_shared<std::vector<Message>>();  // touched on the peer's serial queue only
    auto server = startServer(p, [held](const Event& e) {
        if (!e.isMessage()) return;
        // The messages are kept past the handler's return and answered later, so a request need
        // not be answered inside the call that delivered it.
        held->push_back(e.message());
        if (held->size() < 2) return;
        // Nothing is answered until both requests are there. Then the walk goes backwards, so B is
        // answered before A, and replies matched by order of arrival instead of by request would
        // end up swapped.
        for (auto it = held->rbegin(); it != held->rend(); ++it) {
            auto reply = it->createReply();
            ASSERT_TRUE(reply);
            reply->setString("n", it->getString("n").value_or(""));
            it->remoteConnection()->sendMessage(std::move(*reply));
        }
    });
    auto events = std::make_shared<Recorder>();
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    auto conn = client(p, events);
    Message ma = command("x");
    ma.setString("n", "A");
    Message mb = command("x");
    mb.setString("n", "B");
    auto labels = std::make_shared<std::vector<std::string>>();
    auto labelMutex = std::make_shared<std::mutex>();
    // Makes a reply handler that notes the queue it runs on before it records the event. In that
    // order, both labels are present once the recorders have reached their counts.
    auto onQueue = [labels, labelMutex](const RecorderPtr& r) {
        return [r, labels, labelMutex](const Event& e) {
            {
                std::lock_guard g(*labelMutex);
                labels->push_back(dispatch::currentQueueLabel());
            }
            r->record(e);
        };
    };
    // The queue named with the request decides where its reply handler runs. The connection's own
    // target is the main queue, so the labels checked below could not come from it by accident.
    conn->sendMessageWithReply(ma, dispatch::concurrentQueue("xpc-test.replies"), onQueue(a));
    conn->sendMessageWithReply(mb, dispatch::concurrentQueue("xpc-test.replies"), onQueue(b));
    ASSERT_TRUE(pump([&] { return a->total() == 1 && b->total() == 1; }));
    {
        std::lock_guard g(*labelMutex);
        EXPECT_EQ(*labels, (std::vector<std::string>{"xpc-test.replies", "xpc-test.replies"}));
    }
    EXPECT_EQ(a->allMessages().at(0).getString("n"), "A");
    EXPECT_EQ(b->allMessages().at(0).getString("n"), "B");
    // A reply does not itself expect an answer, so there is nothing to create from it.
    EXPECT_FALSE(a->allMessages().at(0).createReply());
    EXPECT_EQ(events->total(), 0u);
    server->stop();
}

// ---- synchronous replies ----

TEST_F(xpcConnectionTest, SyncRepliesReachTheirOwnWaitersAmongOtherRequests) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    const fs::path p = path("helper.sock");
    auto server = startServer(p, answerOk);
    auto events = std::make_shared<Recorder>();
    // The target must not be the main queue here, because the main thread blocks below in sync()
    // and join() and could not run handlers meanwhile.
    auto target = dispatch::serialQueue("xpc-test.target");
    auto conn = client(p, events, target);
    // The listener's events run on the main queue: the peer is there before this thread blocks below.
    auto first = std::make_shared<Recorder>();
    conn->sendMessageWithReply(command("first"), nullptr, recordInto(first));
    ASSERT_TRUE(pump([&] { return first->total() == 1; }));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it. The rest is taken by reference,
        // which holds since the threads are joined before those variables go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string name = fmt::format("sync-{}-{}", t, i);
                Event e = conn->sendMessageWithReplySync(command(name));
                // Each name is used once, such as "sync-2-17", so a reply handed to the wrong
                // waiter always shows as a differing echo. Failures are counted in an atomic and
                // checked after the join.
                if (!e.isMessage() || e.message().getString("echo") != name) ++wrong;
            }
        });
    }
    // Callback requests on the same connection meanwhile.
    auto replies = std::make_shared<Recorder>();
    for (int i = 0; i < kPerThread; ++i) conn->sendMessageWithReply(command("async"), nullptr, recordInto(replies));
    // And a wait on the connection's own target queue: its reply does not need that queue.
    std::optional<Event> fromTarget;
    // This blocks the target queue for the length of the wait. If replies to synchronous requests
    // were passed through that queue, the wait would hold up its own answer and run out after
    // kWait.
    target->sync([&] { fromTarget = conn->sendMessageWithReplySync(command("from-target"), kWait); });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(pump([&] { return replies->total() == kPerThread; }));

    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(fromTarget.has_value());
    ASSERT_TRUE(fromTarget->isMessage());
    EXPECT_EQ(fromTarget->message().getString("echo"), "from-target");
    EXPECT_EQ(replies->count(Kind::Message), static_cast<size_t>(kPerThread));
    EXPECT_EQ(conn->pendingReplyCount(), 0u);
    EXPECT_EQ(events->total(), 0u);
}

TEST_F(xpcConnectionTest, SyncWaitEndsWithTheConnection) {
    struct Case {
        const char* name;
        Kind expected;
        // Ends the connection while the other thread waits (the server holds every request).
        std::function<void(const ConnectionPtr& conn, Server& server)> end;
    };
    const std::vector<Case> cases = {
        {"cancelled from another thread", Kind::Invalid, [](const ConnectionPtr& conn, Server&) { conn->cancel(); }},
        {"server gone", Kind::Interrupted, [](const ConnectionPtr&, Server& server) { server.stop(); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = path("s" + std::to_string(n++) + ".sock");
        auto server = startServer(p);  // never answers
        auto events = std::make_shared<Recorder>();
        auto conn = client(p, events, dispatch::serialQueue("xpc-test.target"));
        std::optional<Event> result;
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            // `result` is written before `returned` is set and read by the test only after the
            // join, so it needs no lock of its own.
            result = conn->sendMessageWithReplySync(command("held"));
            returned = true;
            poke();
        });
        // Seeing the request at the server shows that the wait has begun. Ending the connection
        // sooner would test a failed send, not an interrupted wait.
        ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Message) == 1; }));
        EXPECT_FALSE(returned.load());
        c.end(conn, *server);
        // Pumping until the flag is set puts a bound on the wait. A bare join() would hang for
        // good if the wait did not end.
        ASSERT_TRUE(pump([&] { return returned.load(); }));
        waiter.join();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->kind(), c.expected);
        EXPECT_EQ(conn->pendingReplyCount(), 0u);
        // The end shows up twice, as the result of the wait and as one event on the connection's
        // own handler, and both must be of the same kind.
        ASSERT_TRUE(pump([&] { return events->total() == 1; }));
        EXPECT_EQ(events->allKinds(), std::vector<Kind>{c.expected});
    }

    // With nothing to connect to, the wait ends at once with Invalid.
    auto events = std::make_shared<Recorder>();
    auto dead = client(path("nothing.sock"), events);
    EXPECT_EQ(dead->sendMessageWithReplySync(command("x")).kind(), Kind::Invalid);
    auto timed = dead->sendMessageWithReplySync(command("x"), kWait);
    // With a time limit an empty result stands for the time-out alone. A connection that has ended
    // gives an event, so the caller can tell the two apart.
    ASSERT_TRUE(timed.has_value());
    EXPECT_EQ(timed->kind(), Kind::Invalid);
}

TEST_F(xpcConnectionTest, SyncWaitThatTimesOutLeavesItsLateReplyUnseenAndUnlogged) {
    XpcLogLines log;
    const fs::path p = path("helper.sock");
    const int raw = keepFd(rawListen(p));
    auto events = std::make_shared<Recorder>();
    auto conn = client(p, events);
    // Nobody has accepted yet, but the listener's backlog lets the connection form. The request is
    // sent, no answer comes, and the wait runs out after 50 ms.
    EXPECT_FALSE(conn->sendMessageWithReplySync(command("slow"), 0.05).has_value());
    // No handler was given for a late answer, so the request is forgotten at the time-out. With
    // such a handler it stays pending, as the late-handler test checks.
    EXPECT_EQ(conn->pendingReplyCount(), 0u);

    const int accepted = keepFd(rawAccept(raw));
    // The request that timed out is still in the socket and is read only now, which makes the
    // answer that follows certainly late.
    auto slow = readFrame(accepted);
    ASSERT_TRUE(slow);
    Message answer;
    answer.setString("reply", "late");
    writeAll(accepted, frameFor(wire::Kind::Reply, 1, slow->id, answer));
    // The next wait gets its own reply, not the late one.
    std::optional<Event> next;
    // The wait needs its own thread because this one has to play the far end and answer it.
    std::thread waiter([&] { next = conn->sendMessageWithReplySync(command("next"), kWait); });
    auto request = readFrame(accepted);
    ASSERT_TRUE(request);
    // The ids must differ: if the number were used again, the late answer already on the wire
    // would be taken as the answer to this request.
    EXPECT_NE(request->id, slow->id);
    answer.setString("reply", "on time");
    writeAll(accepted, frameFor(wire::Kind::Reply, 2, request->id, answer));
    waiter.join();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->isMessage());
    EXPECT_EQ(next->message().getString("reply"), "on time");
    EXPECT_EQ(events->total(), 0u);
    // The layer stays silent about an answer to a request it gave up on itself. An answer that
    // names an unknown request does get logged, as a later test shows.
    EXPECT_TRUE(log.lines().empty()) << log.first();
}

// What a late handler saw: each end with the queue it ran on.
struct LateRecord {
    mutable std::mutex mutex;
    std::vector<Kind> kinds;
    std::vector<std::string> replies;  // the "reply" of messages
    std::vector<std::string> queues;

    // The handler holds a bare `this`, so the record must outlive the request it was given for.
    // The tests keep it until the expected end has come and the queues have been flushed.
    ReplyHandler handler() {
        return [this](const Event& e) {
            {
                std::lock_guard g(mutex);
                kinds.push_back(e.kind());
                if (e.isMessage()) replies.push_back(e.message().getString("reply").value_or(""));
                queues.push_back(dispatch::currentQueueLabel());
            }
            poke();
        };
    }
    size_t total() const {
        std::lock_guard g(mutex);
        return kinds.size();
    }
};

TEST_F(xpcConnectionTest, SyncWaitWithALateHandlerDeliversEachEndExactlyOnce) {
    // The far end is a raw socket the test drives. `during` acts while a thread waits (the wait then
    // ends with what it did); `after` acts once a short wait has given up (the handler gets it).
    struct Peer {
        // Held apart from the test's own reference, so that the "owner lets go" case can drop it.
        ConnectionPtr conn;
        int fd;
        wire::Envelope request;
    };
    // The frame's own id is 1, while `re` carries the id of the request. It is `re` that finds the
    // waiting request.
    auto reply = [](const Peer& p, const std::string& text) {
        Message m;
        m.setString("reply", text);
        writeAll(p.fd, frameFor(wire::Kind::Reply, 1, p.request.id, m));
    };
    struct Case {
        const char* name;
        // A case sets either `during` or `after`, never both, and this one decides the branch
        // taken. When it is set, the waiter gets the end; when it is null, the late handler does.
        std::function<void(Peer&)> during;  // null: the wait times out
        std::function<void(Peer&)> after;
        Kind expected;
        std::string expectedReply;  // of a message
        bool ownLateQueue = false;  // the handler's queue given, else the target queue
    };
    const std::vector<Case> cases = {
        {"reply in time", [&](Peer& p) { reply(p, "on time"); }, nullptr, Kind::Message, "on time"},
        {"far end gone during the wait", [](Peer& p) { ::shutdown(p.fd, SHUT_RDWR); }, nullptr, Kind::Interrupted, ""},
        {"cancelled from another thread during the wait", [](Peer& p) { p.conn->cancel(); }, nullptr, Kind::Invalid,
         ""},
        {"reply after the time-out", nullptr, [&](Peer& p) { reply(p, "late"); }, Kind::Message, "late"},
        {"reply after the time-out, own queue", nullptr, [&](Peer& p) { reply(p, "late"); }, Kind::Message, "late",
         true},
        {"far end gone after the time-out", nullptr, [](Peer& p) { ::shutdown(p.fd, SHUT_RDWR); }, Kind::Interrupted,
         ""},
        {"cancelled after the time-out", nullptr, [](Peer& p) { p.conn->cancel(); }, Kind::Invalid, ""},
        {"owner lets go after the time-out", nullptr, [](Peer& p) { p.conn.reset(); }, Kind::Invalid, ""},
    };
    XpcLogLines log;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = path("late" + std::to_string(n++) + ".sock");
        const int raw = keepFd(rawListen(p));
        auto target = dispatch::serialQueue("xpc-test.target");
        auto lateQueue = dispatch::serialQueue("xpc-test.late");
        auto events = std::make_shared<Recorder>();
        // Created directly and not through client(), whose keep() would store another reference
        // until TearDown. The "owner lets go" case could then never drop the last one.
        Peer peer{Connection::createWithSocketPath(p, target, 0), -1, {}};
        peer.conn->setEventHandler(recordInto(events));
        ConnectionPtr conn = peer.conn;  // the case may drop the peer's reference
        auto late = std::make_shared<LateRecord>();
        std::optional<Event> result;
        auto waitFor = [&](double seconds) {
            result = conn->sendMessageWithReplySync(command("held"), seconds, c.ownLateQueue ? lateQueue : nullptr,
                                                    late->handler());
        };
        if (c.during) {
            std::thread waiter([&] { waitFor(kWait); });
            peer.fd = keepFd(rawAccept(raw));
            auto request = readFrame(peer.fd);
            ASSERT_TRUE(request);
            peer.request = *request;
            c.during(peer);
            waiter.join();
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->kind(), c.expected);
            if (c.expected == Kind::Message) {
                EXPECT_EQ(result->message().getString("reply"), c.expectedReply);
            }
        } else {
            // Nobody accepts or answers yet, so these 20 ms always run out. Accepting only
            // afterwards keeps `after` from acting during the wait.
            waitFor(0.02);
            EXPECT_FALSE(result.has_value());
            EXPECT_EQ(conn->pendingReplyCount(), 1u);  // the request stays pending for its handler
            peer.fd = keepFd(rawAccept(raw));
            auto request = readFrame(peer.fd);
            ASSERT_TRUE(request);
            peer.request = *request;
            c.after(peer);
            // Drops the test's own reference after the case has acted. Where the case also dropped
            // the peer's, this lets go of the last one, and the pending request must then end with
            // Invalid.
            conn.reset();
            ASSERT_TRUE(pump([&] { return late->total() == 1; }));
            // This guard ends with the branch, and it has to: total() below takes the same mutex,
            // which cannot be locked twice by one thread.
            std::lock_guard g(late->mutex);
            EXPECT_EQ(late->kinds, std::vector<Kind>{c.expected});
            if (c.expected == Kind::Message) {
                EXPECT_EQ(late->replies, std::vector<std::string>{c.expectedReply});
            }
            EXPECT_EQ(late->queues, std::vector<std::string>{c.ownLateQueue ? "xpc-test.late" : "xpc-test.target"});
        }
        // Nothing more comes: the handler ran at most once, and only for a wait that gave up.
        target->sync([] {});
        lateQueue->sync([] {});
        EXPECT_EQ(late->total(), c.during ? 0u : 1u);
        // Null in the case where the owner let go; there is then no connection left to ask.
        if (peer.conn) {
            EXPECT_EQ(peer.conn->pendingReplyCount(), 0u);
            peer.conn->cancel();
        }
    }
    EXPECT_TRUE(log.lines().empty()) << log.first();
}

TEST_F(xpcConnectionTest, SyncWaitRacingItsEndDeliversItExactlyOnce) {
    // The end comes around the moment the wait gives up; either the waiter or the handler gets it, never
    // both and never neither.
    constexpr int kRounds = 120;
    // The end is sent 1 to 3 ms after the request was read, around this 2 ms limit, so over 120
    // rounds it may fall on either side of the time-out.
    constexpr double kTimeout = 0.002;
    enum class End { Reply, FarEndGone, Cancel };
    struct Case {
        const char* name;
        End end;
        Kind expected;
    };
    const std::vector<Case> cases = {
        {"reply", End::Reply, Kind::Message},
        {"far end gone", End::FarEndGone, Kind::Interrupted},
        {"cancelled from another thread", End::Cancel, Kind::Invalid},
    };
    // The fixed seed repeats the same delays on each run. Which side wins a round still depends on
    // thread timing, so the checks hold for both outcomes.
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> jitterUs(1000, 3000);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = path("race" + std::to_string(n++) + ".sock");
        const int raw = keepFd(rawListen(p));
        auto target = dispatch::serialQueue("xpc-test.target");
        auto events = std::make_shared<Recorder>();
        ConnectionPtr conn;
        int fd = -1;
        auto late = std::make_shared<LateRecord>();
        std::atomic<int> returned{0};
        std::mutex wrongMutex;
        std::vector<std::string> wrong;
        for (int round = 0; round < kRounds; ++round) {
            // A cancelled connection is done with: each round of that case has its own.
            if (!conn || c.end == End::Cancel) {
                if (conn) conn->cancel();
                conn = client(p, events, target);
            }
            const std::string name = fmt::format("r{}", round);
            // Every finished round adds one to this sum, through the waiter or through the late
            // handler. After the round it must be exactly `before` + 1, so both getting the end,
            // or neither, would show.
            const size_t before = late->total() + static_cast<size_t>(returned.load());
            std::thread waiter([&, name] {
                std::optional<Event> e = conn->sendMessageWithReplySync(command(name), kTimeout, nullptr, late->handler());
                // The wait gave up, so the end belongs to the late handler, which counts it in the
                // record.
                if (!e) return;
                ++returned;
                std::string got = e->isMessage() ? e->message().getString("reply").value_or("") : "";
                // For replies the text must name this very round. Otherwise a late answer from
                // round 5 given to the waiter of round 6 would still look like a proper message.
                if (e->kind() != c.expected || (c.end == End::Reply && got != name)) {
                    std::lock_guard g(wrongMutex);
                    wrong.push_back(name + " returned " + e->description() + got);
                }
                poke();
            });
            // A new socket after each far-end drop and each new connection.
            if (fd < 0 || c.end != End::Reply) fd = rawAccept(raw);
            auto request = readFrame(fd);
            ASSERT_TRUE(request) << name;
            std::this_thread::sleep_for(std::chrono::microseconds(jitterUs(random)));
            switch (c.end) {
                case End::Reply: {
                    Message m;
                    m.setString("reply", name);
                    writeAll(fd, frameFor(wire::Kind::Reply, 1, request->id, m));
                    break;
                }
                case End::FarEndGone:
                    ::close(fd);
                    // Marks the number as closed, so that a later step cannot mistake it for a
                    // live socket after it has been given out again.
                    fd = -1;
                    break;
                case End::Cancel:
                    conn->cancel();
                    ::close(fd);
                    fd = -1;
                    break;
            }
            waiter.join();
            // The round has to be settled before the next one starts, or its late end would be
            // counted there.
            ASSERT_TRUE(pump([&] { return late->total() + static_cast<size_t>(returned.load()) == before + 1; }))
                << name;
        }
        // A last round trip in time: everything the far end wrote before has been read.
        if (c.end == End::Reply) {
            // Frames on one socket are read in order, so once this answer is in, any earlier one
            // has been dealt with too. It is left out of `returned`, which keeps the sum below at
            // kRounds.
            std::thread waiter([&] {
                auto e = conn->sendMessageWithReplySync(command("last"), kWait, nullptr, late->handler());
                if (!e || !e->isMessage()) ADD_FAILURE() << "the last wait failed";
            });
            auto request = readFrame(fd);
            ASSERT_TRUE(request);
            Message m;
            m.setString("reply", "last");
            writeAll(fd, frameFor(wire::Kind::Reply, 1, request->id, m));
            waiter.join();
            ::close(fd);
        }
        target->sync([] {});
        {
            std::lock_guard g(late->mutex);
            EXPECT_EQ(late->kinds.size() + static_cast<size_t>(returned.load()), static_cast<size_t>(kRounds));
            for (Kind k : late->kinds) EXPECT_EQ(k, c.expected);
            if (c.end == End::Reply) {
                // A reply handled twice would appear twice in the list but once in the set, so
                // unequal sizes show a duplicate.
                std::set<std::string> seen(late->replies.begin(), late->replies.end());
                EXPECT_EQ(seen.size(), late->replies.size());
            }
        }
        std::lock_guard g(wrongMutex);
        EXPECT_TRUE(wrong.empty()) << wrong.front();
        if (c.end == End::Reply) {
            EXPECT_EQ(conn->pendingReplyCount(), 0u);
        }
        // Notes how many of the 120 rounds the waiter won, so a run that never hit the race can be
        // told from one that did. `n` was already raised, so the first case is stored as
        // returned_1.
        RecordProperty(fmt::format("returned_{}", n), returned.load());
    }
}

TEST_F(xpcConnectionTest, ClientThatStopsReadingIsCutOffAtTheCap) {
    const fs::path p = path("helper.sock");
    auto server = startServer(p);
    // Connected but not read until the very end, so what the peer sends first fills the kernel's
    // buffer and then stays in the connection's own queue.
    const int raw = keepFd(rawConnect(p));
    ASSERT_TRUE(pump([&] { return server->peerCount() == 1; }));
    ConnectionPtr peer = server->peer(0);

    const std::string mib(1024 * 1024, 'x');
    auto push = [&] {
        Message m = command("openvpn-line");
        m.setData("data", mib);
        peer->sendMessage(std::move(m));  // returns at once: nothing is read at the other end
    };
    // Seven pushes make 7 MiB. More than 5 MiB of that must still be queued, the rest being what
    // the kernel took, and the peer must still be open.
    for (int i = 0; i < 7; ++i) push();
    EXPECT_FALSE(peer->isCancelled());
    EXPECT_GT(peer->queuedOutgoingBytes(), 5u * 1024 * 1024);
    // Now 16 MiB have been offered in all, and the cap is crossed on the way. The checks follow
    // without a pump, so the cut-off has to happen inside sendMessage itself, and it must also
    // empty the queue.
    for (int i = 0; i < 9; ++i) push();
    EXPECT_TRUE(peer->isCancelled());
    EXPECT_EQ(peer->queuedOutgoingBytes(), 0u);
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Invalid) == 1; }));
    dispatch::drainMain();
    EXPECT_EQ(server->peerEvents->allKinds(), std::vector<Kind>{Kind::Invalid});
    // The reader finds the end of the stream behind what reached its buffer.
    EXPECT_TRUE(waitEof(raw));
}

// ---- peers of a listener ----

TEST_F(xpcConnectionTest, ProtocolErrorsInvalidateThePeerWithNothingOfTheFrameDelivered) {
    const std::string good = frameFor(wire::Kind::Push, 1, std::nullopt, command("good"));
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;
        size_t delivered;
    };
    std::string garbage = good;
    // Byte 4 is the first one after the length header. The length stays right, so the frame is
    // read whole and fails only when it is decoded.
    garbage[4] = static_cast<char>(0xbf);  // an indefinite-length map
    // The strings with zero bytes are built with an explicit length, since a plain literal would
    // end at the first zero. The header 01 00 00 01 announces 16777217 bytes, one more than 16
    // MiB.
    const std::vector<Case> cases = {
        {"zero length", std::string(4, '\0'), false, 0},
        {"length over 16 MiB", std::string("\x01\x00\x00\x01", 4), false, 0},
        {"undecodable payload", garbage, false, 0},
        {"frame cut off by the end of the stream", good.substr(0, good.size() - 1), true, 0},
        {"good frame, then a bad one in the same write", good + std::string(4, '\0'), false, 1},
        {"\"rep\" without \"re\"", replyWithoutRe(), false, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = startServer(path("p" + std::to_string(n++) + ".sock"));
        const int raw = keepFd(rawConnect(server->listener->socketPath()));
        writeAll(raw, c.bytes);
        // Closes just the sending half. The server sees the stream end inside a frame, while the
        // test can still read from the socket and see it being closed.
        if (c.closeAfter) ::shutdown(raw, SHUT_WR);
        ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Invalid) == 1; }));
        dispatch::drainMain();
        // Messages that came whole before the fault are still delivered: with `delivered` at 1 the
        // expected sequence is Message, Invalid. With 0 it is Invalid alone.
        std::vector<Kind> expected(c.delivered, Kind::Message);
        expected.push_back(Kind::Invalid);
        EXPECT_EQ(server->peerEvents->allKinds(), expected);
        EXPECT_TRUE(waitEof(raw));
    }
}

// ---- what a listener allows its peers ----

TEST_F(xpcConnectionTest, RefusedPeersAreClosedOnTheIoThreadWithoutAnEvent) {
    // Atomic because the policy is asked on another thread than the test's.
    std::atomic<int> asked{0};
    ListenerPolicy limits;
    limits.admit = [&](const PeerCredentials& peer) {
        ++asked;
        // Only the socket's identity is known here: no executable was read.
        EXPECT_EQ(peer.uid, ::getuid());
        EXPECT_FALSE(peer.executable);
        return false;
    };
    auto server = startServer(path("refuse.sock"), {}, true, limits);
    std::vector<int> raws;
    for (int i = 0; i < 20; ++i) raws.push_back(keepFd(rawConnect(server->listener->socketPath())));
    // The main queue is not pumped while this waits, so each refusal has to be complete without
    // it.
    for (int raw : raws) EXPECT_TRUE(waitEof(raw));
    EXPECT_EQ(asked.load(), 20);
    dispatch::drainMain();
    // A refused connection leaves no trace for the owner: no NewConnection, no error and no place
    // taken in the count of open peers.
    EXPECT_EQ(server->listenerEvents->total(), 0u);
    EXPECT_EQ(server->listener->openPeerCount(), 0u);
}

TEST_F(xpcConnectionTest, PeerLimitsCloseWhatIsOverThemAtOnce) {
    struct Case {
        const char* name;
        size_t maxPending;
        size_t maxPerUid;
        bool resumePeers;
        size_t accepted;  // of 5 connections
    };
    // With five connections from one user, the first case admits 3 by the limit per user. The
    // second admits 2, because its peers are never resumed and so keep counting as pending. The
    // other limit in each case is too high to matter.
    const std::vector<Case> cases = {
        {"per uid", 64, 3, true, 3},
        {"not yet resumed by the owner", 2, 16, false, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the callback, which may still run when this round of the loop is over.
        auto overs = std::make_shared<std::atomic<int>>(0);
        ListenerPolicy limits;
        limits.maxPending = c.maxPending;
        limits.maxPerUid = c.maxPerUid;
        limits.overLimit = [overs](const PeerCredentials&, std::string_view) { ++*overs; };
        auto server = startServer(path("limit" + std::to_string(n++) + ".sock"), {}, c.resumePeers, limits);
        std::vector<int> raws;
        for (int i = 0; i < 5; ++i) {
            raws.push_back(keepFd(rawConnect(server->listener->socketPath())));
            // One at a time, so which connections are over the limit is known.
            if (i < static_cast<int>(c.accepted)) {
                // Waiting for each peer before the next connect fixes the order: connections 0 up
                // to `accepted` - 1 get in, and the ones after them find the limit reached.
                ASSERT_TRUE(pump([&] { return server->peerCount() == static_cast<size_t>(i) + 1; }));
            } else {
                EXPECT_TRUE(waitEof(raws.back()));
            }
        }
        // The I/O thread closes first and reports after: wait for the last report.
        EXPECT_TRUE(pump([&] { return overs->load() == static_cast<int>(5 - c.accepted); })) << overs->load();
        EXPECT_EQ(server->listener->openPeerCount(), c.accepted);
        // A peer counts as pending until its owner resumes it, so this is 0 where the server
        // resumes at once and equals the accepted number where it does not.
        EXPECT_EQ(server->listener->pendingPeerCount(), c.resumePeers ? 0u : c.accepted);
        // A peer that goes frees its place.
        server->peer(0)->cancel();
        // Checked without a pump: the place is free as soon as cancel() has returned, so the
        // connection made next must be let in.
        EXPECT_EQ(server->listener->openPeerCount(), c.accepted - 1);
        const int again = keepFd(rawConnect(server->listener->socketPath()));
        // The server's own list does not shrink when a peer is cancelled, so the newcomer brings
        // the size to `accepted` + 1 and sits at index `accepted`.
        ASSERT_TRUE(pump([&] { return server->peerCount() == c.accepted + 1; }));
        writeAll(again, frameFor(wire::Kind::Push, 1, std::nullopt, command("hello")));
        if (!c.resumePeers) server->peer(c.accepted)->resume();
        ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Message) == 1; }));
    }
}

TEST_F(xpcConnectionTest, PeerWithTooManyUnansweredRequestsIsNotReadFurther) {
    // The handler may still run on the connection's queue after the test body returns: it owns what it holds.
    struct Held {
        std::mutex mutex;
        std::vector<Message> messages;
    };
    auto store = std::make_shared<Held>();
    std::mutex& mutex = store->mutex;
    std::vector<Message>& held = store->messages;
    ListenerPolicy limits;
    limits.maxUnansweredRequests = 3;
    auto server = startServer(
        path("busy.sock"),
        [store](const Event& e) {
            if (!e.isMessage()) return;
            std::lock_guard g(store->mutex);
            store->messages.push_back(e.message());
        },
        true, limits);
    const int raw = keepFd(rawConnect(server->listener->socketPath()));
    std::string frames;
    // Five requests and one push go out in a single write. Their order on the wire is fixed, and
    // whatever is not delivered is being held back by the server, not by this side.
    for (uint64_t id = 1; id <= 5; ++id) frames += frameFor(wire::Kind::Request, id, std::nullopt, command("r"));
    // A push does not count: it expects no answer.
    frames += frameFor(wire::Kind::Push, 6, std::nullopt, command("p"));
    writeAll(raw, frames);
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Message) == 3; }));
    // Nothing more arrives while three wait for their answer (checked again after the answer below).
    dispatch::drainMain();
    EXPECT_EQ(server->peerEvents->count(Kind::Message), 3u);

    auto answer = [&](size_t i) {
        Message m;
        {
            std::lock_guard g(mutex);
            // Copies the message out so that the reply is sent without the lock. The reply may let
            // the next request in, and that request's handler needs this same mutex.
            m = held.at(i);
        }
        auto reply = m.createReply();
        ASSERT_TRUE(reply);
        reply->setString("reply", "ok");
        m.remoteConnection()->sendMessage(std::move(*reply));
    };
    // Requests 1 to 3 are open. One answer brings the count to two, so request 4 is read and the
    // count is three again; the second answer lets in request 5 the same way. The third brings it
    // down to two once more, and the push waiting behind them gets through.
    answer(0);
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Message) == 4; }));
    ASSERT_TRUE(readFrame(raw));
    answer(1);
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Message) == 5; }));
    answer(2);
    // The push behind the fifth request.
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Message) == 6; }));
    EXPECT_EQ(server->peerEvents->count(Kind::Invalid), 0u);
}

TEST_F(xpcConnectionTest, IncompleteFrameHeldTooLongClosesThePeer) {
    ListenerPolicy limits;
    // Short enough for a test, yet the complete frame sent first must still be delivered within
    // it.
    limits.partialFrameTimeout = 0.3;
    auto server = startServer(path("slow.sock"), {}, true, limits);
    const int raw = keepFd(rawConnect(server->listener->socketPath()));
    const std::string frame = frameFor(wire::Kind::Push, 1, std::nullopt, command("slow"));
    // Complete frames keep the peer open; the half frame after them ends it.
    writeAll(raw, frame + frame.substr(0, 6));
    // The second copy stops after six bytes: the four of the length and two of the payload. This
    // side stays open and sends nothing more, so it is the time limit that must end the peer.
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Invalid) == 1; }));
    EXPECT_EQ(server->peerEvents->count(Kind::Message), 1u);
    EXPECT_TRUE(waitEof(raw));
}

TEST_F(xpcConnectionTest, ProtocolErrorFromTheServerMakesTheClientInvalid) {
    const fs::path p = path("helper.sock");
    const int raw = keepFd(rawListen(p));
    auto events = std::make_shared<Recorder>();
    auto replies = std::make_shared<Recorder>();
    auto conn = client(p, events);
    conn->sendMessageWithReply(command("get-version"), dispatch::mainQueue(), recordInto(replies));
    const int accepted = keepFd(rawAccept(raw));
    ASSERT_TRUE(readFrame(accepted));
    writeAll(accepted, std::string("\x00\x00\x00\x01\xf9", 5));  // a one-byte payload: not a map
    // Broken data is final, unlike a far end that merely went away: both the pending request and
    // the connection get Invalid, not Interrupted, and the connection does not come back.
    ASSERT_TRUE(pump([&] { return replies->total() == 1 && events->total() == 1; }));
    EXPECT_EQ(replies->allKinds(), std::vector<Kind>{Kind::Invalid});
    EXPECT_EQ(events->allKinds(), std::vector<Kind>{Kind::Invalid});
    EXPECT_TRUE(waitEof(accepted));
    EXPECT_TRUE(conn->isCancelled());
}

TEST_F(xpcConnectionTest, ReplyNamingNoPendingRequestIsLoggedAndDropped) {
    XpcLogLines log;
    const fs::path p = path("helper.sock");
    const int raw = keepFd(rawListen(p));
    auto events = std::make_shared<Recorder>();
    auto replies = std::make_shared<Recorder>();
    auto conn = client(p, events);
    conn->sendMessageWithReply(command("get-version"), dispatch::mainQueue(), recordInto(replies));
    const int accepted = keepFd(rawAccept(raw));
    auto request = readFrame(accepted);
    ASSERT_TRUE(request);
    Message answer;
    answer.setData("reply", "{}");
    // Three answers in one write: one for request 99, which was never sent, one for the real
    // request, and a second one for that same request. Only the middle one may reach the handler.
    writeAll(accepted, frameFor(wire::Kind::Reply, 1, 99, answer) +
                           frameFor(wire::Kind::Reply, 2, request->id, answer) +
                           frameFor(wire::Kind::Reply, 3, request->id, answer));
    ASSERT_TRUE(pump([&] { return replies->total() == 1; }));
    // A push after the unmatched replies shows the connection still works and they were dropped.
    writeAll(accepted, frameFor(wire::Kind::Push, 4, std::nullopt, command("after")));
    ASSERT_TRUE(pump([&] { return events->total() == 1; }));
    // Taken after the push has arrived. It was sent behind the three answers on the same socket,
    // so they have been handled by now and their lines are complete.
    const auto lines = log.lines();
    EXPECT_EQ(replies->allKinds(), std::vector<Kind>{Kind::Message});
    EXPECT_EQ(replies->allMessages().at(0).getData("reply"), "{}");
    EXPECT_EQ(events->allKinds(), std::vector<Kind>{Kind::Message});
    EXPECT_EQ(events->allMessages().at(0).getString("command"), "after");
    ASSERT_EQ(lines.size(), 2u);  // re 99, then the second answer to the same request
    for (const auto& [level, text] : lines) EXPECT_EQ(level, 1);
    EXPECT_NE(lines[0].second.find("99"), std::string::npos);
}

TEST_F(xpcConnectionTest, PeerIsNotReadUntilResumed) {
    const fs::path p = path("helper.sock");
    auto server = startServer(p, {}, /*resumePeers=*/false);
    const int raw = keepFd(rawConnect(p));
    // Written before the server has accepted. The bytes wait in the socket, so the peer has
    // something to read from the start, and reading too early would show.
    writeAll(raw, frameFor(wire::Kind::Push, 1, std::nullopt, command("hello")));
    ASSERT_TRUE(pump([&] { return server->peerCount() == 1; }));
    // Another connection's full round trip passes through the I/O thread meanwhile.
    auto other = startServer(path("other.sock"), answerOk);
    auto replies = std::make_shared<Recorder>();
    // The returned connection is not stored here, but client() has put it in the fixture's list,
    // which keeps it alive until the reply comes.
    client(path("other.sock"), std::make_shared<Recorder>())
        ->sendMessageWithReply(command("ping"), dispatch::mainQueue(), recordInto(replies));
    ASSERT_TRUE(pump([&] { return replies->total() == 1; }));

    int unread = 0;
    // Asks on the sending side how much the receiver has not yet taken. For Unix sockets the
    // figure includes bookkeeping overhead, so it is only compared with zero.
    ASSERT_EQ(::ioctl(raw, SIOCOUTQ, &unread), 0);
    EXPECT_GT(unread, 0);
    EXPECT_EQ(server->peerEvents->total(), 0u);

    server->peer(0)->resume();
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Message) == 1; }));
    EXPECT_EQ(server->peerEvents->allMessages().at(0).getString("command"), "hello");
    ASSERT_EQ(::ioctl(raw, SIOCOUTQ, &unread), 0);
    EXPECT_EQ(unread, 0);

    // A peer cancelled before it was resumed is closed unread.
    auto refusing = startServer(path("refusing.sock"), {}, false);
    const int raw2 = keepFd(rawConnect(path("refusing.sock")));
    writeAll(raw2, frameFor(wire::Kind::Push, 1, std::nullopt, command("hello")));
    ASSERT_TRUE(pump([&] { return refusing->peerCount() == 1; }));
    refusing->peer(0)->cancel();
    EXPECT_TRUE(waitEof(raw2));
    // Even a peer that was never resumed reports its end to its handler, and the waiting "hello"
    // is not delivered along with it.
    ASSERT_TRUE(pump([&] { return refusing->peerEvents->total() == 1; }));
    EXPECT_EQ(refusing->peerEvents->allKinds(), std::vector<Kind>{Kind::Invalid});
}

TEST_F(xpcConnectionTest, PeerEndOfStreamIsInvalidAndRequestsGetRepliesOnTheirConnection) {
    const fs::path p = path("helper.sock");
    auto server = startServer(p, answerOk);
    auto events = std::make_shared<Recorder>();
    auto replies = std::make_shared<Recorder>();
    auto conn = client(p, events);
    for (int i = 0; i < 3; ++i) {
        conn->sendMessageWithReply(command("c" + std::to_string(i)), dispatch::mainQueue(), recordInto(replies));
    }
    ASSERT_TRUE(pump([&] { return replies->total() == 3; }));
    auto got = replies->allMessages();
    std::set<std::string> echoes;
    for (const auto& m : got) echoes.insert(m.getString("echo").value_or(""));
    // Compared as a set, since the test makes no claim about the order of the three replies.
    EXPECT_EQ(echoes, (std::set<std::string>{"c0", "c1", "c2"}));
    ASSERT_EQ(server->peerEvents->count(Kind::Message), 3u);
    // The message names the very connection object that the listener handed out, so an answer sent
    // through it goes back to the client that asked.
    EXPECT_EQ(server->peerEvents->allMessages().at(0).remoteConnection(), server->peer(0));

    conn->cancel();
    ASSERT_TRUE(pump([&] { return server->peerEvents->count(Kind::Invalid) == 1; }));
    dispatch::drainMain();
    // Three requests and a single Invalid make four. The drain before this would have let a second
    // end event through.
    EXPECT_EQ(server->peerEvents->total(), 4u);
    EXPECT_TRUE(server->peer(0)->isCancelled());
}

TEST_F(xpcConnectionTest, PeerCredentialsNameThisProcess) {
    const fs::path p = path("helper.sock");
    auto server = startServer(p, {}, false);
    const int raw = keepFd(rawConnect(p));
    (void)raw;
    ASSERT_TRUE(pump([&] { return server->peerCount() == 1; }));
    // The test connects to itself, so the values read from the socket can be compared with what
    // the process says about itself.
    const PeerCredentials& c = server->peer(0)->peerCredentials();
    EXPECT_EQ(c.failure, "");
    EXPECT_EQ(c.pid, ::getpid());
    EXPECT_EQ(c.uid, ::geteuid());
    EXPECT_EQ(c.gid, ::getegid());
    // The first call, with size 0, only returns how many groups there are. The second fills the
    // list, and its result sets the final size.
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    // Sets, because neither the order nor a repeated group matters.
    EXPECT_EQ(std::set<gid_t>(c.groups.begin(), c.groups.end()), std::set<gid_t>(groups.begin(), groups.end()));
    ASSERT_TRUE(c.executable);
    EXPECT_EQ(*c.executable, fs::read_symlink("/proc/self/exe"));
    struct stat st{};
    ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
    EXPECT_EQ(c.executableOwner, st.st_uid);
    EXPECT_EQ(c.executableMode, st.st_mode);
}

// Maps each open socket descriptor to its link text, such as "socket:[12345]". The number in
// brackets identifies the socket itself, so a descriptor that was closed and given out again can
// be told apart.
std::map<int, std::string> openSockets() {
    std::map<int, std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and the reading of its link. The error
        // code form skips such an entry where the other form would throw.
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:")) out.emplace(std::stoi(entry.path().filename().string()), target);
    }
    return out;
}

TEST_F(xpcConnectionTest, EveryDescriptorIsCloseOnExec) {
    const auto before = openSockets();
    const fs::path p = path("helper.sock");
    auto server = startServer(p, answerOk);
    auto replies = std::make_shared<Recorder>();
    client(p, std::make_shared<Recorder>())
        ->sendMessageWithReply(command("ping"), dispatch::mainQueue(), recordInto(replies));
    ASSERT_TRUE(pump([&] { return replies->total() == 1; }));
    int sockets = 0;
    for (const auto& [fd, target] : openSockets()) {
        auto it = before.find(fd);
        // Leaves out sockets that were open before the test. The same number with another target
        // is a new socket and is checked.
        if (it != before.end() && it->second == target) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // closed meanwhile
        ++sockets;
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " " << target;
    }
    EXPECT_GE(sockets, 3);  // listener, client, peer
}

// ---- listeners ----

TEST_F(xpcConnectionTest, ListenerSelfBindTable) {
    enum class Expect { Created, Fails };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        Expect expect;
    };
    // Holds the listeners open while their case runs, since a socket counts as live only as long
    // as someone still listens on it.
    std::vector<int> live;
    const std::vector<Case> cases = {
        {"nothing at the path", [](const fs::path&) {}, Expect::Created},
        {"stale socket file", [](const fs::path& p) { ::close(rawListen(p)); }, Expect::Created},
        {"live socket", [&live](const fs::path& p) { live.push_back(rawListen(p)); }, Expect::Fails},
        {"regular file", [](const fs::path& p) { std::ofstream(p) << "keep me"; }, Expect::Fails},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, Expect::Fails},
        {"symbolic link to nothing", [](const fs::path& p) { fs::create_symlink("nowhere.sock", p); },
         Expect::Fails},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = path("l" + std::to_string(n++) + ".sock");
        c.prepare(p);
        // lstat looks at the entry itself, so the dangling symbolic link can be compared as a
        // link. Where nothing is at the path the call fails and the zeroed struct goes unused.
        struct stat before{};
        ::lstat(p.c_str(), &before);
        ErrorPtr error;
        auto listener = Connection::createWithSocketPath(p, dispatch::mainQueue(), Connection::kListener, &error);
        if (c.expect == Expect::Fails) {
            EXPECT_FALSE(listener);
            ASSERT_TRUE(error);
            EXPECT_FALSE(error->localizedDescription().empty());
            // Left alone: the same file, still there.
            struct stat after{};
            ASSERT_EQ(::lstat(p.c_str(), &after), 0);
            // The same inode and mode show that the entry was not removed and made anew, which a
            // check for mere existence would miss.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (S_ISREG(after.st_mode)) {
                std::ifstream in(p);
                std::string content;
                std::getline(in, content);
                EXPECT_EQ(content, "keep me");
            }
            continue;
        }
        ASSERT_TRUE(listener) << (error ? error->localizedDescription() : "");
        keep(listener);
        struct stat st{};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // A bare bind would leave the bits to the umask. Connecting needs write permission on the
        // socket file, and 0666 gives that to every user.
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        auto events = std::make_shared<Recorder>();
        listener->setEventHandler(recordInto(events));
        listener->resume();
        // A socket file of the right type could still have nobody behind it, so a real connection
        // has to reach the handler as well.
        keepFd(rawConnect(p));
        ASSERT_TRUE(pump([&] { return events->count(Kind::NewConnection) == 1; }));
    }
    for (int fd : live) ::close(fd);
}

TEST_F(xpcConnectionTest, ServiceNamesMapToSocketPaths) {
    EXPECT_EQ(Connection::serviceSocketPath(kHelperServiceName), paths::helperSocket());
    EXPECT_EQ(paths::helperSocket(), paths::systemRoot() / "run/tarnwick-ctl.sock");
    EXPECT_FALSE(Connection::serviceSocketPath("com.example.other"));
    ErrorPtr error;
    // A listener for an unmapped name fails at creation with an error. A client for such a name is
    // created and then becomes Invalid, as the first test shows.
    EXPECT_FALSE(Connection::createMachService("com.example.other", nullptr, Connection::kListener, &error));
    EXPECT_TRUE(error);

    const fs::path p = path("mapped.sock");
    Connection::setServiceSocketPath(std::string(kHelperServiceName), p);
    EXPECT_EQ(Connection::serviceSocketPath(kHelperServiceName), p);
    auto listener = keep(Connection::createMachService(std::string(kHelperServiceName), dispatch::mainQueue(),
                                                       Connection::kListener | Connection::kPrivileged));
    auto conn = keep(Connection::createMachService(std::string(kHelperServiceName), nullptr, Connection::kPrivileged));
    // Put back before the first ASSERT, so an early return cannot leave the override in place for
    // later tests. Both connections must still report `p` below: the path is fixed when a
    // connection is created, and later mapping changes do not touch it.
    Connection::setServiceSocketPath(std::string(kHelperServiceName), "");
    EXPECT_EQ(Connection::serviceSocketPath(kHelperServiceName), paths::helperSocket());
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->socketPath(), p);
    EXPECT_EQ(conn->socketPath(), p);
    auto peers = std::make_shared<Recorder>();
    listener->setEventHandler([peers, this](const Event& e) {
        if (e.isConnection()) {
            // The handler runs on the main queue, which is the test's own thread while it pumps,
            // so the fixture's list needs no lock.
            keep(e.connection());
            e.connection()->setEventHandler(answerOk);
            e.connection()->resume();
        }
        peers->record(e);
    });
    listener->resume();
    auto replies = std::make_shared<Recorder>();
    conn->setEventHandler([](const Event&) {});
    conn->sendMessageWithReply(command("get-version"), nullptr, recordInto(replies));
    ASSERT_TRUE(pump([&] { return replies->total() == 1; }));
    EXPECT_EQ(replies->allMessages().at(0).getString("echo"), "get-version");
}

// systemd hands the listening socket over as descriptor 3.
TEST_F(xpcConnectionTest, SocketActivationTakesDescriptorThree) {
    // Three facts decide the outcome: whether descriptor 3 really listens, whether the variables
    // name this process, and whether a listener should come out of it.
    struct Case {
        const char* name;
        bool listening;
        bool ownPid;
        bool created;
    };
    const std::vector<Case> cases = {
        {"listening socket for this process", true, true, true},
        {"socket that does not listen", false, true, false},
        {"variables meant for another process", true, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path activated = path("act" + std::to_string(n) + ".sock");
        // The same number serves both paths of a case and is raised only here, so "act0" belongs
        // with "own0".
        const fs::path own = path("own" + std::to_string(n++) + ".sock");
        int sock = -1;
        if (c.listening) {
            sock = rawListen(activated);
        } else {
            sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        // Put the socket on descriptor 3, keeping whatever was there.
        const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
        // If the socket already has number 3 there is nothing to move, and the close inside would
        // shut the very socket the test needs.
        if (sock != 3) {
            // dup2 leaves close-on-exec off on the copy, as it would be on a descriptor inherited
            // through exec. The check for the flag further down then shows that the listener set
            // it.
            ASSERT_EQ(::dup2(sock, 3), 3);
            ::close(sock);
        }
        ::setenv("LISTEN_PID", std::to_string(c.ownPid ? ::getpid() : ::getpid() + 1).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_FDNAMES", "tarnwick-ctl.socket", 1);

        ErrorPtr error;
        auto listener = Connection::createWithSocketPath(own, dispatch::mainQueue(), Connection::kListener, &error);
        // Read before the test's own clean-up, since the question is whether creating the listener
        // removed the variables.
        const bool unset = std::getenv("LISTEN_PID") == nullptr && std::getenv("LISTEN_FDS") == nullptr &&
                           std::getenv("LISTEN_FDNAMES") == nullptr;
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        // The variables are used up whenever they name this process, even if the socket then turns
        // out not to listen. Those meant for another process are left as they are.
        EXPECT_EQ(unset, c.ownPid);
        EXPECT_EQ(static_cast<bool>(listener), c.created) << (error ? error->localizedDescription() : "");
        if (listener) {
            keep(listener);
            auto events = std::make_shared<Recorder>();
            listener->setEventHandler(recordInto(events));
            listener->resume();
            // Activated: the handed-over socket serves and the own path stays unbound; else the reverse.
            EXPECT_EQ(fs::exists(own), !c.ownPid);
            keepFd(rawConnect(c.ownPid ? activated : own));
            ASSERT_TRUE(pump([&] { return events->count(Kind::NewConnection) == 1; }));
            if (c.ownPid) {
                EXPECT_NE(::fcntl(3, F_GETFD) & FD_CLOEXEC, 0);
                listener->cancel();
                EXPECT_EQ(::fcntl(3, F_GETFD), -1);  // the listener owned it
            }
        }
        // Puts back whatever had number 3 before the case, so later cases and the test runner find
        // it as it was. `saved` is -1 when the number was free.
        if (saved >= 0) {
            ::dup2(saved, 3);
            ::close(saved);
        } else {
            ::close(3);
        }
    }
}

// Out of descriptors: one error event, a pause, then accepting resumes.
TEST_F(xpcConnectionTest, AcceptErrorIsAnEventAndAcceptingResumes) {
    const fs::path p = path("helper.sock");
    auto server = startServer(p, {}, false);
    // Warm up everything that runs while no descriptor can be made (the sanitizers' own checks
    // need descriptors the first time they meet a type): one accepted peer, a timer, the error text.
    keepFd(rawConnect(p));
    ASSERT_TRUE(pump([&] { return server->peerCount() == 1; }));
    // Shared with the timer's block, so it still exists if the wait gives up before the timer
    // fires.
    auto warm = std::make_shared<dispatch::Semaphore>();
    dispatch::serialQueue("xpc-test.warm")->after(0.001, [warm] { warm->signal(); });
    ASSERT_TRUE(warm->waitFor(kWait));
    EXPECT_FALSE(fmt::format("accept: {}", std::strerror(EMFILE)).empty());

    // Made before the limit is lowered, because afterwards this process cannot open a socket
    // either.
    const int c1 = keepFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup() picks the lowest free number, so all numbers below it are in use. If that is 12, a
    // limit of 12 allows 0 to 11 only, and the next accept fails with EMFILE.
    const int lowest = ::dup(0);  // the lowest free number
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    socklen_t len = 0;
    sockaddr_un a = address(p, len);
    const int rc = ::connect(c1, reinterpret_cast<sockaddr*>(&a), len);
    // The result is kept instead of asserted, because an early return here would leave the process
    // without descriptors for everything that follows. The connect succeeds through the backlog
    // even though the accept cannot.
    const bool gotError = rc == 0 && pump([&] { return server->listenerEvents->count(Kind::Error) >= 1; });
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(gotError);
    // The second peer is the connection that could not be accepted before. It stayed in the
    // backlog, and no new connect is needed for it to get in once the limit is lifted.
    ASSERT_TRUE(pump([&] { return server->peerCount() == 2; }));
    EXPECT_FALSE(server->listener->isCancelled());
    // The fields are read directly under one lock. The recorder's own accessors take this mutex
    // too and would deadlock while the guard is held.
    std::lock_guard g(server->listenerEvents->mutex);
    for (size_t i = 0; i < server->listenerEvents->kinds.size(); ++i) {
        // The list also holds the NewConnection events of the peers. `kinds` and `descriptions`
        // share their index, which is how each error finds its text.
        if (server->listenerEvents->kinds[i] != Kind::Error) continue;
        EXPECT_EQ(server->listenerEvents->descriptions[i], fmt::format("accept: {}", std::strerror(EMFILE)));
    }
}

}  // namespace
}  // namespace platform::xpc
