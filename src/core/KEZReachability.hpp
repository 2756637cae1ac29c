#pragma once

// Which public IPv4 and IPv6 addresses this computer has right now: runs the public-IP checker, up to
// three times with short pauses, reports progress as short texts and keeps the last answer in two
// observable properties. Also lists the machine's interface addresses.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ifaddrs.h>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/token.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVExternalIPChecker.hpp"
#include "quarvel/QVIPAddress.hpp"

// Object: the reachability object, no user info. Posted by the reachability watcher.
inline constexpr std::string_view kKEZReachabilityChangedNotification{"kKEZReachabilityChangedNotification"};

namespace KEZReachabilityDetail {

// The addresses of entries whose interface is up and neither loopback nor point-to-point, IPv4 or IPv6
// (link-local without its scope), in list order. Each kept entry goes to the console as
// "<address> <interface flags>".
std::vector<QVIPAddress> interfaceAddressesIn(const ifaddrs* list);
// Those not in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7 or fe80::/10, order kept.
std::vector<QVIPAddress> publicAddressesIn(const std::vector<QVIPAddress>& addresses);

}  // namespace KEZReachabilityDetail

class KEZReachability : public platform::Observable, public std::enable_shared_from_this<KEZReachability> {
public:
    // "got-ip", "fail-both:1", "fail-both:2", "fail-both:3", "fail".
    using ProgressCB = std::function<void(const std::string&)>;
    // The try's error (none when both families were found, 2446 otherwise), its IPv4 and IPv6 address.
    using ResultCB =
        std::function<void(platform::ErrorPtr, std::optional<QVIPAddress>, std::optional<QVIPAddress>)>;
    // Makes the checker of one try.
    using CheckerFactory = std::function<std::shared_ptr<QVExternalIPChecker>()>;

    // Made once, thread-safely.
    static std::shared_ptr<KEZReachability> sharedReachability();
    static std::shared_ptr<KEZReachability> make();
    static std::shared_ptr<KEZReachability> make(CheckerFactory checkerFactory);
    ~KEZReachability() override;

    // Runs a check and returns at once. With retry, a try that finds neither family is followed by a
    // second one 1.5 s later and a third 2.5 s after that (both started on the main queue). Progress and
    // the one result come on the checker's completion queue; the properties change just before the result.
    void checkIPsWithRetry(bool retry, ProgressCB progressCB, ResultCB result);
    void checkIPsWithRetry(bool retry, ResultCB result);

    // Observable as "ipv4Address" and "ipv6Address"; the notices come on the changing thread.
    std::optional<QVIPAddress> ipv4Address() const { return ipv4Address_.load(); }
    void setIpv4Address(std::optional<QVIPAddress> value);
    std::optional<QVIPAddress> ipv6Address() const { return ipv6Address_.load(); }
    void setIpv6Address(std::optional<QVIPAddress> value);
    // Stores each given address that differs from the stored one; none leaves its property alone.
    void updateFromKezdWithIPv4(std::optional<QVIPAddress> ipv4, std::optional<QVIPAddress> ipv6);

    // The machine's interface addresses (KEZReachabilityDetail::interfaceAddressesIn); none when they
    // cannot be listed.
    std::optional<std::vector<QVIPAddress>> interfaceAddresses() const;
    // interfaceAddresses() without the private and link-local networks.
    std::optional<std::vector<QVIPAddress>> publicInterfaceAddresses() const;

    // The reachability watcher is not running.
    bool monitoring() const { return false; }
    int32_t ipCheckStatus() const { return 0; }

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    explicit KEZReachability(CheckerFactory checkerFactory);

    struct Pending {
        ProgressCB progressCB;
        std::shared_ptr<QVExternalIPChecker> checker;
        platform::Token observation;
    };

    void runTry(int tryNumber, bool retry, ProgressCB progressCB, ResultCB result);
    void checkerGotIP(const platform::UUID& uuid);
    void tryEnded(const std::shared_ptr<QVExternalIPChecker>& checker, platform::ErrorPtr error, int tryNumber,
                  bool retry, ProgressCB progressCB, ResultCB result);
    void storeIfChanged(std::string_view key, platform::dispatch::Atomic<std::optional<QVIPAddress>>& cell,
                        const std::optional<QVIPAddress>& value);

    CheckerFactory checkerFactory_;
    platform::dispatch::Atomic<std::optional<QVIPAddress>> ipv4Address_;
    platform::dispatch::Atomic<std::optional<QVIPAddress>> ipv6Address_;
    std::mutex pendingLock_;
    std::map<platform::UUID, Pending> pending_;
};
