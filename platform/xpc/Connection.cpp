/*
 * Carries dictionary messages over Unix-domain stream sockets between clients, a listener and the
 * peers it accepts. Connection is a thin handle: its methods lock the shared State, change it and
 * do the work collected in After once the lock is released. One I/O thread waits on epoll, reads
 * frames, matches replies to pending requests by id and posts the rest as events, which a queue
 * hands to the owner's handler one at a time. A listener accepts, and a peer reads, only after
 * resume.
 */
#include "platform/xpc/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/durations.hpp"
#include "platform/oslog.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/value.hpp"
#include "platform/xpc/Wire.h"

namespace platform::xpc {

// ---- process-wide settings ----

namespace {

void logLine(int32_t level, std::string_view text) { logModuleLine("XPC", level, text); }

// Socket paths by service name, written by setServiceSocketPath and read by serviceSocketPath.
// std::less<> allows a lookup by string_view without building a string.
struct ServiceMap {
    std::mutex mutex;
    std::map<std::string, std::filesystem::path, std::less<>> paths;
};

ServiceMap& serviceMap() {
    // Allocated once and not deleted, so it stays usable while static objects are destroyed at
    // exit.
    static ServiceMap* p = new ServiceMap;
    return *p;
}

// Serial queue for the timers here: the partial-frame time-out and the end of an accept pause.
dispatch::QueuePtr utilityQueue() {
    static dispatch::QueuePtr* q = new dispatch::QueuePtr(dispatch::serialQueue("platform.xpc"));
    return *q;
}

// Bytes per recv call, and the total after which readAll goes back to the loop: 16 full chunks of
// 64 KiB make 1 MiB. flush uses the same total as its threshold for dropping sent bytes.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReadBudgetPerWake = 1024 * 1024;
// As deep as the system allows: a flood of connections that are refused at once must not fill it and
// make a listed client's connect fail.
constexpr int kListenBacklog = SOMAXCONN;

// The descriptor stays tied to one process, even after its pid has been given to another. Gives -1
// with errno on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Fills addr and len for a socket in the file system. An empty path, an embedded zero byte or a
// path that leaves no room for the final zero gives false; with Linux's 108-byte sun_path the
// longest accepted path has 107 bytes.
bool makeAddress(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
    const std::string& s = path.native();
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (s.empty() || s.size() >= sizeof addr.sun_path || s.find('\0') != std::string::npos) return false;
    std::memcpy(addr.sun_path, s.data(), s.size());
    // The family field, the path and its final zero: "/run/a" gives 2 + 6 + 1 = 9.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
    return true;
}

// Who is at the other end of an accepted socket, from the socket alone: uid, gid, groups and pid.
PeerCredentials takeIdentity(int fd) {
    PeerCredentials c;
    ucred uc{};
    socklen_t len = sizeof uc;
    // The kernel recorded these values when the client connected, so a later change of its uid
    // does not show here.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) {
        c.failure = fmt::format("SO_PEERCRED: {}", std::strerror(errno));
        return c;
    }
    c.pid = uc.pid;
    c.uid = uc.uid;
    c.gid = uc.gid;

    std::vector<gid_t> groups(32);
    for (;;) {
        auto glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
            groups.resize(glen / sizeof(gid_t));
            break;
        }
        // On ERANGE the kernel writes the needed byte count to glen. For a client in 40 groups
        // that is 160 where 128 were offered, so the buffer grows to 41 entries and the call is
        // repeated. A count above 65536 groups ends as a failure.
        if (errno == ERANGE && glen > groups.size() * sizeof(gid_t) && glen <= 65536 * sizeof(gid_t)) {
            groups.resize(glen / sizeof(gid_t) + 1);
            continue;
        }
        c.failure = fmt::format("SO_PEERGROUPS: {}", std::strerror(errno));
        return c;
    }
    c.groups = std::move(groups);
    return c;
}

// Adds the peer's executable, read from /proc while the process is pinned with a pidfd.
void takeExecutable(int fd, PeerCredentials& c) {
    if (!c.failure.empty()) return;
    if (c.pid <= 0) {
        c.failure = "no pid (the client lives in another PID namespace)";
        return;
    }
    const int pidfd = pidfdOpen(c.pid);
    if (pidfd < 0) {
        c.failure = fmt::format("pidfd_open({}): {}", c.pid, std::strerror(errno));
        return;
    }
    auto closePidfd = [pidfd] { ::close(pidfd); };
    pollfd p{fd, POLLRDHUP, 0};
    // Checked once the pidfd is open: a client that hung up before may have ended and left its pid
    // to another process, which the pidfd would then name.
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        closePidfd();
        c.failure = "the client hung up before its process was pinned";
        return;
    }
    const std::string exeLink = fmt::format("/proc/{}/exe", c.pid);
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(exeLink.c_str(), buf.data(), buf.size());
    // readlink adds no final zero and cuts long text silently, so a result that fills the buffer
    // counts as too long.
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
        closePidfd();
        c.failure = fmt::format("readlink {}: {}", exeLink, n < 0 ? std::strerror(errno) : "too long");
        return;
    }
    std::string exe(buf.data(), static_cast<size_t>(n));
    // The kernel appends this suffix once the running file has been unlinked; the text is then no
    // longer the plain path.
    if (exe.ends_with(" (deleted)")) {
        closePidfd();
        c.failure = fmt::format("executable {} was deleted", exe);
        return;
    }
    struct stat st{};
    // Goes through the /proc link to the running file itself, so owner and mode do not come from
    // whatever now lies at the path.
    if (::stat(exeLink.c_str(), &st) != 0) {
        closePidfd();
        c.failure = fmt::format("stat {}: {}", exeLink, std::strerror(errno));
        return;
    }
    // Signal 0 sends nothing and tests whether the pinned process still exists. Coming after
    // readlink and stat, it shows that the pid was not reused while they ran.
    if (pidfdSendSignal(pidfd, 0) != 0) {
        closePidfd();
        c.failure = fmt::format("process {} ended: {}", c.pid, std::strerror(errno));
        return;
    }
    closePidfd();
    c.executable = std::filesystem::path(std::move(exe));
    c.executableOwner = st.st_uid;
    c.executableMode = st.st_mode;
}

