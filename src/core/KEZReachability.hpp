#pragma once

// Which public IPv4 and IPv6 addresses this computer has right now: runs the public-IP checker, up to
// three times with short pauses, reports progress as short texts and keeps the last answer in two
// observable properties. Also lists the machine's interface addresses, and can watch the route to one
// public host: when its reachability flips the addresses are cleared, and they are checked again on a
// jittered timer.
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
#include "platform/reachability.hpp"
#include "platform/token.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVExternalIPChecker.hpp"
#include "quarvel/QVIPAddress.hpp"

// Object: the reachability object, no user info. Posted by the reachability watcher, on the thread
// that delivers the reachability report.
inline constexpr std::string_view kKEZReachabilityChangedNotification{"kKEZReachabilityChangedNotification"};

// User-defaults key: the host (DNS name or IP literal) whose route the watcher follows. Absent, empty
// or invalid: the host of the IPv4 echo endpoint in force.
inline constexpr std::string_view kKEZReachabilityHost{"kKEZReachabilityHost"};

namespace KEZReachabilityDetail {

// The addresses of entries whose interface is up and neither loopback nor point-to-point, IPv4 or IPv6
// (link-local without its scope), in list order. Each kept entry goes to the console as
// "<address> <interface flags>".
std::vector<QVIPAddress> interfaceAddressesIn(const ifaddrs* list);
// Those not in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7 or fe80::/10, order kept.
std::vector<QVIPAddress> publicAddressesIn(const std::vector<QVIPAddress>& addresses);

// The host of an echo base "http://<host>[:<port>]" (an IPv6 literal without its brackets); empty when
// the base has no host.
std::string hostOfBase(std::string_view base);
// kKEZReachabilityHost when it is a valid host, else the host of the IPv4 echo endpoint in force.
std::string watchedHost();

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
    // Makes the watcher's reachability target; null fails construction.
    using TargetFactory = std::function<std::shared_ptr<platform::reachability::Target>()>;
    // Starts a one-shot timer on the main queue; the watcher cancels it through the handle.
    using Scheduler = std::function<platform::dispatch::TimerPtr(double seconds, std::function<void()> action)>;
    // A pseudo-random value in [0, 1) for the re-check jitter.
    using RandomSource = std::function<double()>;

    // What the watcher runs on; an empty member takes the default: Target::withName(watchedHost()),
    // Timer::once on the main queue, std::rand() / 2^31.
    struct WatcherHooks {
        TargetFactory targetFactory;
        Scheduler scheduler;
        RandomSource random;
    };

    // Made once, thread-safely; null when the target cannot be made (and then for good).
    static std::shared_ptr<KEZReachability> sharedReachability();
    // Null when the target cannot be made.
    static std::shared_ptr<KEZReachability> make();
    static std::shared_ptr<KEZReachability> make(CheckerFactory checkerFactory);
    static std::shared_ptr<KEZReachability> make(CheckerFactory checkerFactory, WatcherHooks hooks);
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

    // The watcher. startMonitoring attaches the target to a concurrent queue of its own and checks the
    // addresses about 0.5 s later; NO when already monitoring or when the target cannot be attached.
    // While it runs, a reachable report re-checks about 2 s later, a flip of the reachable bit (after the
    // first report) clears both addresses and posts kKEZReachabilityChangedNotification, and every check
    // it started is followed by the next about 600 s later.
    bool startMonitoring();
    // Clears both addresses, detaches and drops the target and cancels the pending re-check; NO when not
    // monitoring or when detaching fails. The target is not made again, so monitoring cannot restart.
    bool stopMonitoring();
    bool monitoring() const;
    // Asks the kernel now and may wait for the resolver: not for the main thread.
    bool networkReachable();
    int32_t ipCheckStatus() const { return 0; }

    // The re-check delay for about `s` seconds and r in [0, 1): s - b + r * 2b with b = min(60, s / 4).
    static double recheckDelay(double s, double r);

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    KEZReachability(CheckerFactory checkerFactory, WatcherHooks hooks);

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
    void clearAddresses();
    void reachabilityReport(uint32_t flags);
    bool checkIPsAfterRoughlySeconds(double s);
    void scheduleOnMain(double delay);
    void checkIPsOnTimer(const platform::dispatch::Timer* fired);

    CheckerFactory checkerFactory_;
    platform::dispatch::Atomic<std::optional<QVIPAddress>> ipv4Address_;
    platform::dispatch::Atomic<std::optional<QVIPAddress>> ipv6Address_;
    std::mutex pendingLock_;
    std::map<platform::UUID, Pending> pending_;

    WatcherHooks hooks_;
    // Guards the target handle, the flags, the report count and monitoring.
    mutable std::mutex watchLock_;
    std::shared_ptr<platform::reachability::Target> target_;
    uint32_t lastFlags_ = 0;
    uint64_t reachabilityUpdates_ = 0;
    bool monitoring_ = false;
    // Main queue only.
    platform::dispatch::TimerPtr checkIPsTimer_;
};
