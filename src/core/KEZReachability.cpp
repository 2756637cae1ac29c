/*
 * Keeps the external IPv4 and IPv6 addresses up to date and watches whether a host can be reached.
 * A check runs up to three tries, each with a new checker, and stores its outcome with change
 * notices before it calls back. The watcher drives such checks: start, reachability reports and
 * finished timed checks ask for the next one through a single replaceable timer. pendingLock_
 * guards the running tries and watchLock_ the watcher's state; callbacks and notifications run
 * outside both.
 */
#include "core/KEZReachability.hpp"

#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/console.hpp"
#include "platform/defaults.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/hostname.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kLevelWarning = 4;
constexpr int32_t kLevelError = 8;
constexpr int kLastTry = 3;
constexpr std::string_view kIPv4Key = "ipv4Address";
constexpr std::string_view kIPv6Key = "ipv6Address";
constexpr size_t kMaxHostLength = 253;

namespace reach = platform::reachability;

// The watcher's queue, made once per process.
platform::dispatch::QueuePtr watcherQueue() {
    static const platform::dispatch::QueuePtr queue = platform::dispatch::concurrentQueue("KEZReachability_q");
    return queue;
}

}  // namespace

namespace KEZReachabilityDetail {

// Keeps interfaces that are up and are neither loopback nor point-to-point, which leaves out
// tunnels of that kind. A null list gives an empty result, and the caller still owns the list.
std::vector<QVIPAddress> interfaceAddressesIn(const ifaddrs* list) {
    std::vector<QVIPAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
        // getifaddrs() may report an interface without an address.
        if (entry->ifa_addr == nullptr) continue;
        std::optional<QVIPAddress> address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            address = QVIPAddressIPv4(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            address = QVIPAddressIPv6(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        } else {
            // Other address families can appear in the same list and have no IP address to read.
            continue;
        }
        platform::console::log(fmt::format("{} {}", address->stringValue(), flags));
        addresses.push_back(std::move(*address));
    }
    return addresses;
}

std::vector<QVIPAddress> publicAddressesIn(const std::vector<QVIPAddress>& addresses) {
    static const std::vector<QVIPAddress> privateNetworks = [] {
        std::vector<QVIPAddress> networks;
        for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10"}) {
            networks.push_back(*QVIPAddress::addressWithString(text));
        }
        return networks;
    }();
    std::vector<QVIPAddress> result;
    for (const QVIPAddress& address : addresses) {
        bool isPrivate = false;
        for (const QVIPAddress& network : privateNetworks) {
            if (network.containsAddress(address)) {
                isPrivate = true;
                break;
            }
        }
        if (!isPrivate) result.push_back(address);
    }
    return result;
}

// Cuts a base down to its host: "name:8080/path" gives "name". A base without scheme, port or path
// passes through unchanged.
std::string hostOfBase(std::string_view base) {
    constexpr std::string_view kScheme = "http://";
    if (base.starts_with(kScheme)) base.remove_prefix(kScheme.size());
    base = base.substr(0, base.find('/'));
    // Brackets come before the port, since an IPv6 literal has colons of its own. An unclosed
    // bracket gives an empty string.
    if (base.starts_with('[')) {
        const size_t close = base.find(']');
        return close == std::string_view::npos ? std::string() : std::string(base.substr(1, close - 1));
    }
    return std::string(base.substr(0, base.find(':')));
}

std::string watchedHost() {
    // Only a JSON string: a stored number is no host name.
    const platform::Value value = platform::Defaults::standard().objectForKey(kKEZReachabilityHost);
    if (value.is_string()) {
        const std::string& host = value.get_ref<const std::string&>();
        if (!host.empty() && host.size() <= kMaxHostLength && platform::isValidHostOrIPLiteral(host)) return host;
    }
    // An unset value falls back quietly; one that is set but unusable is logged first.
    if (!value.is_null() && value != "") {
        QVLog(kLevelWarning, "{} ignored: not a host name or address", kKEZReachabilityHost);
    }
    // The fallback is the host of the second endpoint, so the list must hold at least two.
    return hostOfBase(QVExternalIPChecker::endpointBases()[1]);
}

}  // namespace KEZReachabilityDetail

