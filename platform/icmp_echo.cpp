/*
 * Sends ICMP echo requests at a fixed period and reports replies, time-outs and failures to a
 * delegate on the main queue. Set-up resolves the host on a separate queue and opens the socket on
 * one engine thread; that thread also runs the begin and end posted by start and stop, and it owns
 * the socket and the table of pending requests. It waits in epoll, matches replies, expires
 * requests and sends the ones due. A generation number that stop advances makes work and events of
 * an earlier run drop out. start has an effect only after a successful set-up.
 */
#include "platform/icmp_echo.hpp"

#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace platform::icmp {

std::string_view socketKindName(SocketKind kind) {
    switch (kind) {
        case SocketKind::Datagram:
            return "dgram";
        case SocketKind::Raw:
            return "raw";
        case SocketKind::None:
            break;
    }
    return "none";
}

namespace packet {

// Adds the bytes as big-endian 16-bit words, folds the carries back in and inverts the result. For
// ff ff 00 02 the sum is 0x10001, folded to 0x0002, and the result is 0xfffd.
uint16_t internetChecksum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

// Fills the whole message with the payload byte and then overwrites the header. The two-byte
// fields go out high byte first, so identifier 0x1234 becomes 0x12, 0x34.
std::vector<uint8_t> buildRequest(Family family, uint16_t identifier, uint16_t sequence, bool withChecksum) {
    std::vector<uint8_t> message(kHeaderSize + kPayloadSize, kPayloadByte);
    message[0] = family == Family::IPv4 ? kEchoRequestV4 : kEchoRequestV6;
    message[1] = 0;
    // The checksum field must be zero while the sum is taken. It stays zero without withChecksum,
    // for the sockets where the kernel fills it in.
    message[2] = 0;
    message[3] = 0;
    message[4] = static_cast<uint8_t>(identifier >> 8);
    message[5] = static_cast<uint8_t>(identifier & 0xff);
    message[6] = static_cast<uint8_t>(sequence >> 8);
    message[7] = static_cast<uint8_t>(sequence & 0xff);
    if (withChecksum) {
        uint16_t checksum = internetChecksum(message);
        message[2] = static_cast<uint8_t>(checksum >> 8);
        message[3] = static_cast<uint8_t>(checksum & 0xff);
    }
    return message;
}

// Gives the identifier and sequence of an echo reply, and nothing for any other or malformed
// datagram. Sizes are checked before the bytes they cover are read.
std::optional<Echo> parseReply(std::span<const uint8_t> datagram, Framing framing,
                               std::optional<uint16_t> identifier) {
    std::span<const uint8_t> message = datagram;
    if (framing == Framing::IPv4WithHeader) {
        constexpr size_t kMinimumHeader = 20;
        if (datagram.size() < kMinimumHeader || (datagram[0] >> 4) != 4) return std::nullopt;
        // The low four bits give the header length in 4-byte units: 0x45 means 5 * 4 = 20 bytes,
        // 0x46 means 24 with options. A value below 20 or beyond the datagram is refused.
        const size_t headerLength = static_cast<size_t>(datagram[0] & 0x0f) * 4;
        if (headerLength < kMinimumHeader || datagram.size() < headerLength) return std::nullopt;
        // Byte 9 of an IPv4 header is the protocol number.
        if (datagram[9] != IPPROTO_ICMP) return std::nullopt;
        message = datagram.subspan(headerLength);
    }
    if (message.size() < kHeaderSize) return std::nullopt;
    const uint8_t replyType = framing == Framing::IPv6 ? kEchoReplyV6 : kEchoReplyV4;
    // A raw socket also hears other ICMP messages, such as echo requests and unreachable notices;
    // they end here.
    if (message[0] != replyType || message[1] != 0) return std::nullopt;
    Echo echo;
    echo.identifier = static_cast<uint16_t>(message[4] << 8 | message[5]);
    echo.sequence = static_cast<uint16_t>(message[6] << 8 | message[7]);
    // Without an identifier any reply passes. That suits ping sockets, where the kernel has
    // already sorted replies by identifier.
    if (identifier && echo.identifier != *identifier) return std::nullopt;
    return echo;
}

}  // namespace packet