// The count of a listener's peers: open ones per uid, and those the owner has not yet resumed or
// cancelled. Its lock is taken last, never around a connection's lock.
struct PeerBook {
    std::mutex mutex;
    // An entry is erased when its count falls to zero, so the map does not grow with uids that
    // have left.
    std::map<uid_t, size_t> perUid;
    size_t open = 0;
    size_t pending = 0;
};

// The listening socket handed over by systemd, when this process was started for it: -1 when
// not socket-activated, -2 (and *error) when the handed-over descriptor is unusable.
int takeActivatedSocket(ErrorPtr* error) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    if (pidText == nullptr || fdsText == nullptr) return -1;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(pidText, &end, 10);
    // Another pid here means that the variables were meant for a different process and merely
    // inherited. The result -1 lets the caller bind the path itself, while -2 makes it give up.
    if (errno != 0 || end == pidText || *end != '\0' || pid != static_cast<long>(::getpid())) return -1;
    end = nullptr;
    const long fds = std::strtol(fdsText, &end, 10);
    if (errno != 0 || end == fdsText || *end != '\0' || fds < 1) return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");

    // systemd passes its descriptors from 3 upward; this code takes the first.
    constexpr int fd = 3;
    int domain = 0, accepting = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
        setError(error, makeError(std::string(kPOSIXErrorDomain), ENOTSOCK,
                                  std::string("Activation socket: descriptor 3 is not a Unix-domain socket")));
        return -2;
    }
    len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) {
        setError(error, makeError(std::string(kPOSIXErrorDomain), EINVAL,
                                  std::string("Activation socket: descriptor 3 is not listening")));
        return -2;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = ::fcntl(fd, F_GETFL);
    // acceptAll accepts until EAGAIN, so a blocking socket would hold up the I/O thread and with
    // it the other connections.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

// Binds and listens on the path: a dead socket there is replaced, a live one or any other file
// type makes this fail and is left alone.
int bindListener(const std::filesystem::path& path, ErrorPtr* error) {
    sockaddr_un addr{};
    socklen_t addrLen = 0;
    if (!makeAddress(path, addr, addrLen)) {
        setError(error, makeError(std::string(kPOSIXErrorDomain), ENAMETOOLONG,
                                  fmt::format("Socket path {} is not usable", path.native())));
        return -1;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            setError(error, makeError(std::string(kPOSIXErrorDomain), EEXIST,
                                      fmt::format("{} exists and is not a socket", path.native())));
            return -1;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            setError(error, posixError(errno, "socket"));
            return -1;
        }
        const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), addrLen);
        const int err = errno;
        ::close(probe);
        // A non-blocking connect to a listener whose backlog is full fails with EAGAIN, so that
        // too counts as being served. A dead socket refuses with ECONNREFUSED and goes on to the
        // unlink.
        if (rc == 0 || err == EAGAIN) {
            setError(error, makeError(std::string(kPOSIXErrorDomain), EADDRINUSE,
                                      fmt::format("Another process is serving {}", path.native())));
            return -1;
        }
        // bind would fail with EADDRINUSE while the old file exists. ENOENT means it has gone in
        // the meantime, which serves as well.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            setError(error, posixError(errno, fmt::format("unlink {}", path.native())));
            return -1;
        }
    } else if (errno != ENOENT) {
        setError(error, posixError(errno, fmt::format("lstat {}", path.native())));
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, posixError(errno, "socket"));
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
        setError(error, posixError(errno, fmt::format("bind {}", path.native())));
        ::close(fd);
        return -1;
    }
    // Connecting needs write permission on the socket file, which the umask may have taken away at
    // bind. Mode 0666 opens it to other uids, so choosing among clients is left to the listener's
    // policy.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, kListenBacklog) != 0) {
        setError(error, posixError(errno, fmt::format("listen {}", path.native())));
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// ---- Message and Event ----

struct ConnectionAccess {
    // The link to the connection is weak, so a message its receiver keeps does not hold the
    // connection open. A request's id is stored for createReply to name.
    static Message received(Dictionary dictionary, std::weak_ptr<Connection> remote,
                            std::optional<uint64_t> requestId) {
        Message m(std::move(dictionary));
        m.remote_ = std::move(remote);
        if (requestId) {
            m.expectsReply_ = true;
            m.requestId_ = *requestId;
        }
        return m;
    }
    static std::optional<uint64_t> replyTo(const Message& m) {
        return m.isReply_ ? std::optional<uint64_t>(m.replyTo_) : std::nullopt;
    }
    static Dictionary& dictionary(Message& m) { return m.dictionary_; }
};

// Both key and value must be valid UTF-8; otherwise the dictionary stays unchanged. An existing
// value under the key is replaced, even one of the other type.
bool Message::setString(std::string key, std::string value) {
    if (!utf8::isValid(key) || !utf8::isValid(value)) return false;
    dictionary_.insert_or_assign(std::move(key), MessageValue{ValueType::String, std::move(value)});
    return true;
}

// Unlike setString, this checks the key alone: the value may hold any bytes.
bool Message::setData(std::string key, std::string bytes) {
    if (!utf8::isValid(key)) return false;
    dictionary_.insert_or_assign(std::move(key), MessageValue{ValueType::Data, std::move(bytes)});
    return true;
}

void Message::remove(std::string_view key) {
    auto it = dictionary_.find(key);
    if (it != dictionary_.end()) dictionary_.erase(it);
}

const MessageValue* Message::find(std::string_view key) const {
    auto it = dictionary_.find(key);
    return it == dictionary_.end() ? nullptr : &it->second;
}

// A value stored as data reads as absent here, just as getData ignores strings.
std::optional<std::string> Message::getString(std::string_view key) const {
    const MessageValue* v = find(key);
    if (v == nullptr || v->type != ValueType::String) return std::nullopt;
    return v->bytes;
}

std::optional<std::string> Message::getData(std::string_view key) const {
    const MessageValue* v = find(key);
    if (v == nullptr || v->type != ValueType::Data) return std::nullopt;
    return v->bytes;
}

bool Message::contains(std::string_view key) const { return find(key) != nullptr; }

// Null once the connection has been destroyed.
ConnectionPtr Message::remoteConnection() const { return remote_.lock(); }

// Gives nothing for a message that expects no reply. The result is sent with sendMessage, which
// sees the reply mark and the stored request id and frames it as a Reply instead of a Push.
std::optional<Message> Message::createReply() const {
    if (!expectsReply_) return std::nullopt;
    Message reply;
    reply.remote_ = remote_;
    reply.isReply_ = true;
    reply.replyTo_ = requestId_;
    return reply;
}