KEZReachability::KEZReachability(CheckerFactory checkerFactory, WatcherHooks hooks)
    : checkerFactory_(std::move(checkerFactory)), hooks_(std::move(hooks)) {}

KEZReachability::~KEZReachability() {
    // Nothing else holds the object now; a report running on another thread ends first.
    if (target_) {
        target_->setQueue(nullptr);
        target_->setCallback({});
    }
    // The timer's callback holds this object only weakly, so a pending timer can't keep it alive
    // and has to be cancelled here.
    if (checkIPsTimer_) checkIPsTimer_->cancel();
}

std::shared_ptr<KEZReachability> KEZReachability::make(CheckerFactory checkerFactory) {
    return make(std::move(checkerFactory), WatcherHooks{});
}

std::shared_ptr<KEZReachability> KEZReachability::make(CheckerFactory checkerFactory, WatcherHooks hooks) {
    // Each hook left empty gets its default, so a caller may replace just one of them.
    if (!hooks.targetFactory) {
        hooks.targetFactory = [] { return reach::Target::withName(KEZReachabilityDetail::watchedHost()); };
    }
    if (!hooks.scheduler) {
        hooks.scheduler = [](double seconds, std::function<void()> action) {
            return platform::dispatch::Timer::once(platform::dispatch::mainQueue(), seconds, std::move(action));
        };
    }
    if (!hooks.random) {
        // glibc's RAND_MAX is 2^31 - 1, so this stays below 1.
        hooks.random = [] { return static_cast<double>(std::rand()) / 2147483648.0; };
    }
    std::shared_ptr<reach::Target> target = hooks.targetFactory();
    // Without a target there is nothing to watch and no object is made, so callers must expect
    // null.
    if (!target) return nullptr;
    std::shared_ptr<KEZReachability> self(new KEZReachability(std::move(checkerFactory), std::move(hooks)));
    // The object owns the target and the target owns this callback; a strong pointer here would
    // close a cycle and neither would ever be freed.
    std::weak_ptr<KEZReachability> weak = self;
    target->setCallback([weak](uint32_t flags) {
        if (auto strong = weak.lock()) strong->reachabilityReport(flags);
    });
    self->target_ = std::move(target);
    return self;
}

std::shared_ptr<KEZReachability> KEZReachability::make() {
    return make([] { return QVExternalIPChecker::make(); });
}

std::shared_ptr<KEZReachability> KEZReachability::sharedReachability() {
    // Made on first use and kept until the process ends. If that first make() gives null, later
    // calls return null too.
    static const std::shared_ptr<KEZReachability> shared = make();
    return shared;
}

void KEZReachability::checkIPsWithRetry(bool retry, ResultCB result) {
    checkIPsWithRetry(retry, nullptr, std::move(result));
}

void KEZReachability::checkIPsWithRetry(bool retry, ProgressCB progressCB, ResultCB result) {
    runTry(1, retry, std::move(progressCB), std::move(result));
}

// Each try has its own checker, whose UUID ties notifications and the final callback to the right
// pending entry.
void KEZReachability::runTry(int tryNumber, bool retry, ProgressCB progressCB, ResultCB result) {
    std::shared_ptr<QVExternalIPChecker> checker = checkerFactory_();
    const platform::UUID uuid = checker->UUID();
    if (progressCB) {
        std::weak_ptr<KEZReachability> weakSelf = weak_from_this();
        Pending entry{progressCB, checker, {}};
        // Without a queue: runs on the checker's completion queue, as the checker posts.
        entry.observation = platform::NotificationCenter::defaultCenter().addObserver(
            std::string(kQVExternalIPCheckerDidGetIPNotification), checker.get(), nullptr,
            [weakSelf, uuid](const platform::Notification&) {
                if (auto self = weakSelf.lock()) self->checkerGotIP(uuid);
            });
        std::lock_guard guard(pendingLock_);
        pending_.emplace(uuid, std::move(entry));
    }
    std::weak_ptr<QVExternalIPChecker> weakChecker = checker;
    // The strong self keeps this object alive until the try has ended, while the checker is held
    // weakly so that the callback does not itself prolong its life.
    checker->checkWithCB([self = shared_from_this(), weakChecker, tryNumber, retry, progressCB = std::move(progressCB),
                          result = std::move(result)](platform::ErrorPtr error) mutable {
        // The checker lives until its callback has returned.
        if (std::shared_ptr<QVExternalIPChecker> checker = weakChecker.lock()) {
            self->tryEnded(checker, std::move(error), tryNumber, retry, std::move(progressCB), std::move(result));
        }
    });
}

