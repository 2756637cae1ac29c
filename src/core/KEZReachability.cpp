#include "core/KEZReachability.hpp"

#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/console.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kLevelWarning = 4;
constexpr int32_t kLevelError = 8;
constexpr int kLastTry = 3;
constexpr std::string_view kIPv4Key = "ipv4Address";
constexpr std::string_view kIPv6Key = "ipv6Address";

}  // namespace

namespace KEZReachabilityDetail {

std::vector<QVIPAddress> interfaceAddressesIn(const ifaddrs* list) {
    std::vector<QVIPAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
        if (entry->ifa_addr == nullptr) continue;
        std::optional<QVIPAddress> address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            address = QVIPAddressIPv4(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            address = QVIPAddressIPv6(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        } else {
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

}  // namespace KEZReachabilityDetail

KEZReachability::KEZReachability(CheckerFactory checkerFactory) : checkerFactory_(std::move(checkerFactory)) {}

KEZReachability::~KEZReachability() = default;

std::shared_ptr<KEZReachability> KEZReachability::make(CheckerFactory checkerFactory) {
    return std::shared_ptr<KEZReachability>(new KEZReachability(std::move(checkerFactory)));
}

std::shared_ptr<KEZReachability> KEZReachability::make() {
    return make([] { return QVExternalIPChecker::make(); });
}

std::shared_ptr<KEZReachability> KEZReachability::sharedReachability() {
    static const std::shared_ptr<KEZReachability> shared = make();
    return shared;
}

void KEZReachability::checkIPsWithRetry(bool retry, ResultCB result) {
    checkIPsWithRetry(retry, nullptr, std::move(result));
}

void KEZReachability::checkIPsWithRetry(bool retry, ProgressCB progressCB, ResultCB result) {
    runTry(1, retry, std::move(progressCB), std::move(result));
}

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
    checker->checkWithCB([self = shared_from_this(), weakChecker, tryNumber, retry, progressCB = std::move(progressCB),
                          result = std::move(result)](platform::ErrorPtr error) mutable {
        // The checker lives until its callback has returned.
        if (std::shared_ptr<QVExternalIPChecker> checker = weakChecker.lock()) {
            self->tryEnded(checker, std::move(error), tryNumber, retry, std::move(progressCB), std::move(result));
        }
    });
}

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
    if (!v4 && !v6 && retry) {
        if (tryNumber < kLastTry) {
            QVLog(kLevelWarning, "IP check failed try #{}. Trying again. {}", tryNumber, error);
            if (progressCB) progressCB(fmt::format("fail-both:{}", tryNumber));
            const platform::NamedDuration& pause =
                tryNumber == 1 ? platform::dur::KEZReachabilityRetryPause1 : platform::dur::KEZReachabilityRetryPause2;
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
    storeIfChanged(kIPv4Key, ipv4Address_, v4);
    storeIfChanged(kIPv6Key, ipv6Address_, v6);
    if (result) result(std::move(error), v4, v6);
}

void KEZReachability::storeIfChanged(std::string_view key,
                                     platform::dispatch::Atomic<std::optional<QVIPAddress>>& cell,
                                     const std::optional<QVIPAddress>& value) {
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

void KEZReachability::updateFromKezdWithIPv4(std::optional<QVIPAddress> ipv4, std::optional<QVIPAddress> ipv6) {
    if (ipv4) storeIfChanged(kIPv4Key, ipv4Address_, ipv4);
    if (ipv6) storeIfChanged(kIPv6Key, ipv6Address_, ipv6);
}

std::any KEZReachability::valueForKey(std::string_view key) const {
    if (key == kIPv4Key) return ipv4Address();
    if (key == kIPv6Key) return ipv6Address();
    return {};
}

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
    if (!addresses) return std::nullopt;
    return KEZReachabilityDetail::publicAddressesIn(*addresses);
}