Event Event::makeMessage(Message message) {
    Event e;
    e.kind_ = Kind::Message;
    e.message_ = std::move(message);
    return e;
}

Event Event::makeConnection(ConnectionPtr connection) {
    Event e;
    e.kind_ = Kind::NewConnection;
    e.connection_ = std::move(connection);
    return e;
}

// Posted to a client whose socket dropped; its next send connects again.
Event Event::interrupted() {
    Event e;
    e.kind_ = Kind::Interrupted;
    e.description_ = "Connection interrupted";
    return e;
}

// Ends a connection's events, and also answers requests that can no longer get a reply.
Event Event::invalid() {
    Event e;
    e.kind_ = Kind::Invalid;
    e.description_ = "Connection invalid";
    return e;
}

Event Event::terminationImminent() {
    Event e;
    e.kind_ = Kind::TerminationImminent;
    e.description_ = "Termination imminent";
    return e;
}

Event Event::error(std::string description) {
    Event e;
    e.kind_ = Kind::Error;
    e.description_ = std::move(description);
    return e;
}

// ---- the connection state and the I/O thread ----

namespace {

enum class Role { Client, Listener, Peer };

// A connection's life: made, resumed by its owner, then ended for good, either by a failure or the far
// end (Invalid) or by its owner (Cancelled). Once ended, the Invalid event is queued and nothing follows.
enum class Phase { Made, Resumed, Invalid, Cancelled };

// The one I/O thread: an epoll set of every open socket. Registrations hold the connection state
// strongly; the owner's Connection object holds it too, and cancels when it goes.
class IoLoop {
public:
    static IoLoop& shared() {
        static IoLoop* p = new IoLoop;
        return *p;
    }

    // Gives the token of the new registration, or 0 when epoll refused the descriptor; next_
    // starts at 1, so 0 is free for that. The lock spans epoll_ctl and emplace because the I/O
    // thread may get an event at once and must then find the token in states_.
    uint64_t add(int fd, uint32_t events, std::shared_ptr<Connection::State> state) {
        std::lock_guard g(mutex_);
        const uint64_t token = next_++;
        epoll_event ev{};
        ev.events = events;
        // The event carries the token, not the descriptor: the number of a closed descriptor may
        // be reused, and a late event would then reach the wrong connection.
        ev.data.u64 = token;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
        states_.emplace(token, std::move(state));
        return token;
    }

    void modify(int fd, uint64_t token, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = token;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    }

    // Returns the registration's reference, to be dropped by the caller outside its locks.
    std::shared_ptr<Connection::State> remove(int fd, uint64_t token) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard g(mutex_);
        auto it = states_.find(token);
        if (it == states_.end()) return nullptr;
        auto state = std::move(it->second);
        states_.erase(it);
        return state;
    }

private:
    IoLoop() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            consoleLog(fmt::format("platform::xpc: epoll_create1 failed: {}", std::strerror(errno)));
            std::abort();
        }
        std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "twk-xpc-io");
            run();
        }).detach();
    }

    void run();

    int epoll_ = -1;
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<Connection::State>> states_;
    uint64_t next_ = 1;
};

// A thread blocked in sendMessageWithReplySync: whoever ends its request (the reader with the reply,
// a teardown with Interrupted or Invalid) puts the event here and wakes that thread itself.
struct SyncWait {
    std::mutex mutex;
    std::condition_variable woken;
    std::optional<Event> event;

    void put(Event ev) {
        {
            std::lock_guard g(mutex);
            // The first event wins; a later one is ignored.
            if (event) return;
            event = std::move(ev);
        }
        woken.notify_one();
    }

    // True when the event came before the deadline (none: no deadline).
    bool wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock g(mutex);
        if (!deadline) {
            woken.wait(g, [this] { return event.has_value(); });
            return true;
        }
        // The predicate covers an event put before the wait began as well as spurious wake-ups.
        return woken.wait_until(g, *deadline, [this] { return event.has_value(); });
    }

    std::optional<Event> take() {
        std::lock_guard g(mutex);
        return std::exchange(event, std::nullopt);
    }
};

}  // namespace

struct Connection::State : std::enable_shared_from_this<Connection::State> {
    // Who gets a reply: a handler on a queue, or a thread waiting for it.
    struct Pending {
        dispatch::QueuePtr queue;
        ReplyHandler handler;
        // When set, queue and handler are not used.
        std::shared_ptr<SyncWait> waiter;
    };
    // Work collected under the lock and done after it is released.
    struct After {
        // References handed back by IoLoop::remove. Dropping the last one destroys a State, which
        // must not happen while its mutex is locked.
        std::vector<std::shared_ptr<State>> release;
        std::vector<std::string> logs;
        // Waiting threads are woken once the lock is released, so that they do not wake into it.
        std::vector<std::pair<std::shared_ptr<SyncWait>, Event>> wake;
    };

    State(Role r, std::filesystem::path p, bool known) : role(r), path(std::move(p)), pathKnown(known) {}

    mutable std::mutex mutex;
    const Role role;
    const std::filesystem::path path;
    const bool pathKnown;  // false: the service name mapped to nothing
    // Weak, because the Connection owns this State: a strong pointer back would keep both alive
    // for ever.
    std::weak_ptr<Connection> self;

    dispatch::QueuePtr target;
    dispatch::QueuePtr ownQueue;  // peers without a target queue
    // Shared, so that drainOne can go on calling it without the lock while setEventHandler
    // replaces it.
    std::shared_ptr<const EventHandler> handler;
    std::deque<Event> events;
    // True from the queueing of a drain job until its handler has returned.
    bool draining = false;
    Phase phase = Phase::Made;

    int fd = -1;
    uint64_t token = 0;  // registration with the I/O thread; 0 when none
    uint32_t watched = 0;
    // Set by a send error: nothing more is written, while reading goes on to the end of the
    // stream.
    bool writeFailed = false;
    bool acceptPaused = false;
    // Encoded frames; the bytes before outOffset have already been sent.
    std::string out;
    size_t outOffset = 0;
    wire::FrameReader reader;
    uint64_t nextId = 1;
    std::map<uint64_t, Pending> pending;
    std::set<uint64_t> abandoned;  // requests whose synchronous waiter gave up: their replies go unseen
    PeerCredentials credentials;