namespace {

// Infinity compares later than any clock reading, so "no deadline" works in the minimum and
// comparison code without a special case.
constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr int kMaxIdentifierDraws = 32;
// Bounds one receive call, so a flooded socket cannot keep the thread from the other pingers. The
// watch is level-triggered, so whatever is left is reported again by the next wait.
constexpr int kMaxDatagramsPerPass = 64;
constexpr size_t kReceiveBuffer = 4096;

// Drives sends and time-outs, as this clock does not jump when the system time is set. Round-trip
// times use the real-time clock instead, to match the kernel's receive stamps.
double monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The nanosecond difference may be negative and still come out right: from 1.9 s to 2.1 s gives 1
// - 0.8 = 0.2.
double secondsBetween(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
}

uint16_t drawIdentifier() { return static_cast<uint16_t>(::arc4random_uniform(65536)); }

// Name lookups can block for long, so they get their own queue and stay off the engine thread. The
// queue is not destroyed, so it outlasts static destruction.
const dispatch::QueuePtr& resolveQueue() {
    static const dispatch::QueuePtr* queue = new dispatch::QueuePtr(dispatch::concurrentQueue("IcmpEcho_resolve_q"));
    return *queue;
}

// What openSocket hands to the pinger: the identifier in force after binding and the framing
// parseReply needs for this kind of socket.
struct OpenedSocket {
    UniqueFd fd;
    SocketKind kind = SocketKind::None;
    uint16_t identifier = 0;
    packet::Framing framing = packet::Framing::IPv4;
};

// Binds a ping socket to a random identifier; one in use draws another, the last try lets the kernel choose.
// The identifier bound is read back.
bool bindIdentifier(int fd, int family, uint16_t& identifier, ErrorPtr* error) {
    for (int draw = 0;; ++draw) {
        // Draws 0 to 31 try a chosen identifier and draw 32 passes port 0, so there are at most 33
        // attempts.
        const uint16_t port = draw < kMaxIdentifierDraws ? identifier : 0;
        sockaddr_storage local{};
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&local);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0) break;
        const int err = errno;
        // With port 0 the kernel picked the identifier itself, so another draw would not help.
        // Errors other than an identifier in use end the loop at once.
        if (err != EADDRINUSE || port == 0) {
            setError(error, posixError(err, "bind"));
            return false;
        }
        identifier = drawIdentifier();
    }
    // A ping socket's local port is its ICMP identifier, and with port 0 only the kernel knows
    // which one it gave.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        setError(error, posixError(errno, "getsockname"));
        return false;
    }
    identifier = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return true;
}