// Removing the entry under the lock makes "got-ip" a single report per try, even if the checker
// posts again: the second call finds nothing.
void KEZReachability::checkerGotIP(const platform::UUID& uuid) {
    std::optional<Pending> entry;
    {
        std::lock_guard guard(pendingLock_);
        auto it = pending_.find(uuid);
        if (it == pending_.end()) return;
        entry = std::move(it->second);
        pending_.erase(it);
    }
    entry->observation.reset();
    // Called with no lock held, so the callback may start another check, which takes pendingLock_
    // again.
    entry->progressCB("got-ip");
}

void KEZReachability::tryEnded(const std::shared_ptr<QVExternalIPChecker>& checker, platform::ErrorPtr error,
                               int tryNumber, bool retry, ProgressCB progressCB, ResultCB result) {
    // A try that found nothing leaves no entry or observation behind.
    std::optional<Pending> leftover;
    {
        std::lock_guard guard(pendingLock_);
        if (auto it = pending_.find(checker->UUID()); it != pending_.end()) {
            leftover = std::move(it->second);
            pending_.erase(it);
        }
    }
    leftover.reset();

    const std::optional<QVIPAddress> v4 = checker->addrV4();
    const std::optional<QVIPAddress> v6 = checker->addrV6();
    // One address of either family counts as success. Without retry even an empty outcome goes
    // straight to storing and to the callback, with no failure progress.
    if (!v4 && !v6 && retry) {
        // Tries 1 and 2 end in a pause and a new try; the third gives up. The progress then reads
        // fail-both:1, fail-both:2, fail-both:3, fail.
        if (tryNumber < kLastTry) {
            QVLog(kLevelWarning, "IP check failed try #{}. Trying again. {}", tryNumber, error);
            if (progressCB) progressCB(fmt::format("fail-both:{}", tryNumber));
            const platform::NamedDuration& pause =
                tryNumber == 1 ? platform::dur::KEZReachabilityRetryPause1 : platform::dur::KEZReachabilityRetryPause2;
            // The strong self carries the check across the pause. Stored addresses stay as they
            // were meanwhile, and result waits for the last try.
            platform::dispatch::mainQueue()->after(
                platform::seconds(pause), [self = shared_from_this(), tryNumber, retry,
                                           progressCB = std::move(progressCB), result = std::move(result)]() mutable {
                    self->runTry(tryNumber + 1, retry, std::move(progressCB), std::move(result));
                });
            return;
        }
        QVLog(kLevelWarning, "IP check failed try #{}. Giving up. {}", tryNumber, error);
        if (progressCB) {
            progressCB(fmt::format("fail-both:{}", tryNumber));
            progressCB("fail");
        }
    }
    // Stored before the callback, so code that reads the properties from there finds this outcome.
    // After giving up, both are cleared.
    storeIfChanged(kIPv4Key, ipv4Address_, v4);
    storeIfChanged(kIPv6Key, ipv6Address_, v6);
    if (result) result(std::move(error), v4, v6);
}

void KEZReachability::storeIfChanged(std::string_view key,
                                     platform::dispatch::Atomic<std::optional<QVIPAddress>>& cell,
                                     const std::optional<QVIPAddress>& value) {
    // An equal value causes no change notice, so repeated checks with the same outcome stay
    // silent. The two setters below give notice even for an equal value.
    if (cell.load() == value) return;
    willChange(key);
    cell.store(value);
    didChange(key);
}

void KEZReachability::setIpv4Address(std::optional<QVIPAddress> value) {
    willChange(kIPv4Key);
    ipv4Address_.store(std::move(value));
    didChange(kIPv4Key);
}

