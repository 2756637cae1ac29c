/*
 * Turns the kernel's route and link state into reachability flags and reports changes of them
 * through a callback. An event read by the Monitor's thread marks the live targets dirty; a dirty
 * target evaluates itself on its own serial queue after a short delay, and a changed value goes to
 * the queue the user attached. Address evaluation asks the kernel over a short-lived socket, and
 * names are resolved to an address first. A generation number ties queued jobs to one attachment,
 * so jobs left from before a detach find themselves stale and do nothing.
 */
#include "platform/reachability.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/durations.hpp"
#include "platform/rtnetlink.hpp"
#include "platform/unique_fd.hpp"

namespace platform::reachability {

// The base versions monitor nothing: attaching is refused and the flags are unknown.
void Target::setCallback(std::function<void(uint32_t)>) {}
bool Target::setQueue(dispatch::QueuePtr) { return false; }
std::optional<uint32_t> Target::flags() { return std::nullopt; }

namespace {

// A larger event datagram arrives truncated, which eventNeedsReevaluation takes as a change, so no
// event is lost by the limit.
constexpr size_t kReceiveBuffer = 64 * 1024;

// Sends one request on a socket of its own and feeds each datagram to `feed` until it reports the
// answer complete. False when the socket fails or no answer comes in time.
template <class Feed>
bool request(rtnetlink::Message& message, Feed&& feed) {
    rtnetlink::RequestSocket socket;
    if (!socket.open()) return false;
    return socket.exchange(message, [&](rtnetlink::Span data, uint32_t pid, uint32_t seq) {
        return feed(data, pid, seq, socket.portId());
    });
}

// Empty means that the kernel could not be asked, which the caller keeps apart from false, an
// answer without a default route.
std::optional<bool> defaultRouteIn(int family) {
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(family);
    rtnetlink::Message msg(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, body);
    rtnetlink::RouteDump dump;
    bool ok = request(msg, [&](rtnetlink::Span data, uint32_t pid, uint32_t seq, uint32_t port) {
        rtnetlink::parseRouteDump(data, pid, seq, port, dump);
        return dump.done;
    });
    if (!ok) return std::nullopt;
    return dump.defaultRoute;
}

// Empty when the request fails or the kernel answers with an error, for example because the
// interface vanished after the route look-up; flagsForRoute counts that as a link that is down.
std::optional<unsigned> linkFlags(int index) {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    rtnetlink::Message msg(RTM_GETLINK, NLM_F_REQUEST, body);
    rtnetlink::LinkReply reply;
    bool ok = request(msg, [&](rtnetlink::Span data, uint32_t pid, uint32_t seq, uint32_t port) {
        rtnetlink::parseLink(data, pid, seq, port, reply);
        return reply.complete;
    });
    if (!ok || reply.error != 0) return std::nullopt;
    return reply.flags;
}

std::optional<uint32_t> evaluateAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        // Zero asks for a default route of either family. One family that cannot be asked counts
        // as having none; only when both fail is the result empty. With IPv4 failing and an IPv6
        // default route present, the result is kReachable.
        if (in.sin_addr.s_addr == 0) {
            auto v4 = defaultRouteIn(AF_INET);
            auto v6 = defaultRouteIn(AF_INET6);
            if (!v4 && !v6) return std::nullopt;
            return (v4.value_or(false) || v6.value_or(false)) ? kReachable : 0u;
        }
    }
    const bool v4 = address.ss_family == AF_INET;
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(address.ss_family);
    // The full prefix length asks for the route to this one host; it must match the attribute
    // below, 32 bits for 4 bytes or 128 bits for 16.
    body.rtm_dst_len = v4 ? 32 : 128;
    rtnetlink::Message msg(RTM_GETROUTE, NLM_F_REQUEST, body);
    if (v4) {
        msg.addAttribute(RTA_DST, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    } else {
        msg.addAttribute(RTA_DST, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    }
    rtnetlink::RouteReply reply;
    bool ok = request(msg, [&](rtnetlink::Span data, uint32_t pid, uint32_t seq, uint32_t port) {
        rtnetlink::parseRouteGet(data, pid, seq, port, reply);
        return reply.complete;
    });
    // Only a failed exchange is unknown. An error sent by the kernel, such as "network
    // unreachable", is a complete answer, and flagsForRoute turns it into 0.
    if (!ok) return std::nullopt;
    std::optional<unsigned> link;
    // Only a unicast route depends on the state of its output interface, so other route types save
    // the second request.
    if (reply.error == 0 && reply.type == RTN_UNICAST && reply.oif) link = linkFlags(*reply.oif);
    return rtnetlink::flagsForRoute(reply, link);
}

// Recognises numeric addresses so that they skip the resolver. inet_pton takes only the full
// dotted form for IPv4, so "10.1" is no literal and goes on to getaddrinfo.
std::optional<sockaddr_storage> literal(const std::string& host) {
    sockaddr_storage out{};
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        return out;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        return out;
    }
    return std::nullopt;
}

std::optional<uint32_t> evaluateName(const std::string& host) {
    if (auto address = literal(host)) return evaluateAddress(*address);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    // A name that does not resolve is a definite 0, not an unknown state, so the caller sees it as
    // unreachable.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 0u;
    sockaddr_storage address{};
    // Only the first address of the list is judged. It is copied out, bounded by the size of the
    // storage, before the list is freed.
    std::memcpy(&address, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof address));
    ::freeaddrinfo(list);
    return evaluateAddress(address);
}