// A ping socket, or a raw socket where ping sockets are not allowed; with the time-to-live, the kernel's
// receive timestamps and, on raw ICMPv6, a filter that passes only echo replies.
std::optional<OpenedSocket> openSocket(int family, uint16_t identifier, ErrorPtr* error) {
    const bool v6 = family == AF_INET6;
    const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    OpenedSocket opened;
    opened.identifier = identifier;
    opened.fd.reset(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
    if (opened.fd) {
        if (!bindIdentifier(opened.fd.get(), family, opened.identifier, error)) return std::nullopt;
        opened.kind = SocketKind::Datagram;
        opened.framing = v6 ? packet::Framing::IPv6 : packet::Framing::IPv4;
    } else {
        // Saved at once, because the calls that follow may overwrite errno.
        const int datagramError = errno;
        // Only a lack of permission leads to a raw socket; another failure, such as an unsupported
        // address family, is reported as it is.
        if (datagramError == EACCES || datagramError == EPERM) {
            opened.fd.reset(::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
        }
        if (!opened.fd) {
            // Reports why the ping socket failed, even when the raw socket was tried after it and
            // failed too.
            setError(error, posixError(datagramError, "socket"));
            return std::nullopt;
        }
        opened.kind = SocketKind::Raw;
        // Raw IPv4 sockets deliver the IP header in front of the message; raw ICMPv6 sockets do
        // not.
        opened.framing = v6 ? packet::Framing::IPv6 : packet::Framing::IPv4WithHeader;
        if (v6) {
            icmp6_filter filter;
            // Everything is blocked before the one type is let through. Without the filter the
            // socket would also receive unrelated ICMPv6 traffic such as neighbour discovery.
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
            if (::setsockopt(opened.fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
                setError(error, posixError(errno, "setsockopt(ICMP6_FILTER)"));
                return std::nullopt;
            }
        }
    }
    if (!v6) {
        const int ttl = packet::kTimeToLive;
        if (::setsockopt(opened.fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
            setError(error, posixError(errno, "setsockopt(IP_TTL)"));
            return std::nullopt;
        }
    }
    // Without kernel timestamps the receive time is read on arrival instead.
    const int on = 1;
    (void)::setsockopt(opened.fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return opened;
}

class SystemPinger;

// The process's one engine thread: epoll over the started pingers' sockets and an eventfd for the work
// handed to it; the wait ends at the next send or the nearest time-out.
class Engine {
public:
    // Made on first use; null, with the error, when its descriptors cannot be made (a later call tries again).
    static Engine* start(ErrorPtr* error) {
        // Keeps two first callers from making two engines. shared() reads the pointer without this
        // lock, which is why it is atomic.
        static std::mutex mutex;
        std::lock_guard g(mutex);
        if (Engine* engine = instance().load()) return engine;
        // Held by an owner object from the start, so that an early return below releases the
        // descriptor.
        UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll) {
            setError(error, posixError(errno, "epoll_create1"));
            return nullptr;
        }
        UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!wake) {
            setError(error, posixError(errno, "eventfd"));
            return nullptr;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeToken;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
            setError(error, posixError(errno, "epoll_ctl"));
            return nullptr;
        }
        Engine* engine = new Engine(std::move(epoll), std::move(wake));
        std::thread([engine] { engine->run(); }).detach();
        // Stored last, so that other threads can reach the engine only once its descriptors and
        // thread exist.
        instance().store(engine);
        return engine;
    }
    // Once a pinger is set up, the engine exists.
    static Engine& shared() { return *instance().load(); }

    // Callable from any thread; jobs run on the engine thread in the order posted. The job is
    // queued before the eventfd is written, so the thread finds it when it wakes.
    void post(std::function<void()> job) {
        {
            std::lock_guard g(mutex_);
            jobs_.push_back(std::move(job));
        }
        const uint64_t one = 1;
        // Only an interrupted write is repeated. A full counter also fails the write, but then the
        // eventfd is readable already and the thread wakes anyway.
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // Engine thread only.
    void add(const std::shared_ptr<SystemPinger>& pinger, int fd);
    void remove(SystemPinger* pinger);

private:
    // Reserved for the eventfd; pinger tokens count up from 1.
    static constexpr uint64_t kWakeToken = 0;
    static std::atomic<Engine*>& instance() {
        static std::atomic<Engine*> engine{nullptr};
        return engine;
    }
    Engine(UniqueFd epoll, UniqueFd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}
    void run();
    void runJobs();
    int waitMilliseconds(double now) const;

    UniqueFd epoll_;
    UniqueFd wake_;
    // Guards jobs_; the members marked for the engine thread need no lock.
    std::mutex mutex_;
    std::vector<std::function<void()>> jobs_;
    // Engine thread only: the started pingers, by their epoll token.
    std::map<uint64_t, std::shared_ptr<SystemPinger>> running_;
    // Tokens are not reused, so a late event for a removed pinger finds no entry instead of
    // reaching another pinger.
    uint64_t nextToken_ = 1;
};

// Holds two sets of state. Settings, phase and generation are shared between threads under mutex_;
// the socket and the data of the run belong to the engine thread and are used without the lock.
// Values cross over by being copied into the posted jobs.
class SystemPinger final : public Pinger {
public:
    SystemPinger() : identifier_(drawIdentifier()) {}

    // Held weakly, so the pinger does not keep its delegate alive; events for a delegate that is
    // gone are dropped.
    void setDelegate(std::weak_ptr<PingerDelegate> delegate) override {
        std::lock_guard g(mutex_);
        delegate_ = std::move(delegate);
    }
    // Read by setUp, so a change during a run takes effect at the next set-up.
    void setHost(std::string host) override {
        std::lock_guard g(mutex_);
        host_ = std::move(host);
    }
    // Read by start, as is the time-out; a change during a run waits for the next start.
    void setPeriod(double seconds) override {
        std::lock_guard g(mutex_);
        period_ = seconds;
    }
    void setTimeout(double seconds) override {
        std::lock_guard g(mutex_);
        timeout_ = seconds;
    }

    // Moves from Idle to SettingUp and leaves the rest to resolve and open. The completion arrives
    // on the main queue, also for a refusal.
    void setUp(std::function<void(bool, ErrorPtr)> completion) override {
        std::string host;
        uint64_t generation;
        {
            std::lock_guard g(mutex_);
            ErrorPtr refusal;
            // A pinger that was set up before must be stopped before it can be set up again.
            if (phase_ != Phase::Idle) {
                refusal = posixError(EALREADY, "pinger already set up");
            } else if (host_.empty()) {
                refusal = posixError(EDESTADDRREQ, "pinger has no host");
            } else {
                // Made here so that the later steps can call Engine::shared(), which dereferences
                // the pointer without a check.
                Engine::start(&refusal);
            }
            if (refusal) {
                complete(std::move(completion), std::move(refusal));
                return;
            }
            phase_ = Phase::SettingUp;
            socketKind_ = SocketKind::None;
            host = host_;
            // Remembered for the whole set-up. If stop advances the counter in the meantime, open
            // sees the difference and gives up.
            generation = generation_;
        }
        resolveQueue()->async([self = self(), host = std::move(host), generation,
                               completion = std::move(completion)]() mutable {
            self->resolve(host, generation, std::move(completion));
        });
    }

    // Does nothing unless set-up has finished, so it belongs in or after a successful completion.
    // The settings are copied under the lock, and the engine thread works with the copies.
    void start() override {
        uint64_t generation;
        double period;
        double timeout;
        {
            std::lock_guard g(mutex_);
            if (phase_ != Phase::SetUp) return;
            phase_ = Phase::Running;
            generation = generation_;
            period = period_;
            timeout = timeout_;
        }
        Engine::shared().post([self = self(), generation, period, timeout] {
            self->begin(generation, period, timeout);
        });
    }

    void stop() override {
        {
            std::lock_guard g(mutex_);
            // Advanced even when nothing runs. From here on, events already queued for the
            // delegate and a set-up still under way count as outdated.
            ++generation_;
            const Phase was = std::exchange(phase_, Phase::Idle);
            // A set-up in progress has no socket to close yet; open drops its work itself and
            // reports ECANCELED.
            if (was == Phase::Idle || was == Phase::SettingUp) return;
        }
        Engine::shared().post([self = self()] { self->end(); });
    }

    // The identifier may differ before and after set-up, since binding can settle on another one.
    std::string description() const override {
        std::lock_guard g(mutex_);
        return fmt::format("<IcmpPinger host={} id={}>", host_, identifier_);
    }

    // None until a set-up succeeds. After a stop the last kind stays visible until the next setUp
    // resets it.
    SocketKind socketKind() const override {
        std::lock_guard g(mutex_);
        return socketKind_;
    }

    // Engine thread, for the loop.
    int fd() const { return socket_.get(); }
    // The earlier of the next send and the nearest time-out. The table is ordered by sequence
    // number, not by deadline, so it is searched in full.
    double nextDeadline() const {
        double deadline = nextSend_;
        for (const auto& entry : pending_) deadline = std::min(deadline, entry.second.deadline);
        return deadline;
    }
    bool hasExpired(double now) const {
        return std::any_of(pending_.begin(), pending_.end(), [now](const auto& e) { return e.second.deadline <= now; });
    }
    void receive();
    void expire(double now);
    void sendDue(double now);

private:
    // Set-up and start move forward through these in order; stop, or a failed set-up, goes back to
    // Idle.
    enum class Phase { Idle, SettingUp, SetUp, Running };
    struct Pending {
        // Real-time clock, to be compared with the kernel's receive stamp, whereas the deadline
        // below is monotonic.
        timespec sent{};
        double deadline = 0;
    };

    // Needs the pinger to be owned by a shared_ptr, as makeSystemPinger ensures. Jobs capture the
    // result, so the pinger lives until they have run.
    std::shared_ptr<SystemPinger> self() { return std::static_pointer_cast<SystemPinger>(shared_from_this()); }

    // A null error means success. Since the call is only queued, this may be used while mutex_ is
    // held, and the completion may call back into the pinger.
    static void complete(std::function<void(bool, ErrorPtr)> completion, ErrorPtr error) {
        if (!completion) return;
        dispatch::mainQueue()->async([completion = std::move(completion), error = std::move(error)] {
            completion(error == nullptr, error);
        });
    }

    // Resolution queue.
    void resolve(const std::string& host, uint64_t generation, std::function<void(bool, ErrorPtr)> completion) {
        addrinfo hints{};
        // Either family will do: the first address returned decides, and the others are not tried.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_RAW;
        addrinfo* list = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (rc == 0) {
            if (list == nullptr || (list->ai_family != AF_INET && list->ai_family != AF_INET6) ||
                list->ai_addrlen > sizeof address) {
                rc = EAI_FAMILY;
            } else {
                // Copied out, because the list is freed before the address is used.
                std::memcpy(&address, list->ai_addr, list->ai_addrlen);
                length = list->ai_addrlen;
            }
        }
        if (list != nullptr) ::freeaddrinfo(list);
        if (rc != 0) {
            ErrorPtr error = makeError(std::string(kErrorDomain), rc, std::string(::gai_strerror(rc)));
            fail(generation, std::move(error), std::move(completion));
            return;
        }
        // The opening moves to the engine thread because it writes the fields that belong to that
        // thread.
        Engine::shared().post(
            [self = self(), address, length, generation, completion = std::move(completion)]() mutable {
                self->open(address, length, generation, std::move(completion));
            });
    }

    void fail(uint64_t generation, ErrorPtr error, std::function<void(bool, ErrorPtr)> completion) {
        {
            std::lock_guard g(mutex_);
            // After a stop the phase may already belong to a newer set-up, so only the set-up that
            // failed may reset it. The completion gets its error in both cases.
            if (generation_ == generation && phase_ == Phase::SettingUp) phase_ = Phase::Idle;
        }
        complete(std::move(completion), std::move(error));
    }

    // Engine thread.
    void open(const sockaddr_storage& address, socklen_t length, uint64_t generation,
              std::function<void(bool, ErrorPtr)> completion) {
        const auto cancelled = [] { return posixError(ECANCELED, "pinger stopped during set-up"); };
        uint16_t identifier;
        {
            std::lock_guard g(mutex_);
            // A stop that came during the lookup saves opening a socket at all.
            if (generation_ != generation) {
                complete(std::move(completion), cancelled());
                return;
            }
            identifier = identifier_;
        }
        ErrorPtr error;
        // Opened without the lock, so its system calls do not block callers of the other methods.
        std::optional<OpenedSocket> opened = openSocket(address.ss_family, identifier, &error);
        // The generation is checked again because a stop may have come while the socket was
        // opened; the local socket is then given up. The lock is kept to the end, so a stop sees
        // either no set-up or a complete one.
        std::lock_guard g(mutex_);
        if (generation_ != generation) {
            complete(std::move(completion), cancelled());
            return;
        }
        if (!opened) {
            phase_ = Phase::Idle;
            complete(std::move(completion), std::move(error));
            return;
        }
        socket_ = std::move(opened->fd);
        framing_ = opened->framing;
        address_ = address;
        addressLength_ = length;
        runIdentifier_ = opened->identifier;
        // A raw socket hears the replies meant for other processes too, so identifiers are
        // compared there.
        matchIdentifier_ = opened->kind == SocketKind::Raw;
        // The kernel fills in the checksum for ping sockets and for raw ICMPv6; raw IPv4 messages
        // must carry their own.
        checksum_ = opened->kind == SocketKind::Raw && address.ss_family == AF_INET;
        nextSequence_ = 0;
        pending_.clear();
        // The identifier actually bound becomes the pinger's own: description shows it and the
        // next set-up tries it first.
        identifier_ = opened->identifier;
        socketKind_ = opened->kind;
        phase_ = Phase::SetUp;
        complete(std::move(completion), nullptr);
    }

    void begin(uint64_t generation, double period, double timeout) {
        {
            std::lock_guard g(mutex_);
            if (generation_ != generation) return;  // stopped meanwhile; the stop's work follows
        }
        runGeneration_ = generation;
        // A period that is zero, negative or not finite gives one request and no repeat, as the
        // next send then lies at infinity.
        runPeriod_ = period > 0 && std::isfinite(period) ? period : kNever;
        // A negative time-out counts as zero, and one that is not finite means requests do not
        // expire.
        runTimeout_ = std::isfinite(timeout) ? std::max(timeout, 0.0) : kNever;
        // Due at once: the loop sends after it has run its jobs, so the first request leaves in
        // the same pass.
        nextSend_ = monotonicNow();
        Engine::shared().add(self(), socket_.get());
    }

    void end() {
        // Comes before the socket is closed, as remove still needs the descriptor to take it out
        // of epoll.
        Engine::shared().remove(this);
        socket_.reset();
        // Requests still waiting are dropped without a time-out event.
        pending_.clear();
        nextSend_ = kNever;
    }

    // Delivers an event on the main queue unless the pinger was stopped since the run began.
    template <class Call>
    void deliver(Call call) {
        // Captures the generation of the run, not the current one, so that the check on the main
        // queue can tell whether this run was stopped.
        dispatch::mainQueue()->async([self = self(), generation = runGeneration_, call = std::move(call)] {
            std::shared_ptr<PingerDelegate> delegate;
            {
                std::lock_guard g(self->mutex_);
                if (self->generation_ != generation) return;
                delegate = self->delegate_.lock();
            }
            // Called without the lock, so the delegate may call stop or the setters from inside an
            // event.
            if (delegate) call(*delegate, std::static_pointer_cast<Pinger>(self));
        });
    }

    void send(double now);

    mutable std::mutex mutex_;
    std::weak_ptr<PingerDelegate> delegate_;
    std::string host_;
    double period_ = 1.0;
    double timeout_ = 1.0;
    Phase phase_ = Phase::Idle;
    uint64_t generation_ = 0;  // advanced by every stop
    uint16_t identifier_;
    SocketKind socketKind_ = SocketKind::None;

    // Engine thread only (and the set-up's open, which runs there).
    UniqueFd socket_;
    packet::Framing framing_ = packet::Framing::IPv4;
    sockaddr_storage address_{};
    socklen_t addressLength_ = 0;
    // The engine thread's own copy, so that send and receive need no lock to read the identifier.
    uint16_t runIdentifier_ = 0;
    bool matchIdentifier_ = false;
    bool checksum_ = false;
    // Starts at 0 with each set-up and wraps from 65535 back to 0.
    uint16_t nextSequence_ = 0;
    uint64_t runGeneration_ = 0;
    double runPeriod_ = kNever;
    double runTimeout_ = kNever;
    double nextSend_ = kNever;
    // Requests sent and neither answered nor expired, by sequence number.
    std::map<uint16_t, Pending> pending_;
};

// Sends one request and enters it in the table. A failed send still uses up its sequence number.
void SystemPinger::send(double now) {
    const uint16_t sequence = nextSequence_++;
    const packet::Family family = address_.ss_family == AF_INET ? packet::Family::IPv4 : packet::Family::IPv6;
    const std::vector<uint8_t> message = packet::buildRequest(family, runIdentifier_, sequence, checksum_);
    // Taken just before the send and from the real-time clock, the one the kernel uses for its
    // receive stamps.
    timespec sent{};
    ::clock_gettime(CLOCK_REALTIME, &sent);
    const ssize_t n = ::sendto(socket_.get(), message.data(), message.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&address_), addressLength_);
    // A request that was not sent whole is not entered in the table, so no time-out follows the
    // failure event. A short send sets no errno and is reported as EMSGSIZE.
    if (n != static_cast<ssize_t>(message.size())) {
        ErrorPtr error = posixError(n < 0 ? errno : EMSGSIZE, "sendto");
        EchoSummary summary{sequence, kEchoFailure, 0};
        deliver([summary, error](PingerDelegate& d, const std::shared_ptr<Pinger>& p) {
            d.pingerFailedToSend(p, summary, error);
        });
        return;
    }
    // With an infinite time-out the deadline is infinite too. Once the numbers have wrapped, a
    // request still waiting under the same number is replaced.
    pending_[sequence] = Pending{sent, now + runTimeout_};
    EchoSummary summary{sequence, kEchoPending, 0};
    deliver([summary](PingerDelegate& d, const std::shared_ptr<Pinger>& p) { d.pingerSentRequest(p, summary); });
}

void SystemPinger::sendDue(double now) {
    if (nextSend_ > now) return;
    send(now);
    // Counts from the planned time, not from now, so small delays do not add up. With period 1, a
    // send planned for 10.0 and made at 10.3 plans 11.0; one made at 12.5 would plan 11.0, already
    // past, and so gets 13.5.
    nextSend_ += runPeriod_;
    // Behind by a whole period or more (a stalled thread): the missed requests are skipped, not sent in a burst.
    if (nextSend_ <= now) nextSend_ = now + runPeriod_;
}

// Reports and removes requests whose deadline has been reached; a deadline equal to now counts, in
// line with hasExpired.
void SystemPinger::expire(double now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        // Built before the erase, which destroys the entry the number is read from.
        EchoSummary summary{it->first, kEchoFailure, 0};
        it = pending_.erase(it);
        deliver([summary](PingerDelegate& d, const std::shared_ptr<Pinger>& p) { d.pingerTimedOut(p, summary); });
    }
}

// Reads until the socket is empty, fails or the limit per pass is reached. It does not block, so
// the loop may also call it without an epoll event.
void SystemPinger::receive() {
    for (int count = 0; count < kMaxDatagramsPerPass; ++count) {
        alignas(8) uint8_t buffer[kReceiveBuffer];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
        sockaddr_storage from{};
        iovec vector{buffer, sizeof buffer};
        // Built anew for each datagram, because recvmsg overwrites the name and control lengths
        // with what it received.
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            // Nothing is left to read, which is the normal way out.
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            ErrorPtr error = posixError(err, "recvmsg");
            // Reported without ending the run: the socket stays watched and requests go on.
            deliver([error](PingerDelegate& d, const std::shared_ptr<Pinger>& p) { d.pingerFailed(p, error); });
            return;
        }
        timespec received{};
        bool stamped = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            // The kernel's stamp marks the arrival itself, so the time until this thread gets to
            // run does not lengthen the round trip.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                std::memcpy(&received, CMSG_DATA(c), sizeof received);
                stamped = true;
            }
        }
        if (!stamped) ::clock_gettime(CLOCK_REALTIME, &received);

        const std::optional<packet::Echo> echo =
            packet::parseReply(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), framing_,
                               matchIdentifier_ ? std::optional<uint16_t>(runIdentifier_) : std::nullopt);
        if (!echo) continue;
        auto pending = pending_.find(echo->sequence);
        // No request waits under this number: the reply is a duplicate, came after its time-out,
        // or answers something not sent in this run.
        if (pending == pending_.end()) {
            EchoSummary summary{echo->sequence, kEchoPending, 0};
            deliver([summary](PingerDelegate& d, const std::shared_ptr<Pinger>& p) {
                d.pingerReceivedUnexpectedReply(p, summary);
            });
            continue;
        }
        // The real-time clock can be set back between the two stamps; the result is then held at
        // zero.
        const double rtt = std::max(0.0, secondsBetween(pending->second.sent, received));
        EchoSummary summary{echo->sequence, kEchoSuccess, rtt};
        pending_.erase(pending);
        deliver([summary](PingerDelegate& d, const std::shared_ptr<Pinger>& p) { d.pingerReceivedReply(p, summary); });
    }
}

