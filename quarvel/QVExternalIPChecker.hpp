#pragma once

// Finds the machine's public IPv4 and IPv6 addresses by asking plain-HTTP echo endpoints: the two
// primaries at once, then, when they do not yield both families, the three backups at once.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"
#include "quarvel/QVIPAddress.hpp"

// Object: the checker. User info "family": std::string "ipv4" or "ipv6". Posted on the checker's
// completion queue when addrV4 or addrV6 goes from none to an address.
inline constexpr std::string_view kQVExternalIPCheckerDidGetIPNotification{"kQVExternalIPCheckerDidGetIPNotification"};

// User-defaults key: an array of exactly five base URLs "http://<host>[:<port>]", in endpoint order.
inline constexpr std::string_view kQVExternalIPCheckerEndpoints{"kQVExternalIPCheckerEndpoints"};

// Domain "com.dovrekzo.Quarvel": "Unable to determine IP address".
inline constexpr int64_t kQVExternalIPCheckerErrorNoAddress = 2446;

inline constexpr size_t kQVExternalIPCheckerEndpointCount = 5;
using QVExternalIPCheckerEndpoints = std::array<std::string, kQVExternalIPCheckerEndpointCount>;

namespace QVExternalIPCheckerDetail {

// The path and query appended to each base, in endpoint order.
inline constexpr std::array<std::string_view, kQVExternalIPCheckerEndpointCount> kTargets = {
    "/my_ip.php?plainip", "/my_ip.php?plainip", "/api/myip.php", "/?format=text", "/api/myip.php"};

// "http://" with a DNS name (labels of at most 63, the whole at most 253 characters), a dotted IPv4
// literal or a bracketed IPv6 literal, an optional port 1-65535, and nothing after it.
bool isValidBase(std::string_view base, std::string* reason = nullptr);
// The five bases of a setting value; none, with the reason, unless it is an array of exactly five valid bases.
std::optional<QVExternalIPCheckerEndpoints> endpointsFromValue(const platform::Value& value, std::string* reason);
// The bases the build was configured with.
QVExternalIPCheckerEndpoints buildDefaultEndpoints();
// Each base with its path and query.
QVExternalIPCheckerEndpoints endpointURLs(const QVExternalIPCheckerEndpoints& bases);

// Text of an echo reply: valid UTF-8, trimmed of blanks, tabs, CR and LF, parsed as an address.
std::optional<QVIPAddress> addressFromBody(std::string_view body);

// What one GET gives the checker.
struct Reply {
    platform::ErrorPtr error;  // transport error, time-out, body over the cap, cancellation
    long httpStatus = 0;
    std::string body;
};

// Runs the checker's GETs. Each get() calls `completion` exactly once, always later and on the queue
// the fetcher was made for, never from inside get() or cancel(). cancel() ends a running transfer, which
// then completes with an error.
class Fetcher {
public:
    virtual ~Fetcher() = default;
    using Cancel = std::function<void()>;
    virtual Cancel get(const std::string& url, std::function<void(Reply)> completion) = 0;
};
using FetcherFactory = std::function<std::shared_ptr<Fetcher>(platform::dispatch::QueuePtr completionQueue)>;

// GETs on the libcurl engine in the system-proxy mode, with the check's time-outs and a 4096-byte body
// cap; what make() uses.
FetcherFactory engineFetcherFactory();

}  // namespace QVExternalIPCheckerDetail

class QVExternalIPChecker : public std::enable_shared_from_this<QVExternalIPChecker> {
public:
    // Status 0, no addresses, a new UUID.
    static std::shared_ptr<QVExternalIPChecker> make();
    // The same with another way of running the GETs.
    static std::shared_ptr<QVExternalIPChecker> make(QVExternalIPCheckerDetail::FetcherFactory fetcherFactory);

    // Starts a check and returns at once: status 1 and both addresses cleared now; the callback comes
    // once, on the checker's completion queue, with no error when both families were found and 2446
    // otherwise. A running check keeps the checker alive until its callback has been called.
    void checkWithCB(std::function<void(platform::ErrorPtr)> cb);

    // 0 never checked, 1 checking, 2 both addresses found, 3 finished without both.
    int32_t status() const { return status_.load(); }
    std::optional<QVIPAddress> addrV4() const { return addrV4_.load(); }
    std::optional<QVIPAddress> addrV6() const { return addrV6_.load(); }
    platform::UUID UUID() const { return uuid_; }
    // "QVExternalIPChecker <UUID>"
    std::string description() const;

    // The five base URLs in force, in endpoint order: the setting when it is valid, else the build's.
    // A present but invalid setting is logged as a Warning.
    static QVExternalIPCheckerEndpoints endpointBases();

    struct CheckState;

private:
    explicit QVExternalIPChecker(QVExternalIPCheckerDetail::FetcherFactory fetcherFactory);
    void start(const std::shared_ptr<CheckState>& state, size_t index);
    void complete(const std::shared_ptr<CheckState>& state, size_t index, QVExternalIPCheckerDetail::Reply reply);

    const platform::UUID uuid_;
    platform::dispatch::Atomic<int32_t> status_{0};
    platform::dispatch::Atomic<std::optional<QVIPAddress>> addrV4_;
    platform::dispatch::Atomic<std::optional<QVIPAddress>> addrV6_;

    std::mutex checkLock_;
    QVExternalIPCheckerDetail::FetcherFactory fetcherFactory_;
    platform::dispatch::QueuePtr queue_;                        // made at the first check
    std::shared_ptr<QVExternalIPCheckerDetail::Fetcher> fetcher_;  // likewise
};