class NetlinkTarget;

// The process-wide monitor: one multicast socket and one receiving thread while any target is attached.
class Monitor {
public:
    // The monitor is not destroyed at exit, so a target that dies late can still call remove().
    static Monitor& shared() {
        static Monitor* monitor = new Monitor;
        return *monitor;
    }
    bool add(NetlinkTarget* raw, std::weak_ptr<NetlinkTarget> target);
    void remove(NetlinkTarget* raw);

private:
    // Both descriptors are shared with the receiving thread, so they stay open until it has left
    // poll(), even though remove() drops the monitor's own reference earlier.
    struct Fds {
        UniqueFd socket;
        UniqueFd wake;
    };
    void run(const std::shared_ptr<Fds>& fds);
    void markAll();

    std::mutex mutex_;
    // Keyed by the raw pointer because a target removes itself from its destructor, when its weak
    // pointer can no longer be locked.
    std::map<NetlinkTarget*, std::weak_ptr<NetlinkTarget>> targets_;
    std::thread thread_;
    std::shared_ptr<Fds> fds_;  // shared with the receiving thread
};

// One monitored address or name. mutex_ guards the attachment state and is released before
// evaluating, calling back or entering the Monitor; deliverMutex_ is held for the length of a
// callback and is taken before mutex_, not after it. Instances must be owned by a shared_ptr,
// since queued jobs refer to them through weak_from_this().
class NetlinkTarget : public Target, public std::enable_shared_from_this<NetlinkTarget> {
public:
    explicit NetlinkTarget(std::function<std::optional<uint32_t>()> evaluate)
        : evaluate_(std::move(evaluate)), evalQueue_(dispatch::serialQueue("reachability.evaluate")) {}
    ~NetlinkTarget() override { Monitor::shared().remove(this); }

    void setCallback(std::function<void(uint32_t)> callback) override {
        std::lock_guard g(mutex_);
        callback_ = std::move(callback);
    }

    // Attaching an already attached target fails and leaves it as it was; to change queues, detach
    // with null first.
    bool setQueue(dispatch::QueuePtr queue) override {
        if (!queue) {
            detach();
            return true;
        }
        {
            std::lock_guard g(mutex_);
            if (queue_) return false;
            queue_ = std::move(queue);
            ++generation_;
            // Forgetting the last value makes the first evaluation count as a change, so a new
            // attachment gets its callback even if the flags are the same as before.
            lastQueued_.reset();
            pending_.clear();
            scheduled_ = false;
        }
        // Registered after the state is set, so an event that arrives at once already finds a
        // queue. If it fails, the state is rolled back and the generation raised, which voids a
        // job scheduled meanwhile.
        if (!Monitor::shared().add(this, weak_from_this())) {
            std::lock_guard g(mutex_);
            queue_.reset();
            ++generation_;
            return false;
        }
        schedule(0);
        return true;
    }

    // Runs on the caller's thread and can block on the resolver or the kernel's answer.
    std::optional<uint32_t> flags() override { return evaluate_(); }

    // The delay gathers a burst: the first event starts it, and further ones find scheduled_ set
    // and add nothing.
    void markDirty() { schedule(seconds(dur::ReachabilityTargetCoalesce)); }

private:
    void detach() {
        bool attached;
        {
            std::lock_guard g(mutex_);
            attached = queue_ != nullptr;
            queue_.reset();
            ++generation_;
            pending_.clear();
            scheduled_ = false;
        }
        if (attached) Monitor::shared().remove(this);
        // A callback that detaches its own target already holds deliverMutex_ on this thread;
        // waiting for it here would deadlock.
        if (delivering_.load() == std::this_thread::get_id()) return;
        std::lock_guard wait(deliverMutex_);  // a running callback ends first
    }

    void schedule(double delay) {
        uint64_t generation;
        {
            std::lock_guard g(mutex_);
            if (!queue_ || scheduled_) return;
            scheduled_ = true;
            generation = generation_;
        }
        // A waiting job holds only a weak pointer, so it does not keep an abandoned target alive.
        std::weak_ptr<NetlinkTarget> weak = weak_from_this();
        evalQueue_->after(delay, [weak, generation] {
            if (auto self = weak.lock()) self->evaluateAndQueue(generation);
        });
    }

