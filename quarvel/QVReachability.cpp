/*
 * Turns the route flags of a reachability target into one yes/no state and posts notifications
 * about it. make() sets up the target in the order callback, first reading, queue, and hands it to
 * the watcher only when all of these succeed. Later flags come through QVReachabilityCB to
 * handleFlags, which updates the state under the mutex and posts after releasing it.
 */
#include "quarvel/QVReachability.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/console.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"

namespace reach = platform::reachability;

namespace {

// A route that still requires a connection counts as unreachable: kReachable alone gives true,
// kReachable with kConnectionRequired gives false.
bool reachableFrom(uint32_t flags) {
    return (flags & reach::kReachable) != 0 && (flags & reach::kConnectionRequired) == 0;
}

std::shared_ptr<reach::Target> defaultTarget() {
    sockaddr_storage zero{};
    auto* in = reinterpret_cast<sockaddr_in*>(&zero);
    in->sin_family = AF_INET;
    return reach::Target::withAddress(zero);
}

}  // namespace

std::string QVReachability::flagsText(uint32_t flags) {
    static constexpr std::pair<uint32_t, const char*> kWords[] = {
        {reach::kTransientConnection, " transient"}, {reach::kReachable, " reachable"},
        {reach::kConnectionRequired, " connReq"},    {reach::kConnectionOnTraffic, " connOnTraf"},
        {reach::kInterventionRequired, " intReq"},   {reach::kConnectionOnDemand, " connOnDem"},
        {reach::kIsLocalAddress, " isLocal"},        {reach::kIsDirect, " isDirect"},
    };
    std::string out;
    for (const auto& [bit, word] : kWords) {
        if ((flags & bit) != 0) out += word;
    }
    return out;
}

std::shared_ptr<QVReachability> QVReachability::make(platform::dispatch::QueuePtr queue, TargetFactory factory) {
    auto fail = [] {
        platform::console::log("ERR: [QVReachability init] failed");
        return std::shared_ptr<QVReachability>();
    };
    if (!queue) return fail();
    std::shared_ptr<reach::Target> target = factory ? factory() : defaultTarget();
    if (!target) return fail();
    std::shared_ptr<QVReachability> self(new QVReachability);
    // The watcher owns the target, so a strong capture would form a cycle and the destructor would
    // never run.
    std::weak_ptr<QVReachability> weak = self;
    target->setCallback([weak](uint32_t flags) {
        if (auto strong = weak.lock()) QVReachabilityCB(flags, strong.get());
    });
    std::optional<uint32_t> flags = target->flags();
    if (!flags) return fail();
    // Set before the queue is attached, so a callback delivered there compares with this reading
    // and not with the default false.
    self->isReachable_ = reachableFrom(*flags);
    if (!target->setQueue(std::move(queue))) return fail();
    self->rr_ = std::move(target);
    return self;
}

QVReachability::~QVReachability() {
    if (rr_) {
        rr_->setQueue(nullptr);
        rr_->setCallback({});
    }
}

bool QVReachability::isReachable() const {
    std::lock_guard g(mutex_);
    return isReachable_;
}

void QVReachability::handleFlags(uint32_t flags) {
    QVLog(1, "Reachability flags:{}", flagsText(flags));
    bool now = reachableFrom(flags);
    bool changed;
    {
        // Compare and store are one step under the lock. Posting waits until it is released,
        // because an observer that calls isReachable() would otherwise block on the same mutex.
        std::lock_guard g(mutex_);
        changed = now != isReachable_;
        isReachable_ = now;
    }
    auto& center = platform::NotificationCenter::defaultCenter();
    if (changed) center.post(QVReachabilityUpdatedNotification, this);
    center.post(QVReachabilityCBNotification, this);
}

void QVReachabilityCB(uint32_t flags, void* info) {
    if (info == nullptr) return;
    static_cast<QVReachability*>(info)->handleFlags(flags);
}
