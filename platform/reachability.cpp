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

void Target::setCallback(std::function<void(uint32_t)>) {}
bool Target::setQueue(dispatch::QueuePtr) { return false; }
std::optional<uint32_t> Target::flags() { return std::nullopt; }

namespace {

constexpr size_t kReceiveBuffer = 64 * 1024;
constexpr int kRequestWaitMs = 5000;

std::atomic<uint32_t> gSequence{1};

// One short-lived request socket: sends the request and feeds each datagram to `feed` until it
// reports the answer complete. False when the socket fails or no answer comes in time.
class Request {
public:
    bool open() {
        fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd_) return false;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        socklen_t len = sizeof local;
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
        portId_ = local.nl_pid;
        return true;
    }
    uint32_t portId() const { return portId_; }

    template <class Feed>
    bool run(std::vector<uint8_t>& message, Feed&& feed) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0) {
            return false;
        }
        std::vector<uint8_t> buffer(kReceiveBuffer);
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            int n = ::poll(&p, 1, kRequestWaitMs);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sockaddr_nl from{};
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            ssize_t got = ::recvmsg(fd_.get(), &msg, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if ((msg.msg_flags & MSG_TRUNC) != 0) return false;
            if (feed(rtnetlink::Span(buffer.data(), static_cast<size_t>(got)), from.nl_pid)) return true;
        }
    }

private:
    UniqueFd fd_;
    uint32_t portId_ = 0;
};

template <class Body>
std::vector<uint8_t> message(uint16_t type, uint16_t flags, uint32_t seq, const Body& body) {
    std::vector<uint8_t> out(NLMSG_SPACE(sizeof(Body)));
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(Body)));
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + NLMSG_HDRLEN, &body, sizeof body);
    return out;
}

void appendAttribute(std::vector<uint8_t>& msg, uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(msg.size());
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    a.rta_type = type;
    msg.resize(at + RTA_SPACE(len));
    std::memcpy(msg.data() + at, &a, sizeof a);
    std::memcpy(msg.data() + at + RTA_LENGTH(0), data, len);
    uint32_t total = static_cast<uint32_t>(msg.size());
    std::memcpy(msg.data(), &total, sizeof total);
}

std::optional<bool> defaultRouteIn(int family) {
    Request req;
    if (!req.open()) return std::nullopt;
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(family);
    uint32_t seq = gSequence++;
    auto msg = message(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, seq, body);
    rtnetlink::RouteDump dump;
    bool ok = req.run(msg, [&](rtnetlink::Span data, uint32_t pid) {
        rtnetlink::parseRouteDump(data, pid, seq, req.portId(), dump);
        return dump.done;
    });
    if (!ok) return std::nullopt;
    return dump.defaultRoute;
}

std::optional<unsigned> linkFlags(int index) {
    Request req;
    if (!req.open()) return std::nullopt;
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    uint32_t seq = gSequence++;
    auto msg = message(RTM_GETLINK, NLM_F_REQUEST, seq, body);
    rtnetlink::LinkReply reply;
    bool ok = req.run(msg, [&](rtnetlink::Span data, uint32_t pid) {
        rtnetlink::parseLink(data, pid, seq, req.portId(), reply);
        return reply.complete;
    });
    if (!ok || reply.error != 0) return std::nullopt;
    return reply.flags;
}

std::optional<uint32_t> evaluateAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (in.sin_addr.s_addr == 0) {
            auto v4 = defaultRouteIn(AF_INET);
            auto v6 = defaultRouteIn(AF_INET6);
            if (!v4 && !v6) return std::nullopt;
            return (v4.value_or(false) || v6.value_or(false)) ? kReachable : 0u;
        }
    }
    Request req;
    if (!req.open()) return std::nullopt;
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(address.ss_family);
    uint32_t seq = gSequence++;
    auto msg = message(RTM_GETROUTE, NLM_F_REQUEST, seq, body);
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        body.rtm_dst_len = 32;
        msg = message(RTM_GETROUTE, NLM_F_REQUEST, seq, body);
        appendAttribute(msg, RTA_DST, &in.sin_addr, 4);
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        body.rtm_dst_len = 128;
        msg = message(RTM_GETROUTE, NLM_F_REQUEST, seq, body);
        appendAttribute(msg, RTA_DST, &in6.sin6_addr, 16);
    }
    rtnetlink::RouteReply reply;
    bool ok = req.run(msg, [&](rtnetlink::Span data, uint32_t pid) {
        rtnetlink::parseRouteGet(data, pid, seq, req.portId(), reply);
        return reply.complete;
    });
    if (!ok) return std::nullopt;
    std::optional<unsigned> link;
    if (reply.error == 0 && reply.type == RTN_UNICAST && reply.oif) link = linkFlags(*reply.oif);
    return rtnetlink::flagsForRoute(reply, link);
}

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
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 0u;
    sockaddr_storage address{};
    std::memcpy(&address, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof address));
    ::freeaddrinfo(list);
    return evaluateAddress(address);
}