void KEZReachability::setIpv6Address(std::optional<QVIPAddress> value) {
    willChange(kIPv6Key);
    ipv6Address_.store(std::move(value));
    didChange(kIPv6Key);
}

// An absent address means no news here and leaves the stored one alone, unlike in tryEnded(),
// where it clears it.
void KEZReachability::updateFromKezdWithIPv4(std::optional<QVIPAddress> ipv4, std::optional<QVIPAddress> ipv6) {
    if (ipv4) storeIfChanged(kIPv4Key, ipv4Address_, ipv4);
    if (ipv6) storeIfChanged(kIPv6Key, ipv6Address_, ipv6);
}

// An unknown key gives a std::any that holds nothing.
std::any KEZReachability::valueForKey(std::string_view key) const {
    if (key == kIPv4Key) return ipv4Address();
    if (key == kIPv6Key) return ipv6Address();
    return {};
}

// No value means the system call failed; an empty vector means that no interface qualified.
std::optional<std::vector<QVIPAddress>> KEZReachability::interfaceAddresses() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        QVLog(kLevelError, "Unable to getifaddrs()");
        return std::nullopt;
    }
    std::vector<QVIPAddress> addresses = KEZReachabilityDetail::interfaceAddressesIn(list);
    ::freeifaddrs(list);
    return addresses;
}

std::optional<std::vector<QVIPAddress>> KEZReachability::publicInterfaceAddresses() const {
    std::optional<std::vector<QVIPAddress>> addresses = interfaceAddresses();
    // Passes the failure on, so it is not mistaken for having no public address.
    if (!addresses) return std::nullopt;
    return KEZReachabilityDetail::publicAddressesIn(*addresses);
}

// ---- the watcher ----

bool KEZReachability::monitoring() const {
    std::lock_guard guard(watchLock_);
    return monitoring_;
}

// Returns false when already monitoring, when the target takes no queue, and after a successful
// stopMonitoring(), which drops the target for good.
bool KEZReachability::startMonitoring() {
    std::shared_ptr<reach::Target> target;
    {
        std::lock_guard guard(watchLock_);
        if (monitoring_) return false;
        target = target_;
    }
    // Called without watchLock_, which reachabilityReport() takes too.
    const bool attached = target && target->setQueue(watcherQueue());
    if (!attached) return false;
    {
        std::lock_guard guard(watchLock_);
        monitoring_ = true;
    }
    // The first check is scheduled here and does not wait for a report.
    if (!checkIPsAfterRoughlySeconds(platform::seconds(platform::dur::KEZReachabilityFirstRecheck))) {
        QVLog(kLevelError, "Unable to check IPs");
    }
    return true;
}

bool KEZReachability::stopMonitoring() {
    std::shared_ptr<reach::Target> target;
    {
        std::lock_guard guard(watchLock_);
        if (!monitoring_) return false;
        target = target_;
    }
    clearAddresses();
    // Not under the lock: a report running now takes it, and detaching waits for that report.
    if (!target->setQueue(nullptr)) return false;
    {
        std::lock_guard guard(watchLock_);
        // Besides ending the watch, an empty target_ makes scheduleOnMain() turn away re-checks
        // that are already queued on the main thread.
        target_.reset();
        monitoring_ = false;
    }
    target->setCallback({});
    // checkIPsTimer_ has no lock: scheduling and dropping it happen on the main thread. A call
    // from there drops it before returning, one from elsewhere a little later.
    auto dropTimer = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->checkIPsTimer_) return;
        self->checkIPsTimer_->cancel();
        self->checkIPsTimer_.reset();
    };
    if (platform::dispatch::isMainThread()) {
        dropTimer();
    } else {
        platform::dispatch::mainQueue()->async(std::move(dropTimer));
    }
    return true;
}

bool KEZReachability::networkReachable() {
    std::shared_ptr<reach::Target> target;
    {
        std::lock_guard guard(watchLock_);
        target = target_;
    }
    // Asked for outside the lock. After stopMonitoring() there is no target, so the answer is
    // false.
    const std::optional<uint32_t> flags = target ? target->flags() : std::nullopt;
    if (!flags) {
        QVLog(kLevelError, "Couldn't get SCNetworkReachabilityGetFlags()");
        return false;
    }
    std::lock_guard guard(watchLock_);
    // The next report is compared with these flags, so a change already seen here is not announced
    // again.
    lastFlags_ = *flags;
    return (*flags & reach::kReachable) != 0;
}