    // Listeners: what they do with their peers, and the count of those peers.
    ListenerPolicy listenerPolicy;
    std::shared_ptr<PeerBook> book;
    // Peers: their place in the listener's book, and their limits.
    bool pendingCounted = false;
    bool openCounted = false;
    size_t maxUnanswered = 0;  // 0: no limit
    size_t unanswered = 0;     // requests received and not yet answered
    bool readPaused = false;   // unanswered reached maxUnanswered
    double partialTimeout = 0;
    bool partialTimerArmed = false;
    // Grows by one per complete frame; the partial-frame timer compares it to see whether the peer
    // made progress.
    uint64_t framesSeen = 0;

    // ---- the phase ----

    bool ended() const { return phase == Phase::Invalid || phase == Phase::Cancelled; }

    // Every change of phase: forward only, and Cancelled from any phase.
    void enter(Phase next) {
        switch (next) {
            case Phase::Made: return;
            case Phase::Resumed:
                if (phase == Phase::Made) phase = next;
                return;
            case Phase::Invalid:
                if (phase != Phase::Cancelled) phase = next;
                return;
            case Phase::Cancelled: phase = next; return;
        }
    }

    // ---- delivery ----

    dispatch::QueuePtr deliveryQueue() {
        if (target) return target;
        if (role != Role::Peer) return dispatch::mainQueue();
        if (!ownQueue) ownQueue = dispatch::serialQueue("platform.xpc.peer");
        return ownQueue;
    }

    // Needs the mutex. An event that comes after the end is dropped.
    void postEvent(Event ev) {
        if (ended()) return;
        events.push_back(std::move(ev));
        scheduleDrain();
    }

    void scheduleDrain() {
        if (draining || events.empty()) return;
        draining = true;
        // The job holds the State strongly, so it can run even when the Connection has been
        // destroyed meanwhile. The queue is looked up for each job, so a new target queue applies
        // from the next job on.
        deliveryQueue()->async([s = shared_from_this()] { s->drainOne(); });
    }

    // One event per job, the next job queued when this one has finished: never two at once.
    void drainOne() {
        std::optional<Event> ev;
        std::shared_ptr<const EventHandler> h;
        {
            std::lock_guard g(mutex);
            if (events.empty()) {
                draining = false;
                return;
            }
            ev = std::move(events.front());
            events.pop_front();
            h = handler;
        }
        // Called without the lock, so the handler may itself send, cancel or set another handler.
        // With no handler set, the event is dropped.
        if (h && *h) (*h)(*ev);
        std::shared_ptr<const EventHandler> released;
        {
            std::lock_guard g(mutex);
            // Nothing follows Invalid, so the handler is given up: one that captures its own
            // ConnectionPtr would otherwise keep the connection alive. It moves to a local and is
            // destroyed after the lock is released.
            if (ev->kind() == Event::Kind::Invalid) released = std::move(handler);
            draining = false;
            scheduleDrain();
        }
        ev.reset();
    }

    // Ends one request with ev; needs the mutex. A waiting thread is put into after.wake for
    // finish, while a handler is queued at once, on its own queue or else on the delivery queue.
    void postReply(Pending p, Event ev, After& after) {
        if (p.waiter) {
            after.wake.emplace_back(std::move(p.waiter), std::move(ev));
            return;
        }
        dispatch::QueuePtr q = p.queue ? p.queue : deliveryQueue();
        q->async([h = std::move(p.handler), ev = std::move(ev)] {
            if (h) h(ev);
        });
    }

    // ---- the socket ----

    void registerFd(uint32_t events) {
        watched = events;
        token = IoLoop::shared().add(fd, events, shared_from_this());
    }

    void updateWatch(uint32_t events) {
        if (token == 0 || events == watched) return;
        watched = events;
        IoLoop::shared().modify(fd, token, events);
    }

    // The events to watch in the present state. With reading paused and bytes unsent the result is
    // EPOLLOUT alone; with nothing unsent it is 0, and epoll still reports EPOLLHUP and EPOLLERR,
    // which onEvents handles in that state.
    uint32_t wantedEvents() const {
        if (role == Role::Listener) return acceptPaused ? 0u : uint32_t{EPOLLIN};
        uint32_t e = readPaused ? 0u : uint32_t{EPOLLIN | EPOLLRDHUP};
        if (outOffset < out.size() && !writeFailed) e |= EPOLLOUT;
        return e;
    }

    // The owner has decided about this peer (resumed or cancelled it), or it closed.
    void releasePending() {
        if (!pendingCounted || !book) return;
        pendingCounted = false;
        std::lock_guard g(book->mutex);
        if (book->pending > 0) --book->pending;
    }

    void releaseOpen() {
        if (!openCounted || !book) return;
        openCounted = false;
        std::lock_guard g(book->mutex);
        auto it = book->perUid.find(credentials.uid);
        if (it != book->perUid.end() && --it->second == 0) book->perUid.erase(it);
        if (book->open > 0) --book->open;
    }

    // Closes the descriptor and clears what belongs to this stream: buffers, ids, the reader and
    // the unanswered count, so that a client can start afresh on a new socket. Pending requests
    // are left to the caller. The descriptor leaves epoll before it is closed, as afterwards its
    // number may belong to another socket.
    void closeSocket(After& after) {
        releasePending();
        releaseOpen();
        if (token != 0) {
            if (auto ref = IoLoop::shared().remove(fd, token)) after.release.push_back(std::move(ref));
            token = 0;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
        watched = 0;
        out.clear();
        out.shrink_to_fit();
        outOffset = 0;
        writeFailed = false;
        reader = wire::FrameReader();
        // Ids start again on the next socket, so one id can name different requests before and
        // after a reconnect.
        nextId = 1;
        abandoned.clear();
        unanswered = 0;
        readPaused = false;
    }

    // Ends the socket. Interrupted (clients after a drop) keeps the connection usable; Invalid ends it.
    void teardown(Event::Kind kind, After& after) {
        closeSocket(after);
        auto p = std::move(pending);
        pending.clear();
        for (auto& [id, entry] : p) {
            postReply(std::move(entry), kind == Event::Kind::Invalid ? Event::invalid() : Event::interrupted(),
                      after);
        }
        if (kind == Event::Kind::Invalid) {
            // Posted before the phase changes, because postEvent drops events once the connection
            // has ended.
            postEvent(Event::invalid());
            enter(Phase::Invalid);
        } else {
            postEvent(Event::interrupted());
        }
    }

    // The far end went away or broke the protocol.
    void dropped(bool protocolError, After& after) {
        if (role == Role::Client && !protocolError) teardown(Event::Kind::Interrupted, after);
        else teardown(Event::Kind::Invalid, after);
    }

    // Opens and registers the client's socket. When this gives false, teardown has already ended
    // the connection and answered its pending requests, so the caller has nothing to undo.
    bool connectClient(After& after) {
        if (!pathKnown) {
            teardown(Event::Kind::Invalid, after);
            return false;
        }
        sockaddr_un addr{};
        socklen_t len = 0;
        int s = -1;
        if (makeAddress(path, addr, len)) {
            s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // A Unix-domain connect succeeds or fails at once even on a non-blocking socket, so
            // there is no connect in progress to wait for.
            if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
                ::close(s);
                s = -1;
            }
        }
        if (s < 0) {
            teardown(Event::Kind::Invalid, after);
            return false;
        }
        fd = s;
        nextId = 1;
        registerFd(wantedEvents());
        // fd is already set, so teardown closes the new socket.
        if (token == 0) {
            teardown(Event::Kind::Invalid, after);
            return false;
        }
        return true;
    }