class NetlinkTarget;

// The process-wide monitor: one multicast socket and one receiving thread while any target is attached.
class Monitor {
public:
    static Monitor& shared() {
        static Monitor* monitor = new Monitor;
        return *monitor;
    }
    bool add(NetlinkTarget* raw, std::weak_ptr<NetlinkTarget> target);
    void remove(NetlinkTarget* raw);

private:
    struct Fds {
        UniqueFd socket;
        UniqueFd wake;
    };
    void run(const std::shared_ptr<Fds>& fds);
    void markAll();

    std::mutex mutex_;
    std::map<NetlinkTarget*, std::weak_ptr<NetlinkTarget>> targets_;
    std::thread thread_;
    std::shared_ptr<Fds> fds_;  // shared with the receiving thread
};

class NetlinkTarget : public Target, public std::enable_shared_from_this<NetlinkTarget> {
public:
    explicit NetlinkTarget(std::function<std::optional<uint32_t>()> evaluate)
        : evaluate_(std::move(evaluate)), evalQueue_(dispatch::serialQueue("reachability.evaluate")) {}
    ~NetlinkTarget() override { Monitor::shared().remove(this); }

    void setCallback(std::function<void(uint32_t)> callback) override {
        std::lock_guard g(mutex_);
        callback_ = std::move(callback);
    }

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
            lastQueued_.reset();
            pending_.clear();
            scheduled_ = false;
        }
        if (!Monitor::shared().add(this, weak_from_this())) {
            std::lock_guard g(mutex_);
            queue_.reset();
            ++generation_;
            return false;
        }
        schedule(0);
        return true;
    }

    std::optional<uint32_t> flags() override { return evaluate_(); }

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
        std::weak_ptr<NetlinkTarget> weak = weak_from_this();
        evalQueue_->after(delay, [weak, generation] {
            if (auto self = weak.lock()) self->evaluateAndQueue(generation);
        });
    }

    void evaluateAndQueue(uint64_t generation) {
        {
            std::lock_guard g(mutex_);
            if (generation != generation_) return;
            scheduled_ = false;
        }
        uint32_t value = evaluate_().value_or(0);
        dispatch::QueuePtr queue;
        {
            std::lock_guard g(mutex_);
            if (generation != generation_ || !queue_) return;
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
        if (targets_.erase(raw) == 0 || !targets_.empty()) return;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fds_->wake.get(), &one, sizeof one);
        stopping = std::move(thread_);
        fds_.reset();
    }
    if (stopping.joinable()) {
        if (stopping.get_id() == std::this_thread::get_id()) {
            stopping.detach();
        } else {
            stopping.join();
        }
    }
}

void Monitor::markAll() {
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
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        sockaddr_nl from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t got = ::recvmsg(socketFd, &msg, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == ENOBUFS) markAll();
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            return;
        }
        if (rtnetlink::eventNeedsReevaluation(rtnetlink::Span(buffer.data(), static_cast<size_t>(got)), from.nl_pid,
                                              msg.msg_flags)) {
            markAll();
        }
    }
}

}  // namespace

std::shared_ptr<Target> Target::withAddress(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return nullptr;
    return std::make_shared<NetlinkTarget>([address] { return evaluateAddress(address); });
}

std::shared_ptr<Target> Target::withName(std::string host) {
    if (host.empty()) return nullptr;
    return std::make_shared<NetlinkTarget>([host = std::move(host)] { return evaluateName(host); });
}

}  // namespace platform::reachability