    void evaluateAndQueue(uint64_t generation) {
        {
            std::lock_guard g(mutex_);
            if (generation != generation_) return;
            // Cleared before the evaluation starts, so an event that arrives while it runs
            // schedules another one. Cleared afterwards, such an event would be lost.
            scheduled_ = false;
        }
        uint32_t value = evaluate_().value_or(0);
        dispatch::QueuePtr queue;
        {
            std::lock_guard g(mutex_);
            // Checked again because evaluate_() ran without the lock and the target may have been
            // detached or attached anew meanwhile.
            if (generation != generation_ || !queue_) return;
            // Only changes are delivered: evaluations of 2, 2 and 0 give callbacks with 2 and 0.
            if (lastQueued_ && *lastQueued_ == value) return;
            lastQueued_ = value;
            pending_.push_back(value);
            queue = queue_;
        }
        std::weak_ptr<NetlinkTarget> weak = weak_from_this();
        queue->async([weak, generation] {
            if (auto self = weak.lock()) self->deliverOne(generation);
        });
    }

    // Each job delivers the oldest queued value, so callbacks keep their order even on a concurrent queue.
    void deliverOne(uint64_t generation) {
        // Held until the callback returns; detach() locks the same mutex to wait for it.
        std::lock_guard lane(deliverMutex_);
        uint32_t value;
        std::function<void(uint32_t)> callback;
        {
            std::lock_guard g(mutex_);
            if (generation != generation_ || !queue_ || pending_.empty()) return;
            value = pending_.front();
            pending_.pop_front();
            callback = callback_;
        }
        if (!callback) return;
        // Names the thread inside the callback, so that detach() can recognise a call from there.
        // mutex_ is free by now, so the callback may call setCallback or setQueue.
        delivering_.store(std::this_thread::get_id());
        callback(value);
        delivering_.store(std::thread::id{});
    }

    std::function<std::optional<uint32_t>()> evaluate_;
    dispatch::QueuePtr evalQueue_;
    std::mutex mutex_;
    std::function<void(uint32_t)> callback_;
    dispatch::QueuePtr queue_;
    uint64_t generation_ = 0;
    bool scheduled_ = false;
    std::optional<uint32_t> lastQueued_;
    std::deque<uint32_t> pending_;
    std::mutex deliverMutex_;
    std::atomic<std::thread::id> delivering_{};
};

// The first target opens the socket and starts the thread. A failure leaves the map empty, so the
// next add tries again from the start.
bool Monitor::add(NetlinkTarget* raw, std::weak_ptr<NetlinkTarget> target) {
    std::lock_guard g(mutex_);
    if (targets_.empty()) {
        UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!sock) return false;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return false;
        fds_ = std::make_shared<Fds>(Fds{std::move(sock), std::move(wake)});
        thread_ = std::thread([this, fds = fds_] { run(fds); });
    }
    targets_[raw] = std::move(target);
    return true;
}

void Monitor::remove(NetlinkTarget* raw) {
    std::thread stopping;
    {
        std::lock_guard g(mutex_);
        // Does nothing for a target that is not registered, so detaching and then destroying one
        // is harmless. The thread stops only with the last target.
        if (targets_.erase(raw) == 0 || !targets_.empty()) return;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fds_->wake.get(), &one, sizeof one);
        // Moved to a local so that the join happens without mutex_, which markAll() on that thread
        // may be waiting for. A new add() can start a fresh thread meanwhile.
        stopping = std::move(thread_);
        fds_.reset();
    }
    if (stopping.joinable()) {
        // markAll() may hold the last reference to a target, whose destructor then gets here on
        // the receiving thread; a thread cannot join itself.
        if (stopping.get_id() == std::this_thread::get_id()) {
            stopping.detach();
        } else {
            stopping.join();
        }
    }
}

void Monitor::markAll() {
    // Strong references are gathered under the lock but used and dropped after it, because
    // dropping the last one runs remove(), which locks mutex_ again.
    std::vector<std::shared_ptr<NetlinkTarget>> live;
    {
        std::lock_guard g(mutex_);
        for (auto& [raw, weak] : targets_) {
            if (auto t = weak.lock()) live.push_back(std::move(t));
        }
    }
    for (auto& t : live) t->markDirty();
}

void Monitor::run(const std::shared_ptr<Fds>& fdsHeld) {
    const int socketFd = fdsHeld->socket.get();
    const int wakeFd = fdsHeld->wake.get();
    std::vector<uint8_t> buffer(kReceiveBuffer);
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake descriptor comes first, so a stop request wins over events still waiting.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        std::optional<rtnetlink::Received> got = rtnetlink::receive(socketFd, buffer, MSG_DONTWAIT);
        if (!got) {
            // ENOBUFS means that the kernel dropped events for lack of buffer space. Which ones is
            // unknown, so every live target is checked again.
            if (errno == ENOBUFS) markAll();
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            return;
        }
        if (rtnetlink::eventNeedsReevaluation(got->bytes, got->senderPid, got->flags)) {
            markAll();
        }
    }
}

}  // namespace

std::shared_ptr<Target> Target::withAddress(const sockaddr_storage& address) {
    // Refused here because evaluateAddress treats whatever is not AF_INET as an IPv6 address.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return nullptr;
    return std::make_shared<NetlinkTarget>([address] { return evaluateAddress(address); });
}

std::shared_ptr<Target> Target::withName(std::string host) {
    if (host.empty()) return nullptr;
    return std::make_shared<NetlinkTarget>([host = std::move(host)] { return evaluateName(host); });
}

}  // namespace platform::reachability