    // Client: connected, or connects now. False when the connection is dead.
    bool ensureOpen(After& after) {
        if (ended()) return false;
        // After an interruption fd is -1 and the phase is unchanged, which leads to a new connect
        // here.
        if (role != Role::Client || fd >= 0) return true;
        return connectClient(after);
    }

    // Writes what the socket takes now and leaves the rest to EPOLLOUT, which wantedEvents asks
    // for while bytes remain. Needs the mutex.
    void flush() {
        while (outOffset < out.size() && !writeFailed) {
            // Without MSG_NOSIGNAL, a send to a closed far end would raise SIGPIPE, which by
            // default ends the process.
            const ssize_t n = ::send(fd, out.data() + outOffset, out.size() - outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                outOffset += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // The far end is gone; what it sent before is still read, and its end of stream ends us.
            writeFailed = true;
        }
        if (outOffset == out.size() || writeFailed) {
            out.clear();
            outOffset = 0;
        } else if (outOffset > kReadBudgetPerWake && outOffset > out.size() / 2) {
            // With 3 MiB buffered and 2 MiB of it sent, the last 1 MiB moves to the front. Less
            // than half the buffer moves each time, so the copying stays in proportion to the
            // bytes sent.
            out.erase(0, outOffset);
            outOffset = 0;
        }
        updateWatch(wantedEvents());
    }

    // Sends a request whose reply goes to `p`; it gets Invalid at once when the connection cannot send.
    // The request's id, or 0 when it was not sent.
    uint64_t request(Message& message, Pending p, After& after) {
        if (role == Role::Listener || !ensureOpen(after)) {
            postReply(std::move(p), Event::invalid(), after);
            return 0;
        }
        wire::Envelope e;
        e.kind = wire::Kind::Request;
        e.id = nextId++;
        e.msg = std::move(ConnectionAccess::dictionary(message));
        // Entered before enqueue: a frame that exceeds the outgoing limit makes enqueue cancel the
        // connection, and teardown must then find this entry to answer it with Invalid.
        pending.emplace(e.id, std::move(p));
        enqueue(e, after);
        return e.id;
    }

    // Sends a request and blocks until its end comes (none: no time limit) or `seconds` pass. A waiter
    // that gives up hands its request to `late` (none: the request is forgotten and its reply goes
    // unseen). Takes the lock itself.
    std::optional<Event> waitForReply(Message& message, std::optional<double> seconds, std::optional<Pending> late) {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        if (seconds) {
            // NaN and negative times count as 0, so just an event that is already there is taken.
            // The cap keeps the conversion in range: 1e9 seconds are 1e18 nanoseconds, while a
            // signed 64-bit count reaches about 9.2e18.
            const double s = std::clamp(std::isnan(*seconds) ? 0.0 : *seconds, 0.0, 1e9);
            deadline = Clock::now() + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(s));
        }
        auto waiter = std::make_shared<SyncWait>();
        uint64_t id = 0;
        After after;
        {
            std::lock_guard g(mutex);
            id = request(message, Pending{nullptr, nullptr, waiter}, after);
        }
        // Must come before the wait: when the request could not be sent, its Invalid event lies in
        // after.wake and reaches this thread's own waiter here.
        finish(after);
        if (waiter->wait(deadline)) return waiter->take();
        {
            // The entry must still be this waiter's: after a reconnect its id may name another request.
            std::lock_guard g(mutex);
            auto it = pending.find(id);
            if (it != pending.end() && it->second.waiter == waiter) {
                if (late) {
                    // From here on the reply, or the end of the connection, goes to the late
                    // handler.
                    it->second = std::move(*late);
                } else {
                    pending.erase(it);
                    // Lets deliverEnvelope drop the late reply without logging it as unknown.
                    abandoned.insert(id);
                }
                return std::nullopt;
            }
        }
        // Its end was taken meanwhile and is on its way here: it counts as come in time.
        waiter->wait(std::nullopt);
        return waiter->take();
    }

    // The owner's end of the connection; needs the mutex. Cancelling a live connection answers its
    // requests and posts one Invalid event through teardown. After a failure the event is already
    // posted, so little more than the phase changes, and a repeated cancel does nothing.
    void cancelLocked(After& after) {
        releasePending();
        if (phase == Phase::Cancelled) return;
        if (!ended()) teardown(Event::Kind::Invalid, after);
        else closeSocket(after);
        enter(Phase::Cancelled);
    }

    void enqueue(const wire::Envelope& envelope, After& after) {
        // When older bytes are waiting, EPOLLOUT is already asked for and flush sends this frame
        // after them, so no send is tried here.
        const bool wasEmpty = outOffset == out.size();
        const std::string frame = wire::encodeFrame(envelope);
        out.append(frame);
        // The new frame counts as well: exactly kMaxQueuedOutgoingBytes unsent is allowed, one
        // byte more cancels the connection. This bounds the memory that a far end which does not
        // read can tie up.
        if (out.size() - outOffset > kMaxQueuedOutgoingBytes) {
            cancelLocked(after);
            return;
        }
        // A peer that is not yet resumed has token 0; its frames stay in out until resume flushes
        // them.
        if (token != 0 && wasEmpty) flush();
    }

    // ---- the I/O thread's side ----