// Starts watching the pinger. It is entered in the map even when epoll refuses the socket, so
// sends and time-outs still work.
void Engine::add(const std::shared_ptr<SystemPinger>& pinger, int fd) {
    const uint64_t token = nextToken_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        // Replies are then read when a time-out comes due.
        consoleLog(fmt::format("IcmpEcho: cannot watch a ping socket: {}", std::strerror(errno)));
    }
    // This pointer keeps a running pinger alive after its owner lets go of it; only the work
    // posted by stop removes it.
    running_[token] = pinger;
}

// A pinger that was set up but not started is not in the map, and nothing happens.
void Engine::remove(SystemPinger* pinger) {
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->second.get() != pinger) continue;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, pinger->fd(), nullptr);
        running_.erase(it);  // the stop's job still holds the pinger
        return;
    }
}

void Engine::runJobs() {
    uint64_t count;
    // The eventfd is emptied before the jobs are taken. A job posted in between then causes one
    // needless pass at worst, while the other order could swallow its wake-up.
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard g(mutex_);
        // The jobs run without the lock, so they may post further jobs, which wait for the next
        // pass.
        jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
}

// Gives the epoll time-out: -1 waits until an event, 0 does not wait. Rounding up matters: a
// deadline 0.4 ms away gives 1, where 0 would make the loop spin until it is due.
int Engine::waitMilliseconds(double now) const {
    double deadline = kNever;
    for (const auto& entry : running_) deadline = std::min(deadline, entry.second->nextDeadline());
    if (deadline == kNever) return -1;
    const double milliseconds = std::ceil((deadline - now) * 1000.0);
    if (milliseconds <= 0) return 0;
    // A longer wait is cut to the largest int; the loop then wakes without work and waits again.
    return milliseconds >= INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

// Each pass reads replies, expires requests, runs jobs and sends what is due. Jobs come after the
// walks over running_ because they add and remove its entries.
void Engine::run() {
    ::pthread_setname_np(::pthread_self(), "IcmpEcho");
    constexpr int kMaxEvents = 32;
    epoll_event events[kMaxEvents];
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, waitMilliseconds(monotonicNow()));
        const double now = monotonicNow();
        // An interrupted wait leaves n at -1: the event loop below is skipped, but time-outs and
        // sends are still handled. Any other failure ends the process.
        if (n < 0 && errno != EINTR) {
            consoleLog(fmt::format("IcmpEcho: epoll_wait failed: {}", std::strerror(errno)));
            std::abort();
        }
        bool wake = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeToken) {
                wake = true;
                continue;
            }
            auto it = running_.find(events[i].data.u64);
            // The token may belong to a pinger that is no longer running; its event is ignored.
            if (it != running_.end()) it->second->receive();
        }
        // Replies already queued count before their requests' time-outs.
        for (auto& entry : running_) {
            if (entry.second->hasExpired(now)) {
                entry.second->receive();
                entry.second->expire(now);
            }
        }
        if (wake) runJobs();
        // Read again because a pinger started by the jobs is due at a time later than now; with
        // the old reading its first request would wait for another pass.
        const double sendTime = monotonicNow();
        for (auto& entry : running_) entry.second->sendDue(sendTime);
    }
}

}  // namespace

// Made as a shared_ptr because the pinger hands out references to itself through shared_from_this.
std::shared_ptr<Pinger> makeSystemPinger() { return std::make_shared<SystemPinger>(); }

}  // namespace platform::icmp