void KEZReachability::reachabilityReport(uint32_t flags) {
    // Any report that says reachable asks for a re-check, even if that bit did not change, because
    // the address may have.
    if ((flags & reach::kReachable) != 0) {
        checkIPsAfterRoughlySeconds(platform::seconds(platform::dur::KEZReachabilityRecheckAfterChange));
    }
    bool flipped;
    {
        std::lock_guard guard(watchLock_);
        // XOR leaves the bits that differ, and the mask keeps the reachable one: a change in other
        // flags alone is no flip. The first report has nothing to be compared with and only
        // records its flags.
        flipped = reachabilityUpdates_ != 0 && ((lastFlags_ ^ flags) & reach::kReachable) != 0;
        lastFlags_ = flags;
        ++reachabilityUpdates_;
    }
    if (flipped) {
        // The old addresses are cleared before the notification, so observers are not told of a
        // change while those still stand.
        clearAddresses();
        platform::NotificationCenter::defaultCenter().post(kKEZReachabilityChangedNotification, this);
    }
}

void KEZReachability::clearAddresses() {
    storeIfChanged(kIPv4Key, ipv4Address_, std::nullopt);
    storeIfChanged(kIPv6Key, ipv6Address_, std::nullopt);
}

// Spreads the delay evenly around s by a quarter of it, at most 60 s either way, for r from 0 up
// to 1. With s = 40 it runs from 30 to 50, with s = 600 from 540 to 660.
double KEZReachability::recheckDelay(double s, double r) {
    const double b = std::min(60.0, s / 4);
    return s - b + r * 2 * b;
}

bool KEZReachability::checkIPsAfterRoughlySeconds(double s) {
    const double delay = recheckDelay(s, hooks_.random());
    if (platform::dispatch::isMainThread()) {
        scheduleOnMain(delay);
    } else {
        // Held weakly, so a queued request does not keep the object alive.
        platform::dispatch::mainQueue()->async([weak = weak_from_this(), delay] {
            if (auto self = weak.lock()) self->scheduleOnMain(delay);
        });
    }
    return true;
}

void KEZReachability::scheduleOnMain(double delay) {
    {
        // A re-check asked for while the watcher was being stopped is not made.
        std::lock_guard guard(watchLock_);
        if (!target_) return;
    }
    // One timer at a time: a newer request replaces the pending one, even if that was due sooner.
    if (checkIPsTimer_) checkIPsTimer_->cancel();
    // The callback needs to know its own timer, which does not exist until the scheduler returns,
    // so it gets a shared cell that is filled afterwards. The cell is weak so that the timer does
    // not own itself through its callback.
    auto fired = std::make_shared<std::weak_ptr<platform::dispatch::Timer>>();
    checkIPsTimer_ = hooks_.scheduler(delay, [weak = weak_from_this(), fired] {
        const std::shared_ptr<platform::dispatch::Timer> timer = fired->lock();
        if (auto self = weak.lock()) self->checkIPsOnTimer(timer.get());
    });
    *fired = checkIPsTimer_;
}

void KEZReachability::checkIPsOnTimer(const platform::dispatch::Timer* fired) {
    // A mismatch is only logged; the check goes ahead all the same.
    if (fired != checkIPsTimer_.get()) QVLog(kLevelError, "Unexpected timer: {}", fmt::ptr(fired));
    checkIPsTimer_.reset();
    checkIPsWithRetry(true, [weak = weak_from_this()](platform::ErrorPtr, std::optional<QVIPAddress>,
                                                      std::optional<QVIPAddress>) {
        auto self = weak.lock();
        // Each finished check asks for the next, and this test ends the chain once monitoring has
        // stopped. It goes on after a failed check as well, since the error is not looked at.
        if (self && self->monitoring()) {
            self->checkIPsAfterRoughlySeconds(platform::seconds(platform::dur::KEZReachabilityRecheckInterval));
        }
    });
}