    void onEvents(uint64_t tok, uint32_t ev, After& after) {
        // epoll_wait returns events in batches, so this one may be older than a close or reconnect
        // made since; its token then no longer matches.
        if (tok != token || fd < 0) return;
        if (role == Role::Listener) {
            acceptAll();
            return;
        }
        if ((ev & EPOLLOUT) != 0) flush();
        if (fd < 0) return;
        if (readPaused) {
            // Not reading: only a hang-up or an error of the socket matters now.
            if ((ev & (EPOLLHUP | EPOLLERR)) != 0) dropped(false, after);
            return;
        }
        if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readAll(after);
    }

    void readAll(After& after) {
        static thread_local std::vector<char> buf(kReadChunk);  // the I/O thread's
        size_t total = 0;
        bool ended = false;
        // Keeps one busy sender from holding the I/O thread. Bytes left in the socket are reported
        // again by the next epoll_wait, since the registration is level-triggered.
        while (total < kReadBudgetPerWake) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
                total += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            ended = true;  // end of stream or a reset
            break;
        }
        // Done before the end of the stream is acted on, so a reply sent just before the far end
        // closed still reaches its request.
        if (!deliverFrames(after)) return;
        if (ended) {
            // With a partial frame left over, the end counts as a protocol error, so even a client
            // gets Invalid and not Interrupted.
            dropped(reader.hasPartialFrame(), after);
            return;
        }
        watchPartialFrame();
    }

    // Hands on the complete frames read so far, up to the limit of unanswered requests. False when
    // the connection ended (a protocol error).
    bool deliverFrames(After& after) {
        wire::Envelope envelope;
        std::string error;
        for (;;) {
            // With a limit of 2 and two requests unanswered, the next frame stays in the reader
            // until a reply goes out. No longer watching for input lets the socket's buffer fill,
            // which in turn holds back the client.
            if (maxUnanswered != 0 && unanswered >= maxUnanswered) {
                if (!readPaused) {
                    readPaused = true;
                    updateWatch(wantedEvents());
                }
                return true;
            }
            const auto status = reader.next(envelope, &error);
            if (status == wire::FrameReader::Status::NeedMore) return true;
            if (status == wire::FrameReader::Status::Error) {
                dropped(true, after);
                return false;
            }
            ++framesSeen;
            deliverEnvelope(std::move(envelope), after);
            if (fd < 0) return false;
        }
    }

    // A reply went out: one request fewer waits, and reading goes on below the limit.
    void answered(After& after) {
        if (role != Role::Peer || unanswered == 0) return;
        --unanswered;
        if (!readPaused || unanswered >= maxUnanswered || fd < 0) return;
        readPaused = false;
        // Frames already in the reader come first: epoll knows just the bytes still in the socket,
        // so these would otherwise wait for the client to send more. Delivering them can reach the
        // limit and pause reading again.
        if (!deliverFrames(after)) return;
        updateWatch(wantedEvents());
        watchPartialFrame();
    }

    // An incomplete frame held longer than the time-out closes the peer.
    void watchPartialFrame() {
        // One timer per peer at a time. While reading is paused the rest of a frame is held up on
        // this side, so the time does not count against the client.
        if (partialTimeout <= 0 || partialTimerArmed || fd < 0 || readPaused) return;
        if (!reader.hasIncompleteFrame()) return;
        partialTimerArmed = true;
        std::weak_ptr<State> weak = shared_from_this();
        // Armed at framesSeen 7, the timer closes the peer if the count is still 7 and a frame is
        // incomplete. At 8 the client has made progress, and a frame that is incomplete then gets
        // a full new period. The weak pointer keeps a pending timer from holding the State.
        utilityQueue()->after(partialTimeout, [weak, mark = framesSeen] {
            auto s = weak.lock();
            if (!s) return;
            After after;
            {
                std::lock_guard g(s->mutex);
                s->partialTimerArmed = false;
                if (s->fd >= 0 && !s->readPaused && s->framesSeen == mark && s->reader.hasIncompleteFrame()) {
                    after.logs.push_back("XPC peer held an incomplete frame too long; closed");
                    s->dropped(true, after);
                } else {
                    s->watchPartialFrame();
                }
            }
            finish(after);
        });
    }

    void deliverEnvelope(wire::Envelope envelope, After& after) {
        if (envelope.kind == wire::Kind::Reply) {
            auto it = pending.find(*envelope.re);
            if (it == pending.end()) {
                if (abandoned.erase(*envelope.re) != 0) return;
                after.logs.push_back(fmt::format("XPC reply {} names no pending request; dropped", *envelope.re));
                return;
            }
            // Taken out before delivery, so a request ends once; a second reply with its id finds
            // no entry.
            Pending p = std::move(it->second);
            pending.erase(it);
            postReply(std::move(p),
                      Event::makeMessage(ConnectionAccess::received(std::move(envelope.msg), self, std::nullopt)),
                      after);
            return;
        }
        // Stays empty for a push, so createReply gives nothing for such a message.
        std::optional<uint64_t> requestId;
        if (envelope.kind == wire::Kind::Request) {
            requestId = envelope.id;
            // Counted down by answered when the owner sends the reply. Without a limit nothing is
            // counted.
            if (role == Role::Peer && maxUnanswered != 0) ++unanswered;
        }
        postEvent(Event::makeMessage(ConnectionAccess::received(std::move(envelope.msg), self, requestId)));
    }

    // Runs on the I/O thread with the listener's mutex held, so the admit and overLimit callbacks
    // must not call methods that lock this listener. A client passes admit, then the limits, then
    // the lookup in /proc, so a refused one does not cost that lookup.
    void acceptAll() {
        // At most 64 clients per wake, so other sockets get their turn; epoll reports those still
        // waiting again.
        for (int i = 0; i < 64; ++i) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return;
                // These concern one call or one client that has already gone, so the next may
                // succeed.
                if (err == EINTR || err == ECONNABORTED) continue;
                // A shortage of descriptors (EMFILE), for example, leaves the client in the
                // backlog, and epoll would report the listener again at once.
                postEvent(Event::error(fmt::format("accept: {}", std::strerror(err))));
                pauseAccepting();
                return;
            }
            PeerCredentials identity = takeIdentity(c);
            if (listenerPolicy.admit && !listenerPolicy.admit(identity)) {
                ::close(c);
                continue;
            }
            if (!book) book = std::make_shared<PeerBook>();
            const char* limit = nullptr;
            {
                std::lock_guard g(book->mutex);
                if (listenerPolicy.maxPending != 0 && book->pending >= listenerPolicy.maxPending) {
                    limit = "too many connections not yet accepted";
                } else if (listenerPolicy.maxPerUid != 0 && book->perUid[identity.uid] >= listenerPolicy.maxPerUid) {
                    limit = "too many connections of its uid";
                } else {
                    // Check and count happen under one lock, so peers closing on other threads
                    // cannot come between them.
                    ++book->pending;
                    ++book->perUid[identity.uid];
                    ++book->open;
                }
                // The test above creates a zero entry when it looks up a new uid; it is removed
                // again if nothing was counted.
                auto it = book->perUid.find(identity.uid);
                if (it != book->perUid.end() && it->second == 0) book->perUid.erase(it);
            }
            if (limit != nullptr) {
                ::close(c);
                if (listenerPolicy.overLimit) listenerPolicy.overLimit(identity, limit);
                continue;
            }
            takeExecutable(c, identity);
            auto peerState = std::make_shared<State>(Role::Peer, std::filesystem::path(), true);
            peerState->fd = c;
            peerState->credentials = std::move(identity);
            peerState->book = book;
            // These flags hand the counts just taken to the peer, which gives each back once
            // through releasePending and releaseOpen.
            peerState->pendingCounted = true;
            peerState->openCounted = true;
            peerState->maxUnanswered = listenerPolicy.maxUnansweredRequests;
            peerState->partialTimeout = listenerPolicy.partialFrameTimeout;
            auto peer = std::make_shared<Connection>(peerState);
            peerState->self = peer;
            // The event holds the one strong reference to the new Connection, so a handler that
            // does not keep it closes the peer. Its socket is not yet registered, and nothing is
            // read before resume.
            postEvent(Event::makeConnection(std::move(peer)));
        }
    }

    // Accepting stops for a moment so that a descriptor shortage cannot make the loop spin.
    void pauseAccepting() {
        acceptPaused = true;
        updateWatch(wantedEvents());
        std::weak_ptr<State> weak = shared_from_this();
        utilityQueue()->after(seconds(dur::XPCAcceptPauseOnFdLimit), [weak] {
            auto s = weak.lock();
            if (!s) return;
            std::lock_guard g(s->mutex);
            s->acceptPaused = false;
            if (s->fd >= 0 && !s->ended()) s->updateWatch(s->wantedEvents());
        });
    }

    // To be called after the mutex is released: a woken thread may lock it at once, and dropping a
    // reference may destroy the State together with its mutex.
    static void finish(After& after) {
        for (auto& [waiter, event] : after.wake) waiter->put(std::move(event));
        after.wake.clear();
        for (const auto& line : after.logs) logLine(1, line);
        after.release.clear();
    }
};

namespace {

void IoLoop::run() {
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            consoleLog(fmt::format("platform::xpc: epoll_wait failed: {}", std::strerror(errno)));
            std::abort();
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t token = events[i].data.u64;
            std::shared_ptr<Connection::State> state;
            {
                // The copied reference keeps the State alive for this round even if another thread
                // removes the registration. mutex_ is released before the State's mutex is taken:
                // add and remove are called with the State's mutex held, so nesting the two the
                // other way round here could deadlock.
                std::lock_guard g(mutex_);
                auto it = states_.find(token);
                if (it != states_.end()) state = it->second;
            }
            // The registration was removed after epoll_wait had returned its event.
            if (!state) continue;
            Connection::State::After after;
            {
                std::lock_guard g(state->mutex);
                state->onEvents(token, events[i].events, after);
            }
            Connection::State::finish(after);
        }
    }
}

}  // namespace

// ---- Connection ----

ConnectionPtr Connection::createMachService(std::string name, dispatch::QueuePtr targetQueue, uint64_t flags,
                                            ErrorPtr* error) {
    auto path = serviceSocketPath(name);
    if (!path) {
        // An unknown name fails at once for a listener. A client is still created, with pathKnown
        // false, and learns of it through an Invalid event when it first tries to connect.
        if ((flags & kListener) != 0) {
            setError(error, makeError(std::string(kPOSIXErrorDomain), ENOENT,
                                      fmt::format("No socket is known for the service {}", name)));
            return nullptr;
        }
        auto state = std::make_shared<State>(Role::Client, std::filesystem::path(), false);
        state->target = std::move(targetQueue);
        auto c = std::make_shared<Connection>(state);
        state->self = c;
        return c;
    }
    return createWithSocketPath(std::move(*path), std::move(targetQueue), flags, error);
}

ConnectionPtr Connection::createWithSocketPath(std::filesystem::path socketPath, dispatch::QueuePtr targetQueue,
                                               uint64_t flags, ErrorPtr* error) {
    const bool listener = (flags & kListener) != 0;
    auto state = std::make_shared<State>(listener ? Role::Listener : Role::Client, std::move(socketPath), true);
    state->target = std::move(targetQueue);
    if (listener) {
        // A socket handed over by systemd takes precedence, and the given path is then not bound.
        // The listener is registered with epoll on resume; clients that connect before that wait
        // in the backlog.
        int fd = takeActivatedSocket(error);
        if (fd == -2) return nullptr;
        if (fd < 0) fd = bindListener(state->path, error);
        if (fd < 0) return nullptr;
        state->fd = fd;
    }
    auto c = std::make_shared<Connection>(state);
    state->self = c;
    return c;
}

void Connection::setServiceSocketPath(std::string name, std::filesystem::path socketPath) {
    std::lock_guard g(serviceMap().mutex);
    // An empty path removes the entry, after which serviceSocketPath falls back to its default.
    if (socketPath.empty()) {
        auto it = serviceMap().paths.find(name);
        if (it != serviceMap().paths.end()) serviceMap().paths.erase(it);
    } else {
        serviceMap().paths.insert_or_assign(std::move(name), std::move(socketPath));
    }
}

std::optional<std::filesystem::path> Connection::serviceSocketPath(std::string_view name) {
    {
        std::lock_guard g(serviceMap().mutex);
        auto it = serviceMap().paths.find(name);
        if (it != serviceMap().paths.end()) return it->second;
    }
    // Reached when no path was set for the name, so an entry in the map overrides this default.
    if (name == kHelperServiceName) return paths::helperSocket();
    return std::nullopt;
}

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The owner let go: the socket closes and pending replies get Invalid. The event handler is not
// called any more, since nobody holds the connection.
Connection::~Connection() {
    State::After after;
    // These locals outlive the lock below: destroying a handler or an event can run the owner's
    // code or close other connections.
    std::shared_ptr<const EventHandler> released;
    std::deque<Event> unsent;
    {
        std::lock_guard g(state_->mutex);
        unsent = std::move(state_->events);
        state_->events.clear();
        // Entered before the socket closes, so no Invalid event is queued; an earlier drain job
        // finds the queue empty and stops.
        state_->enter(Phase::Cancelled);
        state_->closeSocket(after);
        auto p = std::move(state_->pending);
        state_->pending.clear();
        for (auto& [id, entry] : p) state_->postReply(std::move(entry), Event::invalid(), after);
        released = std::move(state_->handler);
    }
    State::finish(after);
}

void Connection::setEventHandler(EventHandler handler) {
    auto h = std::make_shared<const EventHandler>(std::move(handler));
    std::shared_ptr<const EventHandler> old;
    std::lock_guard g(state_->mutex);
    // After the end, with no event left, the handler would not be called again and would merely
    // stay stored, so it is not taken.
    if (state_->ended() && !state_->draining && state_->events.empty()) return;
    // old is declared before the lock guard, so the previous handler is destroyed after the
    // unlock.
    old = std::exchange(state_->handler, std::move(h));
}

void Connection::setListenerPolicy(ListenerPolicy policy) {
    std::lock_guard g(state_->mutex);
    if (state_->role != Role::Listener) return;
    state_->listenerPolicy = std::move(policy);
}

// Applies to jobs queued from now on; one already queued runs on the earlier queue.
void Connection::setTargetQueue(dispatch::QueuePtr queue) {
    std::lock_guard g(state_->mutex);
    state_->target = std::move(queue);
}

void Connection::resume() {
    State::After after;
    {
        std::lock_guard g(state_->mutex);
        State& s = *state_;
        // Comes before the phase test, so a peer that has ended in the meantime also leaves the
        // pending count. A second resume stops at that test.
        s.releasePending();
        if (s.phase != Phase::Made) return;
        s.enter(Phase::Resumed);
        if (s.role == Role::Client) {
            // Does nothing when an earlier send has already connected the client.
            s.ensureOpen(after);
        } else if (s.fd >= 0) {
            s.registerFd(s.wantedEvents());
            if (s.token == 0) {
                s.teardown(Event::Kind::Invalid, after);
            } else if (s.role == Role::Peer && s.outOffset < s.out.size()) {
                // Sends what the owner queued before resuming, when enqueue could not yet flush.
                s.flush();
            }
        }
    }
    State::finish(after);
}

void Connection::cancel() {
    State::After after;
    {
        std::lock_guard g(state_->mutex);
        state_->cancelLocked(after);
    }
    State::finish(after);
}

void Connection::sendMessage(Message message) {
    State::After after;
    {
        std::lock_guard g(state_->mutex);
        State& s = *state_;
        if (s.role == Role::Listener || !s.ensureOpen(after)) {
            // dropped: nothing waits for it
        } else {
            wire::Envelope e;
            e.id = s.nextId++;
            // Set for a message made by createReply: it goes out as a Reply naming the request.
            // Other messages go out as a Push.
            const auto re = ConnectionAccess::replyTo(message);
            if (re) {
                e.kind = wire::Kind::Reply;
                e.re = *re;
            } else {
                e.kind = wire::Kind::Push;
            }
            e.msg = std::move(ConnectionAccess::dictionary(message));
            s.enqueue(e, after);
            // enqueue may have cancelled the connection over its limit, hence the test of fd.
            // Otherwise the reply lowers the unanswered count and can start reading again.
            if (re && s.fd >= 0) s.answered(after);
        }
    }
    State::finish(after);
}

void Connection::sendMessageWithReply(Message message, dispatch::QueuePtr replyQueue, ReplyHandler handler) {
    State::After after;
    {
        std::lock_guard g(state_->mutex);
        state_->request(message, State::Pending{std::move(replyQueue), std::move(handler), nullptr}, after);
    }
    State::finish(after);
}

Event Connection::sendMessageWithReplySync(Message message) {
    // Without a time limit the wait ends with an event, be it the reply, Interrupted or Invalid,
    // so the optional holds a value.
    return std::move(*state_->waitForReply(message, std::nullopt, std::nullopt));
}

std::optional<Event> Connection::sendMessageWithReplySync(Message message, double seconds) {
    return state_->waitForReply(message, seconds, std::nullopt);
}

std::optional<Event> Connection::sendMessageWithReplySync(Message message, double seconds,
                                                          dispatch::QueuePtr lateQueue, ReplyHandler lateHandler) {
    return state_->waitForReply(message, seconds, State::Pending{std::move(lateQueue), std::move(lateHandler), nullptr});
}

// Read without the lock: the credentials are filled in before the peer's Connection is made and do
// not change afterwards.
const PeerCredentials& Connection::peerCredentials() const { return state_->credentials; }

bool Connection::isListener() const { return state_->role == Role::Listener; }

bool Connection::isPeer() const { return state_->role == Role::Peer; }

const std::filesystem::path& Connection::socketPath() const { return state_->path; }

size_t Connection::pendingReplyCount() const {
    std::lock_guard g(state_->mutex);
    return state_->pending.size();
}

size_t Connection::queuedOutgoingBytes() const {
    std::lock_guard g(state_->mutex);
    // The unsent part alone; sent bytes may still lie at the front of the buffer.
    return state_->out.size() - state_->outOffset;
}

size_t Connection::openPeerCount() const {
    std::shared_ptr<PeerBook> book;
    {
        std::lock_guard g(state_->mutex);
        // Copied so that the book's lock is taken after the connection's lock is released. It is
        // null until a first client has passed admit.
        book = state_->book;
    }
    if (!book) return 0;
    std::lock_guard g(book->mutex);
    return book->open;
}

size_t Connection::pendingPeerCount() const {
    std::shared_ptr<PeerBook> book;
    {
        std::lock_guard g(state_->mutex);
        book = state_->book;
    }
    if (!book) return 0;
    std::lock_guard g(book->mutex);
    return book->pending;
}

bool Connection::isCancelled() const {
    std::lock_guard g(state_->mutex);
    // Also true after a failure or the far end ended the connection, not just after cancel().
    return state_->ended();
}

}  // namespace platform::xpc
